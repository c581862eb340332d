// Cleaning of log context before it leaves the page.

export const REDACTED = "[REDACTED]";
export const MAX_LOG_TEXT = 8000;

// Whole names (case and separators ignored) that are masked besides the parts below.
const EXACT = new Set(["content", "prompt", "message", "text", "bearer"]);
// Parts that mask any name holding them. The back-end's masker of front-end context uses this list.
export const SENSITIVE_PARTS = [
  "token", "secret", "password", "passwd", "apikey", "accesskey", "credential", "authorization", "cookie", "privatekey",
  "rootkey", "recoverykey", "envelope",
];
// Endings that mask a name: auth, basicAuth (not author).
const SENSITIVE_SUFFIXES = ["auth"];

export function squashKey(key: string): string {
  return key.toLowerCase().replace(/[_\-. ]/g, "");
}

export function isSensitiveKey(key: string): boolean {
  const k = squashKey(key);
  return EXACT.has(k) || SENSITIVE_PARTS.some((p) => k.includes(p)) || SENSITIVE_SUFFIXES.some((s) => k.endsWith(s));
}

export function cutText(text: string, max = MAX_LOG_TEXT): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join("") + "…" : text;
}

export function redactContext(value: unknown, seen = new WeakSet<object>()): unknown {
  if (typeof value === "string") return cutText(value);
  if (value instanceof Error)
    return { name: value.name, message: cutText(value.message), stack: value.stack === undefined ? undefined : cutText(value.stack) };
  if (value === null || typeof value !== "object") {
    if (typeof value === "bigint") return value.toString();
    if (typeof value === "function" || typeof value === "symbol") return String(value);
    return value;
  }
  if (seen.has(value)) return "[Circular]";
  seen.add(value);
  if (Array.isArray(value)) return value.map((v) => redactContext(v, seen));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = isSensitiveKey(k) ? REDACTED : redactContext(v, seen);
  return out;
}

// What a thrown value becomes in a log context.
export function describeThrown(err: unknown): unknown {
  if (err instanceof Error) return redactContext(err);
  return { value: redactContext(err) };
}
