// What the store's turn runner and the turns shown from outside share with the store: the store's
// dependencies, a turn's input and prepared message, the running turn's handles, and the host the
// stages reach the views, the live answer and the queue through.
import type { SqlRunner } from "../db";
import type { PermissionDescriptor, PermissionChoice } from "../permissions";
import type { Env } from "../platform";
import type { TurnAttachment } from "./attachments";
import type { ConversationViews } from "./conversation-views";
import type { ClarificationResponse, PermissionAnswer, TurnEvent } from "./events";
import type { DraftWriter, LiveAnswers } from "./live-answer";
import type { ProviderConfig } from "../models";
import type { QueueClient, QueueDrainer } from "./queue";
import type { RoutedBy, SessionTurnDeps, SessionTurnInput, SessionTurnResult } from "./turn-types";
import type { TurnSwitches } from "./switches";
import type { AnswerState, ToolCallRecord } from "./timeline";

// The policy's answer for one conversation: it decides, and asks through `ask` only for "ask".
export type PermissionRequesterFor = (
  conversationId: string,
  ask: (
    descriptor: PermissionDescriptor,
    call: { id: string; name: string; input: Record<string, unknown> },
  ) => Promise<PermissionChoice>,
) => (call: ToolCallRecord, hint: { preapproved: boolean }) => Promise<PermissionAnswer>;

// Where a chat turn goes: the conversation, the model and its provider, the working folder;
// `activate` false keeps another conversation open.
export interface TurnSendTarget {
  conversationId: string;
  model: string;
  provider: ProviderConfig | null;
  workspacePath?: string | null;
  activate?: boolean;
}

// What the turn sends, stores and shows.
export interface TurnSendInputs {
  content: string;
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata?: Record<string, unknown> | null;
  // "checking": the prompt's personal-data preview runs in the send's preparation; the message
  // shows that until the preview is done.
  dataProtectionDisplayState?: "checking";
  activeKnowledgeSources?: SessionTurnInput["inputs"]["activeKnowledgeSources"];
  // Prepared attachment records (stored with the user message and shown to the model).
  attachments?: TurnAttachment[] | unknown[];
  initialLoadedToolNames?: string[];
  routedBy?: RoutedBy | null;
  skills?: SessionTurnInput["inputs"]["skills"];
  memoryOwners?: SessionTurnInput["inputs"]["memoryOwners"];
}

// The turn's switches as the send read them; the missing ones are completed by the turn
// (tool-output protection and the search lens from their settings, computer use off). The access
// switches are further ones of this turn; web access is always on for a chat turn.
export type TurnSendSwitches = Partial<TurnSwitches> & {
  allowShellAccess?: boolean;
  allowFileEdits?: boolean;
  allowWebSearch?: boolean;
  allowSubagents?: boolean;
};

export interface SendPromptOptions {
  target: TurnSendTarget;
  inputs: TurnSendInputs;
  switches?: TurnSendSwitches;
}

export interface PreparedUserMessage {
  content: string;
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata?: Record<string, unknown> | null;
  // Ends the turn before any model request with this reply as the assistant's text.
  cancelledReply?: { title: string; content: string };
}

// What the send's preparation gave the started turn: the message as stored and sent, null when the
// send ended before any model request, or the error that fails the turn.
export type SettledPreparation = { readonly prepared: PreparedUserMessage | null } | { readonly error: unknown };

// How a started chat turn ended: its result, or how it failed (`aborted`: stopped); neither when
// it ended before the model.
export interface ChatTurnOutcome {
  readonly result: SessionTurnResult | null;
  readonly failure: { readonly error: string; readonly aborted: boolean } | null;
}

// One chat turn of the store while it runs: its ids, abort, answer, switches, draft and queue state.
export interface ChatTurnRun {
  opts: SendPromptOptions;
  conversationId: string;
  provider: ProviderConfig;
  attachments: TurnAttachment[];
  abort: AbortController;
  userMessageId: string;
  assistantMessageId: string;
  answer: AnswerState;
  turn: RunningTurn;
  db: SqlRunner;
  switches: TurnSwitches;
  drafts: DraftWriter;
  // Whether the prompt queue took the turn (steering is drained and the queue turn finished only then).
  begun: boolean;
  onEvent: (e: TurnEvent) => void;
}

export interface RunningTurn {
  abort: AbortController;
  answer: AnswerState;
  permission: ((choice: PermissionChoice) => void) | null;
  clarification: { resolve(r: ClarificationResponse): void; reject(e: unknown): void } | null;
}

export interface AssistantStoreDeps extends Omit<SessionTurnDeps, "db"> {
  env: Env;
  db: () => Promise<SqlRunner>;
  // The permission policy; without it every tool call asks on the card with Allow once and Deny.
  requestPermissionFor?: PermissionRequesterFor;
}

// The store as its turns see it.
export interface TurnHost {
  readonly deps: AssistantStoreDeps;
  readonly conversations: ConversationViews;
  readonly answers: LiveAnswers;
  // The turn running in each conversation (the store's own and those shown from outside).
  readonly turns: Map<string, RunningTurn>;
  readonly queue: QueueClient;
  readonly drainer: QueueDrainer;
  // A turn takes the conversation: a load still in flight no longer applies; `activate` opens it.
  claim(conversationId: string, activate: boolean): void;
  keepBackground(p: Promise<unknown>): void;
  log(level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: unknown): void;
  loadMessages(conversationId: string): Promise<void>;
  title(conversationId: string, title: string): void;
}
