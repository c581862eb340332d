// Provider-neutral model messages, stream requests and stream events: what the conversation
// engine hands to a provider client and what comes back, whatever the provider kind.

export type ProviderType = "anthropic" | "openai" | "openrouter" | "ollama" | "mlx";

export interface CustomModel {
  modelId: string;
  metadata?: Record<string, unknown> | null;
  [key: string]: unknown;
}

// A provider as the provider settings store hands it over.
export interface ProviderConfig {
  id: string;
  name: string;
  type: string; // a ProviderType, or a kind this build does not know (kept as stored)
  apiKey: string;
  baseUrl: string;
  metadata?: Record<string, unknown> | null;
  customModels?: CustomModel[];
}

export interface TextBlock {
  type: "text";
  text: string;
}
export interface ImageBlock {
  type: "image";
  source: { type: "base64"; media_type: string; data: string };
}
export interface ToolUseBlock {
  type: "tool_use";
  id: string;
  name: string;
  input: Record<string, unknown>;
}
export interface ToolResultBlock {
  type: "tool_result";
  tool_use_id: string;
  content: string | Array<TextBlock | ImageBlock>;
  is_error?: boolean;
}
export type ContentBlock = TextBlock | ImageBlock | ToolUseBlock | ToolResultBlock;

export interface ProviderMessage {
  role: "user" | "assistant";
  content: string | ContentBlock[];
}

export interface ToolDefinition {
  name: string;
  description: string;
  input_schema: Record<string, unknown>;
}

export interface ResponseFormat {
  type: "json_schema";
  name: string;
  strict?: boolean;
  schema: Record<string, unknown>;
}

export interface ModelUsage {
  input_tokens: number;
  output_tokens: number;
  cache_read_input_tokens?: number;
  cache_creation_input_tokens?: number;
}

export type ModelStreamEvent =
  | { type: "text_delta"; delta: string }
  | { type: "reasoning_delta"; delta: string }
  | { type: "tool_use_start"; id: string; name: string }
  | { type: "tool_use_delta"; id: string; delta: string }
  | { type: "tool_use_end"; id: string; input: Record<string, unknown> }
  | { type: "message_complete"; finishReason?: string; usage?: ModelUsage }
  | { type: "error"; message: string };

// The "error" a client reports when the provider's stream ends without its end mark (a finish
// reason or "[DONE]", "message_stop", "done": true): the answer so far is all that came.
export const STREAM_CUT_OFF = "The answer was cut off before it finished. Send the message again to retry.";

export interface ModelStreamRequest {
  model: string;
  messages: ProviderMessage[];
  systemPrompt?: string;
  tools: ToolDefinition[];
  maxOutputTokens?: number; // Anthropic only
  contextWindowTokens?: number; // Ollama only
  responseFormat?: ResponseFormat; // OpenAI-compatible only
  signal?: AbortSignal;
  onEvent: (event: ModelStreamEvent) => void;
}

// `stream` reports HTTP errors, provider errors and time-outs as "error" events and resolves; it
// rejects when the caller's signal aborts (an AbortError) and, for Anthropic, on a failed
// connection.
export interface ModelProviderClient {
  stream(request: ModelStreamRequest): Promise<void>;
  listModels(): Promise<string[]>;
}

// Timing constants of the clients; tests pass small ones with a fake clock.
export interface ModelTimings {
  headersLocalMs: number;
  headersRemoteMs: number;
  idleLocalMs: number;
  idleRemoteMs: number;
}

export const DEFAULT_MODEL_TIMINGS: ModelTimings = {
  headersLocalMs: 600_000,
  headersRemoteMs: 180_000,
  idleLocalMs: 300_000,
  idleRemoteMs: 90_000,
};
