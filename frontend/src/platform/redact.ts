// Cleaning of log context before it leaves the page. The names and token shapes are the back-end's
// too: both read contract/log-masking.json, which says how a name is compared and how a shape is
// written.
import rules from "../contract/log-masking.json";
import { cutChars } from "../text";

export const REDACTED = rules.redacted;
export const MAX_LOG_TEXT = 8000;

export function squashKey(key: string): string {
  return key.toLowerCase().replace(/[_\-. ]/g, "");
}

const squashed = (names: string[]) => new Set(names.map(squashKey));
const CONTENT_NAMES = squashed(rules.contentNames);
const SECRET_NAMES = squashed(rules.secretNames);
const SECRET_LAST_WORDS = squashed(rules.secretLastWords);
const SECRET_PARTS = rules.secretParts.map(squashKey);
const SECRET_SUFFIXES = rules.secretSuffixes.map(squashKey);

const isSeparator = (c: string) => c === "_" || c === "-" || c === "." || c === " ";
const isUpper = (c: string) => c >= "A" && c <= "Z";

// The name's last word, lower case: after its last separator, or where a lower-case letter or a
// digit meets an upper-case one ("accessToken" -> "token", "tokens_used" -> "used").
export function lastWord(key: string): string {
  let end = key.length;
  while (end > 0 && isSeparator(key[end - 1])) end--;
  let start = end;
  while (start > 0) {
    const before = key[start - 1];
    if (isSeparator(before)) break;
    if (start < end && isUpper(key[start]) && /[a-z0-9]/.test(before)) break;
    start--;
  }
  return key.slice(start, end).toLowerCase();
}

// A name that names a credential (user content names are not counted).
export function isSecretName(key: string): boolean {
  const k = squashKey(key);
  if (!k) return false;
  return (
    SECRET_NAMES.has(k) ||
    SECRET_PARTS.some((p) => k.includes(p)) ||
    SECRET_SUFFIXES.some((s) => k.endsWith(s)) ||
    SECRET_LAST_WORDS.has(lastWord(key))
  );
}

export function isSensitiveKey(key: string): boolean {
  return isSecretName(key) || CONTENT_NAMES.has(squashKey(key));
}

// Every shape is one alternative, so the group that matched says which prefix stays in clear.
const TOKEN_SHAPES = new RegExp(rules.tokenShapes.map((s) => `(${s.pattern})`).join("|"), "g");

// Credentials known by their shape (secret keys, GitHub tokens, JSON Web Tokens, bot tokens in a
// URL path), wherever they stand in the text.
export function maskTokenShapes(text: string): string {
  return text.replace(TOKEN_SHAPES, (...match: unknown[]) => {
    const shape = match.slice(1, 1 + rules.tokenShapes.length).findIndex((group) => group !== undefined);
    return rules.tokenShapes[Math.max(shape, 0)].kept + REDACTED;
  });
}

export function cutText(text: string, max = MAX_LOG_TEXT): string {
  return cutChars(text, max, "…");
}

// Members at the top of a target's log contexts that stay readable though their names read as secret
// (the chat session's id of the model request lines), by target.
const KEPT_CONTEXT_KEYS = new Map<string, Set<string>>();
for (const { target, key } of rules.keptContextKeys)
  KEPT_CONTEXT_KEYS.set(target, (KEPT_CONTEXT_KEYS.get(target) ?? new Set()).add(key));

export function keptContextKeys(target: string): ReadonlySet<string> | undefined {
  return KEPT_CONTEXT_KEYS.get(target);
}

// `kept`: members of this object (not of those inside it) that stay readable.
export function redactContext(value: unknown, seen = new WeakSet<object>(), kept?: ReadonlySet<string>): unknown {
  if (typeof value === "string") return cutText(maskTokenShapes(value));
  if (value instanceof Error)
    return {
      name: value.name,
      message: cutText(maskTokenShapes(value.message)),
      stack: value.stack === undefined ? undefined : cutText(maskTokenShapes(value.stack)),
    };
  if (value === null || typeof value !== "object") {
    if (typeof value === "bigint") return value.toString();
    if (typeof value === "function" || typeof value === "symbol") return String(value);
    return value;
  }
  if (seen.has(value)) return "[Circular]";
  seen.add(value);
  if (Array.isArray(value)) return value.map((v) => redactContext(v, seen));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value))
    out[k] = isSensitiveKey(k) && !kept?.has(k) ? REDACTED : redactContext(v, seen);
  return out;
}

// What a thrown value becomes in a log context.
export function describeThrown(err: unknown): unknown {
  if (err instanceof Error) return redactContext(err);
  return { value: redactContext(err) };
}
