// Built-in context windows of well-known cloud models, used when the catalog has no entry.
export interface ModelTableEntry {
  provider: string;
  model: string;
  maxInputTokens: number;
  maxOutputTokens: number | null;
}

const row = (
  provider: string,
  model: string,
  maxInputTokens: number,
  maxOutputTokens: number | null,
): ModelTableEntry => ({ provider, model, maxInputTokens, maxOutputTokens });

export const MODEL_CONTEXT_TABLE: ModelTableEntry[] = [
  row("anthropic", "claude-3-7-sonnet-20250219", 200_000, 64_000),
  row("anthropic", "claude-4-sonnet-20250514", 1_000_000, 64_000),
  row("anthropic", "claude-sonnet-4-20250514", 1_000_000, 64_000),
  row("anthropic", "claude-3-5-sonnet-20241022", 200_000, 8_192),
  row("anthropic", "claude-3-5-haiku-20241022", 200_000, 8_192),
  row("anthropic", "claude-3-opus-20240229", 200_000, 4_096),
  row("anthropic", "claude-3-haiku-20240307", 200_000, 4_096),
  row("openai", "gpt-4o", 128_000, 16_384),
  row("openai", "gpt-4o-mini", 128_000, 16_384),
  row("openai", "gpt-4-turbo", 128_000, 4_096),
  row("openai", "gpt-4.1", 1_047_576, 32_768),
  row("openai", "gpt-4.1-mini", 1_047_576, 32_768),
  row("openai", "gpt-4.1-nano", 1_047_576, 32_768),
  row("openai", "o1", 200_000, 100_000),
  row("openai", "o3", 200_000, 100_000),
  row("openai", "o3-mini", 200_000, 100_000),
  row("openai", "o4-mini", 200_000, 100_000),
  row("openai", "gpt-3.5-turbo", 16_385, 4_096),
];
