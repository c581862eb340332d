// Shapes of context assembly: prompt budgets, fitting results, compaction records.
import type { ProviderMessage, ToolDefinition } from "../models";
import type { SkillInfo, SystemPromptMode } from "../prompt";

export type BudgetSource = "override" | "runtime" | "remote" | "generated" | "fallback";

export interface PromptBudget {
  source: BudgetSource;
  sourceDetail: string;
  contextWindowTokens: number;
  reservedOutputTokens: number;
  promptBudgetTokens: number;
  compactAtRatio: number;
  compactToRatio: number;
  compactAtTokens: number;
  compactToTokens: number;
}

export interface EstimateInput {
  systemPrompt?: string;
  messages: ProviderMessage[];
  tools?: ToolDefinition[];
  calibrationFactor?: number | null;
}

export interface FitInput extends EstimateInput {
  promptBudgetTokens: number;
  aggressive?: boolean;
}

export interface FitResult {
  messages: ProviderMessage[];
  estimatedPromptTokens: number;
  fits: boolean;
  omittedMessageCount: number;
  truncatedToolResultCount: number;
  truncatedTextCount: number;
}

export type MemoryPromptMode = "full" | "brief" | "none";

export interface PromptProfile {
  systemPromptMode: SystemPromptMode;
  memoryPromptMode: MemoryPromptMode;
  skills: SkillInfo[];
  omittedSkillNames: string[];
  omittedSkillCount: number;
  allowSubagents: boolean;
  smallContextMode: boolean;
}

// A stored message row as context assembly reads it (the `messages` table).
export interface ContextRow {
  id: string;
  role: "user" | "assistant" | "tool" | "system";
  content: string;
  toolCalls?: StoredToolCall[] | null;
  metadata?: Record<string, unknown> | null;
  createdAt?: string;
}

export interface StoredToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
  status?: string;
  result?: string | null;
  isError?: boolean;
  metadata?: Record<string, unknown> | null;
}

export interface CompactionHistoryEntry {
  id: string;
  createdAt: string;
  trigger: "auto" | "manual";
  placement: "before_assistant" | "after_assistant" | "manual";
  summary: string;
  model: string;
  estimatedPromptTokens: number;
  promptBudgetTokens: number;
  compactAtTokens: number;
  compactToTokens: number;
  contextWindowTokens: number;
  sourceMessageCount: number;
  compactedMessageCount: number;
  retainedMessageCount: number;
  durationMs: number;
}

export interface CompactionResult {
  summary: string | null;
  inlineMessage: ContextRow | null;
  historyEntry: CompactionHistoryEntry | null;
  skippedReason: "below_threshold" | "no_eligible_messages" | "empty_summary" | null;
}
