// The records of a conversation turn: what the turn is given (its services and its request) and
// what it returns.
import type { SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import type { MessageRow } from "./conversation-db";
import type { DrainSteering, RequestClarification, RequestPermission, TurnEvent } from "./events";
import type { PromptBudget, AttachmentContext } from "../context";
import type { MemoryDeps, OwnerType } from "../memory";
import type { ModelProviderClient, ProviderConfig, ProviderMessage, ToolDefinition } from "../models";
import type { StepLoopInput } from "./step-input";
import type { ToolCallRecord } from "./timeline";
import type { ToolRegistry } from "./tools";
import type { TurnPromptFacts, KnowledgeSource, SkillInfo } from "../prompt";
import type { TurnAttachment } from "./attachments";

export interface SessionTurnDeps {
  transport: Transport;
  // Settings written by the turn (protection statistics) announce themselves through it.
  env?: Env;
  db: () => Promise<SqlRunner>;
  tools: ToolRegistry;
  createProvider: (config: ProviderConfig) => ModelProviderClient;
  // The context of the turn (earlier messages as the model sees them, each user message with its
  // attachments); default: every stored message.
  buildContext?: (
    rows: MessageRow[],
    budget: PromptBudget | null,
    attachments?: Map<string, AttachmentContext>,
  ) => ProviderMessage[];
  // The installed skills the prompt lists; without it (or when it fails) the turn's given skills.
  listSkills?: (workspacePath: string | null) => Promise<SkillInfo[]>;
  // `sideReply`: the prompt of a side question, without tools, shell or web.
  // `sessionState` carries the compaction summary of older context.
  buildSystemPrompt?: (input: TurnPromptFacts) => string;
  // The prompt budget of the model; without it the context is sent unfitted.
  resolveBudget?: (provider: ProviderConfig, model: string) => Promise<PromptBudget>;
  // Fits the messages to the budget (pass 2 aggressive); null when they cannot fit.
  fit?: (input: {
    systemPrompt: string;
    messages: ProviderMessage[];
    tools: ToolDefinition[];
    budget: PromptBudget;
    aggressive: boolean;
  }) => ProviderMessage[] | null;
  emergencyTrim?: (input: {
    systemPrompt: string;
    messages: ProviderMessage[];
    tools: ToolDefinition[];
    budget: PromptBudget;
  }) => ProviderMessage[] | null;
  // Compacts older context once the estimate reaches the budget's threshold; true when a summary
  // was written.
  compact?: (input: {
    conversationId: string;
    sessionId: string;
    budget: PromptBudget;
    systemPrompt: string;
    tools: ToolDefinition[];
    placement: "before_assistant" | "after_assistant";
    providerConfig: ProviderConfig;
    model: string;
    signal: AbortSignal;
  }) => Promise<boolean>;
  sleep?: StepLoopInput["hooks"]["sleep"];
  limits?: Partial<StepLoopInput["hooks"]["limits"]>;
  log?: (level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: unknown) => void;
  // Conversation memory: the working brief is brought up to date after every stored answer and
  // reconciled at once when it is dirty and the context is full. Without it no brief is kept.
  memory?: {
    deps: () => Promise<MemoryDeps>;
    // The configured providers the reconciler may choose from.
    providers: () => ProviderConfig[] | Promise<ProviderConfig[]>;
  };
  // Background work (the title); tests await it.
  background?: (work: Promise<unknown>) => void;
}

// Where a turn runs: the conversation, its model and workspace, and the message ids a caller
// chose (the chat's and agents' turns show their messages before the turn; others get new ones).
export interface SessionTurnTarget {
  conversationId: string;
  model: string;
  providerConfig: ProviderConfig;
  workspacePath: string | null;
  userMessageId?: string;
  assistantMessageId?: string;
}

// What the turn is given: the user's message and what goes with it.
export interface SessionTurnMessage {
  content: string;
  // What is stored (default: the content) and what the model reads (default: what is stored),
  // when the prompt check or an expansion made them differ.
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata: Record<string, unknown> | null;
  activeKnowledgeSources: KnowledgeSource[];
  // Skills for the prompt when the installed ones cannot be listed.
  skills: SkillInfo[];
  // Files sent with the message (prepared records); stored with it and shown to the model.
  attachments: TurnAttachment[];
  // Tools offered from the first model request on (the skill file tools after a skill invocation).
  initialLoadedToolNames: string[];
  // The model router's choice behind this turn's model.
  routedBy: RoutedBy | null;
  // Further owners whose mounted memory packs the turn sees (agent, scheduled job, playbook).
  memoryOwners: Array<{ ownerType: OwnerType; ownerId: string }>;
}

// The message of a turn that brings nothing beside its text: no sources, skills, attachments,
// tools loaded before, router or memory packs (the runs started outside the chat window).
export const textOnlyTurn = (): Pick<
  SessionTurnMessage,
  "activeKnowledgeSources" | "skills" | "attachments" | "initialLoadedToolNames" | "routedBy" | "memoryOwners"
> => ({
  activeKnowledgeSources: [],
  skills: [],
  attachments: [],
  initialLoadedToolNames: [],
  routedBy: null,
  memoryOwners: [],
});

// How the turn is stopped, reports and asks.
export interface SessionTurnHooks {
  signal: AbortSignal;
  // Prompts queued behind the turn (only a turn the prompt queue started has them).
  drainSteering?: DrainSteering;
  onEvent: (event: TurnEvent) => void;
  requestPermission: RequestPermission;
  // Questions to the user (only a turn someone watches can ask).
  requestClarification?: RequestClarification;
  onTitle: (title: string) => void;
  onBudget: (budget: PromptBudget) => void;
  onDeferredToolMetadata: (u: {
    conversationId: string;
    assistantMessageId: string;
    toolCallId: string;
    metadata: Record<string, unknown>;
  }) => void;
}

// The hooks of a turn whose title, budget and late tool metadata nothing shows while it runs.
export const UNSHOWN_TURN_HOOKS: Pick<SessionTurnHooks, "onTitle" | "onBudget" | "onDeferredToolMetadata"> = {
  onTitle: () => {},
  onBudget: () => {},
  onDeferredToolMetadata: () => {},
};

// The turn's switches.
export interface SessionTurnSwitches {
  // False keeps the title a new conversation was created with.
  nameConversation: boolean;
  // The search lens: false neither shows previews after the answer nor lets the tools use it; true
  // does both. Unset (scheduled, playbook and Mission Control runs), the answer gets its previews
  // and the tools follow their registration.
  searchLensEnabled?: boolean;
  // Web access and search for the system prompt and the tools.
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  // Tool results pass the personal-data redaction before the model sees them.
  dataProtectionToolOutputsEnabled: boolean;
  // Access switches: shell, file edits, subagents, computer use.
  allowShellAccess: boolean;
  allowFileEdits: boolean;
  allowSubagents: boolean;
  allowComputerUse: boolean;
}

export interface SessionTurnInput {
  target: SessionTurnTarget;
  inputs: SessionTurnMessage;
  hooks: SessionTurnHooks;
  switches: SessionTurnSwitches;
}

export interface RoutedBy {
  entryId: string;
  entryLabel: string;
  reason: string;
  usedFallback: boolean;
}
export interface MemoryContextInfo {
  packCount: number;
  packTitles: string[];
}

export interface SessionTurnResult {
  sessionId: string;
  userMessageId: string;
  assistantMessageId: string;
  assistantContent: string;
  assistantReasoning: string;
  toolCalls: ToolCallRecord[];
  warnings: string[];
  // Whether a compaction summary was added to the conversation during the turn.
  compacted: boolean;
  durationMs: number;
  usage: { inputTokens: number; outputTokens: number };
  // The memory packs the turn's prompt carried (none when no pack is mounted).
  memoryContext?: MemoryContextInfo;
}

export const MEMORY_TITLES_SHOWN = 6;
