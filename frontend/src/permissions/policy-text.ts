// The permission policy as the user types it: what is wrong with a text and where, in plain words
// ("Line 4, column 17: …"), for the Settings editor. The stored form and its checks stay those of
// `policy.ts`; this only explains a text they would refuse.
import { MAX_POLICY_BYTES, MAX_POLICY_RULES, parsePolicyText, validArgv } from "./policy";

interface Place {
  line: number;
  column: number;
}

class JsonSyntax extends Error {
  constructor(
    readonly place: Place,
    message: string,
  ) {
    super(message);
  }
}

// A JSON reader that notes where each value starts ("rules.1.action" → its line and column) and
// stops at the first fault with its place and what was expected there.
function readJson(text: string): { value: unknown; places: Map<string, Place> } {
  const places = new Map<string, Place>();
  let i = 0;
  const placeAt = (at: number): Place => {
    const before = text.slice(0, at);
    const line = before.split("\n").length;
    return { line, column: at - before.lastIndexOf("\n") };
  };
  const fault = (what: string): never => {
    throw new JsonSyntax(placeAt(i), i >= text.length ? "the text ends before the policy is complete" : what);
  };
  const space = () => {
    while (i < text.length && " \t\r\n".includes(text[i])) i++;
  };
  const str = (): string => {
    if (text[i] !== '"')
      fault(
        text[i] === "'"
          ? "names and texts take double quotes, not single ones"
          : "a name in double quotes was expected",
      );
    const start = i++;
    while (i < text.length && text[i] !== '"') {
      if (text[i] === "\n") fault("a text must end on its own line with a double quote");
      i += text[i] === "\\" ? 2 : 1;
    }
    if (i >= text.length) fault("a text is missing its closing double quote");
    i++;
    try {
      return JSON.parse(text.slice(start, i)) as string;
    } catch {
      i = start;
      return fault("this text has an escape (a backslash) that JSON does not know");
    }
  };
  const value = (path: string): unknown => {
    space();
    places.set(path, placeAt(i));
    const c = text[i];
    if (c === "{") {
      i++;
      const out: Record<string, unknown> = {};
      space();
      if (text[i] === "}") return (i++, out);
      for (;;) {
        space();
        if (text[i] === "}")
          fault("a name is expected after the comma (a comma before a closing brace is not allowed)");
        const key = str();
        space();
        if (text[i] !== ":") fault(`a colon is expected after the name "${key}"`);
        i++;
        out[key] = value(path ? `${path}.${key}` : key);
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") return (i++, out);
        fault("a comma or a closing brace } is expected here");
      }
    }
    if (c === "[") {
      i++;
      const out: unknown[] = [];
      space();
      if (text[i] === "]") return (i++, out);
      for (;;) {
        space();
        if (text[i] === "]")
          fault("a value is expected after the comma (a comma before a closing bracket is not allowed)");
        out.push(value(`${path}.${out.length}`));
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") return (i++, out);
        fault("a comma or a closing bracket ] is expected here");
      }
    }
    if (c === '"') return str();
    const word = /^(true|false|null|-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)/.exec(text.slice(i))?.[1];
    if (word) {
      i += word.length;
      return JSON.parse(word);
    }
    if (c === "'") return fault("names and texts take double quotes, not single ones");
    return fault(
      "a value is expected here: a text in double quotes, a number, true, false, a list [ ] or an object { }",
    );
  };
  const v = value("");
  space();
  if (i < text.length) fault("the policy ends at the closing brace before this; remove what follows");
  return { value: v, places };
}

const at = (p: Place | undefined) => (p ? `Line ${p.line}, column ${p.column}: ` : "");
const RULE_ID = /^[A-Za-z0-9._-]{1,120}$/;
const TOOL_NAME = /^[A-Za-z0-9_.:-]{1,200}$/;

// The first thing wrong with a parsed policy, with its place; null when nothing is.
function explain(v: unknown, places: Map<string, Place>): string | null {
  if (!v || typeof v !== "object" || Array.isArray(v))
    return `${at(places.get(""))}the policy must be an object in braces { }, like the example.`;
  const o = v as Record<string, unknown>;
  if (o.version !== 1) return `${at(places.get("version") ?? places.get(""))}"version" must be 1.`;
  if (o.allowAllTools !== undefined && typeof o.allowAllTools !== "boolean")
    return `${at(places.get("allowAllTools"))}"allowAllTools" must be true or false, without quotes.`;
  const rules = o.rules ?? [];
  if (!Array.isArray(rules)) return `${at(places.get("rules"))}"rules" must be a list in square brackets [ ].`;
  if (rules.length > MAX_POLICY_RULES)
    return `${at(places.get("rules"))}keep the policy under ${MAX_POLICY_RULES} rules (it has ${rules.length}).`;
  const seen = new Map<string, number>();
  for (const [k, raw] of rules.entries()) {
    const n = k + 1;
    const where = (field?: string) =>
      at(places.get(`rules.${k}${field ? `.${field}` : ""}`) ?? places.get(`rules.${k}`));
    if (!raw || typeof raw !== "object" || Array.isArray(raw))
      return `${where()}rule ${n} must be an object in braces { }.`;
    const r = raw as Record<string, unknown>;
    if (typeof r.id !== "string" || !RULE_ID.test(r.id))
      return `${where("id")}rule ${n} needs an "id" of 1 to 120 letters, digits, ".", "_" or "-".`;
    const twin = seen.get(r.id);
    if (twin) return `${where("id")}rule ${n} has the id "${r.id}" of rule ${twin}; each rule needs its own.`;
    seen.set(r.id, n);
    if (r.action !== "allow" && r.action !== "ask" && r.action !== "deny")
      return `${where("action")}rule ${n}'s "action" must be "allow", "ask" or "deny".`;
    if (r.kind === "tool") {
      if (typeof r.tool !== "string" || !TOOL_NAME.test(r.tool))
        return `${where("tool")}rule ${n} needs a "tool": a tool's name of letters, digits, "_", ".", ":" or "-".`;
    } else if (r.kind === "command") {
      if (r.match !== "exact" && r.match !== "prefix")
        return `${where("match")}rule ${n}'s "match" must be "exact" or "prefix".`;
      if (!validArgv(r.argv))
        return `${where("argv")}rule ${n}'s "argv" must be a list of 1 to 64 texts, the program first (for example ["git", "status"]).`;
    } else {
      return `${where("kind")}rule ${n}'s "kind" must be "tool" or "command".`;
    }
  }
  return null;
}

// What is wrong with a policy text, in plain words and where; null when it can be saved (an empty
// text clears the policy).
export function policyTextProblem(text: string): string | null {
  if (!text.trim()) return null;
  if (new TextEncoder().encode(text).length > MAX_POLICY_BYTES) return "The policy is too long: keep it under 256 KB.";
  let read: { value: unknown; places: Map<string, Place> };
  try {
    read = readJson(text);
  } catch (err) {
    if (err instanceof JsonSyntax) return `${at(err.place)}this is not valid JSON: ${err.message}.`;
    throw err;
  }
  const found = explain(read.value, read.places);
  if (found) return found;
  // Anything the explanation does not cover is still refused with the policy's own text.
  try {
    parsePolicyText(text);
    return null;
  } catch (err) {
    return err instanceof Error ? err.message : String(err);
  }
}
