// Readers for JSON the contract does not declare: stored rows and their `*_json` columns, settings
// values, answers of outside servers. Each takes `unknown` and gives a typed value, so the code past
// the boundary never holds `any`.

export type JsonRecord = Record<string, unknown>;

export function isRecord(v: unknown): v is JsonRecord {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The object itself, or an empty one for anything else (null, a list, a scalar).
export function asRecord(v: unknown): JsonRecord {
  return isRecord(v) ? v : {};
}

// The list itself, or an empty one.
export function asList(v: unknown): unknown[] {
  return Array.isArray(v) ? (v as unknown[]) : [];
}

// JSON.parse with its result typed as what it is: any JSON value. Throws as JSON.parse does.
export function parseJson(text: string): unknown {
  return JSON.parse(text) as unknown;
}

// The JSON value of `text`, or undefined when it does not parse (JSON itself has no undefined, so
// the two cannot be confused; the text "null" gives null).
export function tryParseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// A stored JSON column read with a default: `fallback` when the value is not text, is empty or does
// not parse. A column that holds the JSON null gives null, not the fallback.
export function parseJsonOr<T>(text: unknown, fallback: T): T {
  if (typeof text !== "string" || !text) return fallback;
  const v = tryParseJson(text);
  return v === undefined ? fallback : (v as T);
}

// The text itself, or `fallback` for anything that is not text.
export function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

// The text of a scalar as String() writes it (numbers, booleans, null, undefined); an object or a
// list, whose String() would be "[object Object]" or its items joined, is written as its JSON.
export function textOf(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === null || v === undefined || typeof v === "number" || typeof v === "boolean" || typeof v === "bigint")
    return String(v);
  if (typeof v === "symbol") return v.toString();
  if (typeof v === "function") return "";
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return "";
  }
}
