// The provider-neutral shapes the turn engine and the step loop speak with a model client.
// The provider clients produce these; everything here only consumes them.

export type TextBlock = { type: "text"; text: string };
export type ImageBlock = { type: "image"; source: { type: "base64"; media_type: string; data: string } };
export type ToolUseBlock = { type: "tool_use"; id: string; name: string; input: Record<string, unknown> };
export type ToolResultBlock = {
  type: "tool_result";
  tool_use_id: string;
  content: string | Array<TextBlock | ImageBlock>;
  is_error?: boolean;
};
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

export interface ModelUsage {
  input_tokens?: number;
  output_tokens?: number;
  cache_read_input_tokens?: number;
  cache_creation_input_tokens?: number;
}

export type ModelStreamEvent =
  | { type: "text_delta"; delta: string }
  | { type: "reasoning_delta"; delta: string }
  | { type: "tool_use_start"; id: string; name: string }
  | { type: "tool_use_delta"; id: string; delta: string }
  | { type: "tool_use_end"; id: string; input: unknown }
  | { type: "message_complete"; finishReason?: string; usage?: ModelUsage }
  | { type: "error"; message: string };

export interface ModelStreamRequest {
  model: string;
  messages: ProviderMessage[];
  systemPrompt?: string;
  tools: ToolDefinition[];
  maxOutputTokens?: number;
  contextWindowTokens?: number;
  signal?: AbortSignal;
  onEvent: (event: ModelStreamEvent) => void;
}

// Reports failures as "error" events; throws only on abort (or a failed connection).
export interface ModelProviderClient {
  stream(request: ModelStreamRequest): Promise<void>;
}

export interface ProviderConfig {
  id: string;
  name: string;
  type: string;
  apiKey: string;
  baseUrl: string;
  metadata: Record<string, unknown> | null;
  customModels: Array<{ modelId: string; metadata?: unknown; displayName?: string | null }>;
}

export function abortError(): Error {
  const e = new Error("The operation was aborted");
  e.name = "AbortError";
  return e;
}

export function isAbort(err: unknown): boolean {
  return !!err && typeof err === "object" && (err as { name?: unknown }).name === "AbortError";
}
