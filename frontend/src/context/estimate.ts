// Token estimate without a tokenizer, and its calibration against the provider's counts.
import type { ContentBlock, ProviderMessage, ToolDefinition } from "../models";
import type { EstimateInput } from "./types";

export const IMAGE_TOKENS = 1500;

export const textTokens = (text: string) => {
  const t = text.trim();
  return t ? Math.ceil(t.length / 4) : 0;
};
export const jsonTokens = (value: unknown) =>
  Math.ceil((typeof value === "string" ? value : JSON.stringify(value ?? {})).length / 3);

export function blockTokens(b: ContentBlock): number {
  switch (b.type) {
    case "text":
      return textTokens(b.text);
    case "image":
      return IMAGE_TOKENS;
    case "tool_use":
      return jsonTokens(b.input) + 12;
    case "tool_result": {
      const parts = typeof b.content === "string" ? [{ type: "text" as const, text: b.content }] : b.content;
      const text = parts
        .filter((p) => p.type === "text")
        .map((p) => (p as { text: string }).text)
        .join("\n");
      return Math.ceil(text.length / 3) + 8 + IMAGE_TOKENS * parts.filter((p) => p.type === "image").length;
    }
  }
}

export function messageTokens(m: ProviderMessage): number {
  const body =
    typeof m.content === "string" ? textTokens(m.content) : m.content.reduce((n, b) => n + blockTokens(b), 0);
  return body + 8;
}

export function toolTokens(t: ToolDefinition): number {
  return Math.ceil(t.name.length / 3) + Math.ceil((t.description ?? "").length / 3) + jsonTokens(t.input_schema) + 24;
}

export function rawEstimate(input: EstimateInput): number {
  let n = 0;
  if (input.systemPrompt?.trim()) n += textTokens(input.systemPrompt) + 24;
  for (const m of input.messages) n += messageTokens(m);
  for (const t of input.tools ?? []) n += toolTokens(t);
  return n;
}

export function estimatePromptTokens(input: EstimateInput): number {
  const f = input.calibrationFactor;
  const raw = rawEstimate(input);
  return Math.max(1, Math.round(typeof f === "number" && f > 0 ? raw * f : raw));
}

// After a turn: the factor moves towards actual / estimate (clamped to 0.5..2).
export function updateCalibrationFactor(input: {
  previous?: number | null;
  estimatedPromptTokens?: number | null;
  actualInputTokens?: number | null;
}): number | null {
  const prev = typeof input.previous === "number" && input.previous > 0 ? input.previous : null;
  const est = input.estimatedPromptTokens;
  const actual = input.actualInputTokens;
  if (typeof est !== "number" || typeof actual !== "number" || !(est > 0) || !(actual > 0)) return prev;
  const ratio = Math.min(2, Math.max(0.5, actual / est));
  if (prev === null) return ratio;
  return Math.round((prev * 0.65 + ratio * 0.35) * 1000) / 1000;
}
