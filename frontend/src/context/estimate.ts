// Token estimate without a tokenizer, and its calibration against the provider's counts.
import type { EstimateInput } from "./types";

export function estimatePromptTokens(_input: EstimateInput): number {
  throw new Error("estimatePromptTokens is not built yet");
}

export function updateCalibrationFactor(_input: { previous?: number | null; estimatedPromptTokens?: number | null; actualInputTokens?: number | null }): number | null {
  throw new Error("updateCalibrationFactor is not built yet");
}
