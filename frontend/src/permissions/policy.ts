// The user's permission policy: its JSON form, its validation, and how it judges one call.

import { tryParseJson } from "../contract";
import { legacyMcpNames, resolveMcpToolName } from "../tool-core";
import { splitWords } from "./shell";

export type PolicyAction = "allow" | "ask" | "deny";

export interface ToolPolicyRule {
  id: string;
  action: PolicyAction;
  kind: "tool";
  tool: string;
}
export interface CommandPolicyRule {
  id: string;
  action: PolicyAction;
  kind: "command";
  match: "exact" | "prefix";
  argv: string[];
}
export type PolicyRule = ToolPolicyRule | CommandPolicyRule;

export interface PermissionPolicy {
  version: 1;
  allowAllTools: boolean;
  rules: PolicyRule[];
}

export const MAX_POLICY_RULES = 200;
export const MAX_POLICY_BYTES = 256_000;

export const EXAMPLE_POLICY: PermissionPolicy = {
  version: 1,
  allowAllTools: false,
  rules: [
    { id: "allow-pwd", action: "allow", kind: "command", match: "exact", argv: ["pwd"] },
    { id: "ask-github-issues", action: "ask", kind: "tool", tool: "mcp__github__create_issue" },
    { id: "deny-rm", action: "deny", kind: "command", match: "prefix", argv: ["rm"] },
  ],
};

export class PolicyError extends Error {}

const RULE_ID = /^[A-Za-z0-9._-]{1,120}$/;
const TOOL_NAME = /^[A-Za-z0-9_.:-]{1,200}$/;

export function validArgv(argv: unknown): argv is string[] {
  return (
    Array.isArray(argv) &&
    argv.length >= 1 &&
    argv.length <= 64 &&
    argv.every((a) => typeof a === "string" && a.length <= 2048 && !/[\0\r\n]/.test(a)) &&
    (argv[0] as string).length > 0
  );
}

// Checks a parsed policy; throws PolicyError with the message the user sees.
export function validatePolicy(value: unknown): PermissionPolicy {
  if (!value || typeof value !== "object" || Array.isArray(value))
    throw new PolicyError("The policy must be a JSON object.");
  const v = value as Record<string, unknown>;
  if (v.version !== 1) throw new PolicyError("The policy version is not supported.");
  if (v.allowAllTools !== undefined && typeof v.allowAllTools !== "boolean") {
    throw new PolicyError("allowAllTools must be true or false.");
  }
  const rawRules = v.rules ?? [];
  if (!Array.isArray(rawRules)) throw new PolicyError("rules must be an array.");
  if (rawRules.length > MAX_POLICY_RULES) throw new PolicyError(`Keep the policy under ${MAX_POLICY_RULES} rules.`);
  const ids = new Set<string>();
  const rules: PolicyRule[] = rawRules.map((raw, idx) => {
    const n = idx + 1;
    const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
    if (typeof r.id !== "string" || !RULE_ID.test(r.id)) throw new PolicyError(`Rule ${n} has an invalid id.`);
    if (ids.has(r.id)) throw new PolicyError(`Rule id ${r.id} is used more than once.`);
    ids.add(r.id);
    if (r.action !== "allow" && r.action !== "ask" && r.action !== "deny")
      throw new PolicyError(`Rule ${n} has an invalid action.`);
    if (r.kind === "tool") {
      if (typeof r.tool !== "string" || !TOOL_NAME.test(r.tool))
        throw new PolicyError(`Rule ${n} has an invalid tool name.`);
      return { id: r.id, action: r.action, kind: "tool", tool: r.tool };
    }
    if (r.kind === "command") {
      if (r.match !== "exact" && r.match !== "prefix") throw new PolicyError(`Rule ${n} has an invalid match type.`);
      if (!validArgv(r.argv)) throw new PolicyError(`Rule ${n} has invalid command arguments.`);
      return { id: r.id, action: r.action, kind: "command", match: r.match, argv: [...r.argv] };
    }
    throw new PolicyError(`Rule ${n} has an invalid kind.`);
  });
  return { version: 1, allowAllTools: v.allowAllTools === true, rules };
}

// Parses and checks a policy text (a saved policy or the workspace file).
export function parsePolicyText(
  text: string,
  tooLargeMessage = "Keep the policy file under 256 KB.",
): PermissionPolicy {
  if (new TextEncoder().encode(text).length > MAX_POLICY_BYTES) throw new PolicyError(tooLargeMessage);
  const value = tryParseJson(text);
  if (value === undefined) throw new PolicyError("The policy file is not valid JSON.");
  return validatePolicy(value);
}

// The saved form: pretty-printed with two blanks and a final newline.
export function formatPolicy(policy: PermissionPolicy): string {
  return JSON.stringify(validatePolicy(policy), null, 2) + "\n";
}

// ---- splitting a shell command into simple commands ----

const INNER_SHELLS = new Set(["bash", "cmd", "fish", "ksh", "powershell", "pwsh", "sh", "zsh"]);
const INNER_SHELL_FLAGS = new Set(["-c", "-lc", "/c", "-command"]);

function splitSegments(command: string): string[] | null {
  const parts: string[] = [];
  let cur = "";
  let quote: string | null = null;
  for (let i = 0; i < command.length; i++) {
    const c = command[i];
    if (quote === "'") {
      cur += c;
      if (c === "'") quote = null;
      continue;
    }
    if (c === "\\" && i + 1 < command.length) {
      cur += c + command[++i];
      continue;
    }
    if (quote === '"') {
      cur += c;
      if (c === '"') quote = null;
      else if (c === "`" || c === "$") return null;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      cur += c;
      continue;
    }
    if ("<>`$\r\n".includes(c)) return null;
    if (c === ";" || c === "&" || c === "|") {
      if (command[i + 1] === c) i++;
      parts.push(cur);
      cur = "";
      continue;
    }
    cur += c;
  }
  if (quote) return null;
  parts.push(cur);
  return parts.map((p) => p.trim()).filter((p) => p.length > 0);
}

function splitSimple(segment: string): string[] | null {
  const words = splitWords(segment, { strict: true });
  if (!words) return null;
  if (!validArgv(words)) return null;
  const first = words[0]
    .toLowerCase()
    .split(/[/\\]/)
    .pop()!
    .replace(/\.exe$/, "");
  const shellAt = words.findIndex((w, i) => (i === 0 ? INNER_SHELLS.has(first) : INNER_SHELLS.has(w.toLowerCase())));
  if (shellAt >= 0 && words.slice(shellAt + 1).some((w) => INNER_SHELL_FLAGS.has(w.toLowerCase()))) return null;
  return words;
}

// The simple commands of a shell command, or null when it cannot be split safely.
export function splitShellCommand(command: string): string[][] | null {
  const segments = splitSegments(command);
  if (!segments || segments.length === 0) return null;
  const out: string[][] = [];
  for (const s of segments) {
    const words = splitSimple(s);
    if (!words) return null;
    out.push(words);
  }
  return out;
}

// ---- judging one call ----

const STRENGTH: Record<PolicyAction, number> = { allow: 1, ask: 2, deny: 3 };

export function strongest(actions: (PolicyAction | null)[]): PolicyAction | null {
  let best: PolicyAction | null = null;
  for (const a of actions) if (a && (!best || STRENGTH[a] > STRENGTH[best])) best = a;
  return best;
}

// Every name under which a policy rule may name this tool.
export function policyToolNames(toolName: string): Set<string> {
  const names = new Set([toolName]);
  const resolved = resolveMcpToolName(toolName);
  if (resolved) for (const n of legacyMcpNames(resolved.serverId, resolved.toolName, true)) names.add(n);
  return names;
}

function argvMatches(rule: CommandPolicyRule, words: string[]): boolean {
  if (rule.match === "exact") return rule.argv.length === words.length && rule.argv.every((a, i) => a === words[i]);
  return rule.argv.length <= words.length && rule.argv.every((a, i) => a === words[i]);
}

// The policy's verdict on one call, or null when no rule speaks to it.
export function evaluatePolicy(
  policy: PermissionPolicy,
  toolName: string,
  input: Record<string, unknown>,
): PolicyAction | null {
  const candidates: PolicyAction[] = [];
  if (policy.allowAllTools) candidates.push("allow");
  const names = policyToolNames(toolName);
  for (const r of policy.rules) if (r.kind === "tool" && names.has(r.tool)) candidates.push(r.action);
  if (toolName === "shell") {
    const commandRules = policy.rules.filter((r): r is CommandPolicyRule => r.kind === "command");
    const command = typeof input.command === "string" ? input.command : "";
    const simple = splitShellCommand(command);
    if (!simple) {
      if (commandRules.some((r) => r.action !== "allow")) candidates.push("ask");
    } else {
      for (const r of commandRules) {
        if (r.action === "allow" && simple.length !== 1) continue;
        if (simple.some((words) => argvMatches(r, words))) candidates.push(r.action);
      }
    }
  }
  return strongest(candidates);
}
