// What the step loop is given and what it returns.
import type { ModelRequestTracker, ModelProviderClient, ProviderConfig, ProviderMessage } from "../models";
import type { DrainSteering, RequestClarification, RequestPermission, TurnEvent } from "./events";
import type { WorkspaceRule } from "./rules";
import type { ToolRegistry, ToolResult } from "./tools";
import type { ToolKnowledgeSource } from "../tools";
import type { McpToolRef, TurnAccess } from "../tool-core";
import type { LOOP_LIMITS } from "./step-policy";

// The model side of the loop: the client and what each request sends besides the messages.
export interface StepModel {
  provider: ModelProviderClient;
  // The provider of `provider`, for tools that ask the turn's model themselves.
  providerConfig: ProviderConfig;
  model: string;
  systemPrompt: string;
  // The model's output and context sizes, when its prompt budget is known.
  maxOutputTokens?: number;
  contextWindowTokens?: number;
  // Request accounting of each model request (its usage row and log lines), by attempt number;
  // a run without the settings' store (the scout, agents' and scheduled turns) keeps none.
  trackRequest?: (attempt: number) => ModelRequestTracker;
}

// The turn the loop works for: its conversation, session and workspace, and the workspace rules
// around tool calls with the user's prompt they match against.
export interface StepTarget {
  conversationId: string;
  turnId: string;
  workspacePath: string | null;
  sessionId: string | null;
  sessionTasks: Array<{ status?: string }>;
  rules: WorkspaceRule[];
  prompt: string;
}

// The tools the loop offers and runs.
export interface StepTools {
  registry: ToolRegistry;
  // Names offered from the first step on besides the registry's core set.
  initialLoadedToolNames: string[];
  // The turn's active knowledge sources: their extensions' tools are offered from the first step,
  // and extension tools reach them.
  knowledgeSources: ToolKnowledgeSource[];
  // The turn's access switches: a tool they turn off is neither offered nor run.
  turnAccess: TurnAccess;
  // Calls a tool of a connected MCP server (a name the registry does not hold that names one);
  // the scout reaches none.
  callMcpTool?: (ref: McpToolRef, input: Record<string, unknown>, signal: AbortSignal) => Promise<ToolResult>;
  // Tool-output protection: the personal-data redaction of one text of a result. `live` is false
  // for the re-check of results that came with the context (no statistics for those). None while
  // the protection is off.
  protectToolOutput?: (
    text: string,
    signal: AbortSignal,
    ref: { toolCallId: string; live: boolean },
  ) => Promise<string>;
}

// How the loop is stopped, reports, asks and fits its context; its waits and limits.
export interface StepHooks {
  signal: AbortSignal;
  onEvent: (event: TurnEvent) => void;
  // Prompts queued while the turn runs (a turn the queue did not start has none).
  drainSteering?: DrainSteering;
  requestPermission: RequestPermission;
  // Questions to the user (only the chat's own turns can ask).
  requestClarification?: RequestClarification;
  // Fits the messages to the budget; null when they cannot fit (pass 2 is aggressive). Without a
  // known budget the messages go unfitted.
  fitMessages?: (messages: ProviderMessage[], pass: 1 | 2) => ProviderMessage[] | null;
  emergencyTrim?: (messages: ProviderMessage[]) => ProviderMessage[] | null;
  log: (event: string, message: string, context?: unknown) => void;
  // Waits (retry delays); tests pass a fake clock.
  sleep: (ms: number, signal: AbortSignal) => Promise<void>;
  limits: typeof LOOP_LIMITS;
}

export interface StepLoopInput {
  messages: ProviderMessage[];
  model: StepModel;
  target: StepTarget;
  tools: StepTools;
  hooks: StepHooks;
}

export interface StepLoopResult {
  messages: ProviderMessage[];
  usage: { inputTokens: number; outputTokens: number };
}
