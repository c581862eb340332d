// The events of one turn, as the step loop and the session turn report them.
import type { ToolCallRecord } from "./timeline";

export interface ClarificationOption {
  id: string;
  label: string;
  description?: string;
  recommended?: boolean;
}
export interface ClarificationQuestion {
  id: string;
  type: "single_choice" | "multiple_choice";
  title: string;
  description?: string;
  options: ClarificationOption[];
  allowCustomAnswer: boolean;
}
export interface ClarificationRequest {
  id: string;
  conversationId: string;
  sessionId: string | null;
  assistantMessageId: string;
  toolCallId: string;
  title: string;
  description?: string;
  questions: ClarificationQuestion[];
  allowFinalComment: boolean;
  status: "pending" | "submitted" | "cancelled";
  createdAt: string;
  submittedAt: string | null;
  answers: unknown;
  finalComment: string | null;
}
export interface ClarificationAnswer {
  questionId: string;
  selectedOptionIds: string[];
  customAnswer?: string | null;
}
export interface ClarificationResponse {
  requestId: string;
  answers: ClarificationAnswer[];
  finalComment?: string | null;
}

export type TurnEvent =
  | { type: "awaiting_model" }
  | { type: "reasoning_delta"; delta: string }
  | { type: "text_delta"; delta: string }
  | { type: "text_retract"; chars: number }
  | { type: "usage"; inputTokens: number; outputTokens: number }
  | { type: "tool_call_start"; toolCall: ToolCallRecord; beforeToolCallId?: string }
  | { type: "tool_call_input"; toolCallId: string; input: Record<string, unknown> }
  | { type: "tool_executing"; toolCallId: string }
  | { type: "tool_output"; toolCallId: string; output: string }
  | { type: "tool_result"; toolCallId: string; result: string; isError: boolean; metadata?: Record<string, unknown> }
  | { type: "tool_metadata_update"; toolCallId: string; metadata: Record<string, unknown> }
  | { type: "tasks_updated"; tasks: unknown[] }
  | { type: "permission_request"; toolCallId: string }
  | { type: "clarification_request"; request: ClarificationRequest }
  | { type: "clarification_resolved"; requestId: string; response: ClarificationResponse }
  | { type: "error"; message: string }
  | { type: "turn_complete" };

export type PermissionAnswer = "allow" | "deny" | { decision: "allow" | "deny"; denyMessage?: string };
export type RequestPermission = (toolCall: ToolCallRecord, hint: { preapproved: boolean }) => Promise<PermissionAnswer>;
export type RequestClarification = (request: ClarificationRequest) => Promise<ClarificationResponse>;
export type DrainSteering = (phase: "before_model" | "after_tools") => Promise<string[]>;
