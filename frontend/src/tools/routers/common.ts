// Small helpers the family routers share: results, argument readers, pretty JSON.
import type { ToolResult } from "../dispatch";

export const ok = (id: string, content: string, metadata?: Record<string, unknown>): ToolResult => ({
  toolCallId: id,
  content,
  isError: false,
  ...(metadata ? { metadata } : {}),
});
export const fail = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: true });
export const json = (id: string, value: unknown): ToolResult => ok(id, JSON.stringify(value ?? null, null, 2));

// A trimmed non-empty text, else undefined.
export const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v.trim() : undefined);
export const int = (v: unknown): number | undefined =>
  typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : undefined;
export const clamp = (v: unknown, dflt: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, int(v) ?? dflt));
