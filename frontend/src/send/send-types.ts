// What the send's stages share: the texts, the records the pipeline is built from, a send on its
// way and what each stage hands the next.
import type { SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import type { PreflightRunner, ScoutArtifact, ScoutSettings } from "../scout";
import {
  DEFAULT_TITLE,
  type ConversationRow,
  type ProviderWithModels,
  type AssistantStore,
  type GoalDeps,
  type SendPromptOptions,
  type TurnSendInputs,
  type TurnSwitches,
} from "../turns";
import type { Clock, ExtensionPlatform, KnowledgeProvider, KnowledgeScope } from "./extensions";
import type { expandInput, Skill, SlashCommand } from "./slash";

export const SEND_TEXTS = {
  agentGone: "This agent is no longer available. Start a new chat to continue.",
  openChat: "Open a chat before queueing a prompt.",
  agentStopped: "Start this agent from Agents before chatting with it.",
  agentNotReady: "This agent is not ready to take a new prompt yet.",
  chooseModel: "Choose a provider and model before sending a message.",
  routerGone: "That model choice is no longer available. Pick a model to continue.",
  queuedGone: "This queued chat no longer exists.",
  chooseSource: "Choose a knowledge source before sending.",
};

// A scout run waiting for the user's review: where it was going and what it found.
// `shownMessageIds`: the prompt and the review reply the chat shows until the reviewed send.
export interface ScoutReview {
  conversationId: string;
  providerId: string;
  model: string;
  artifact: ScoutArtifact;
  shownMessageIds?: string[];
}

export const NEW_CHAT_KEY = "__new_chat__";
export const GRANTS_SETTING = "extensions.knowledge-scope-grants.v1";
export const DATA_SYNC_COMMANDS = ["connect-cloud", "sync-status", "sync-now", "sync-devices", "sync-review", "logout"];

export interface Attachment {
  kind: string;
  name?: string;
  path?: string;
  [key: string]: unknown;
}

export interface SendOptions {
  targetConversationId?: string | null;
  attachments?: Attachment[];
  onAccepted?: (info: { conversationId: string }) => void;
  activate?: boolean;
}

export interface ScopeGrant {
  id: string;
  providerKey: string;
  extensionId: string;
  contributionId: string;
  scopeId: string;
  scopeLabel: string;
  owner: { type: "message" | "chat" | "agent"; id: string };
  grant: "once" | "chat" | "agent";
  sensitivity: string;
  createdAt: string;
  updatedAt: string;
  lastUsedAt?: string;
}

export interface ChooserRequest {
  providers: Array<{
    providerId: string;
    providerLabel: string;
    scopes: KnowledgeScope[];
    defaultSelections: Array<{ id: string; label: string }>;
  }>;
  allowOnce: boolean;
  allowChat: boolean;
  defaultGrant: "once" | "chat";
}
export interface ChooserResult {
  grant: "once" | "chat";
  selectedScopesByProviderId: Record<string, Array<{ id: string; label: string }>>;
}

export interface ActiveKnowledgeSource {
  id: string;
  providerId: string;
  providerLabel: string;
  extensionId: string;
  contributionId: string;
  sourceId: string;
  label: string;
  kind: "knowledge";
  description?: string;
  status: "ready" | "updating" | "unavailable";
  metadata: Record<string, unknown>;
}

export interface ComposerState {
  providerId: string | null;
  model: string;
  workspacePath: string | null;
}

// What the turn is started with beyond the store's own options.
export interface PipelineSendOptions extends SendPromptOptions {
  inputs: Omit<TurnSendInputs, "attachments" | "activeKnowledgeSources" | "skills"> & {
    attachments?: Attachment[];
    activeKnowledgeSources?: ActiveKnowledgeSource[];
    skills?: Skill[];
  };
  availableProviders?: ProviderWithModels[];
  source?: "chat" | "queue";
}

// The back-end, the database, the store (whose turn the send starts and runs), the goal judge and
// the extensions a send works with.
export interface SendServices {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlRunner>;
  store: AssistantStore;
  // What a standing goal's judge runs on after a completed turn; null: no goal carries on.
  goals: GoalDeps | null;
  // The extension platform, once it is up (none before, or when it did not start).
  extensions: ExtensionPlatform | undefined;
  // The knowledge sources' deadlines.
  clock: Clock;
}

// The chat window's state the send reads.
export interface SendChatState {
  composer: () => ComposerState;
  providers: () => ProviderWithModels[];
  conversations: () => ConversationRow[];
  reloadConversations: () => Promise<void>;
  includedSkills: () => Skill[];
  cloudConfigured: () => boolean;
  // The chat folder chosen in the sidebar (new chats go into it); no window offers that choice
  // yet, so the chat's send is built without it.
  selectedFolderId?: () => string | null;
}

// Where the send's results and questions show in the window.
export interface SendDisplay {
  // Errors show in the chat of the conversation (the window's own line without one).
  setError: (conversationId: string | null, message: string | null) => void;
  setCommandReply: (reply: {
    command: string;
    title: string;
    content: string;
    isStreaming: boolean;
    error: string | null;
  }) => void;
  clearCommandReply: () => void;
  setComposerText: (text: string) => void;
  setKnowledgeBusy: (busy: boolean) => void;
  requestKnowledgeScopeGrant: (request: ChooserRequest) => Promise<ChooserResult | null>;
}

// The handlers that take the text instead of a turn.
export interface SendHandlers {
  // The local command handlers: true when they took the text.
  builtinCommand: (input: {
    content: string;
    command: SlashCommand;
    onAccepted?: () => void;
  }) => Promise<boolean> | boolean;
  syncCommand: (command: SlashCommand) => Promise<boolean> | boolean;
  // "/goal" while the conversation is busy; the send waits for what it returns (a promise or not).
  busyGoal: (input: { conversationId: string; args: string; onAccepted?: () => void }) => unknown;
  // Agents: their state after the registry restored them (null when the agent is gone).
  agent: (botId: string) => { status: string } | null;
  submitBotPrompt: (input: {
    botId: string;
    prompt: string;
    conversationId: string;
    origin: "local";
    attachments?: Attachment[];
    onAccepted?: () => void;
  }) => Promise<boolean>;
}

// The composer's context-scout switch (null or disabled: no scout), its preflight model run (null:
// none), and where its summary line and review go.
export interface SendScouting {
  scout: () => ({ enabled: boolean; confirmBeforeSend?: boolean } & ScoutSettings) | null;
  scoutPreflight: (input: {
    provider: ProviderWithModels;
    model: string;
    workspacePath: string;
  }) => PreflightRunner | null;
  onScoutSummary: (conversationId: string, summary: string) => void;
  // The scout runs once: this turns the composer's switch off after it ran.
  onScoutUsed: () => void;
  // A scout run to review before sending (the switch "review before sending" is on).
  onScoutReview: (review: ScoutReview) => void;
}

export interface SendPipelineDeps {
  services: SendServices;
  chat: SendChatState;
  display: SendDisplay;
  handlers: SendHandlers;
  scouting: SendScouting;
}

export const isPristine = (c: ConversationRow | null | undefined, messageCount: number) =>
  !!c && !c.bot_id && c.title === DEFAULT_TITLE && messageCount === 0;

// One send on its way through the pipeline: the text, where it goes, and how it fails.
export interface SendRun {
  content: string;
  options: SendOptions;
  openId: string | null;
  targetId: string | null;
  // A queued send for a conversation other than the open one.
  targeted: boolean;
  target: ConversationRow | null;
  command: SlashCommand | null;
  // Shows the error in the chat of the conversation (the target's by default); false.
  fail: (message: string, id?: string | null) => false;
  accepted: (conversationId: string) => void;
}

export interface ExpandedText {
  input: Awaited<ReturnType<typeof expandInput>>;
  skills: Skill[] | null;
}

// Where the send goes: provider, model and conversation, its workspace and the turn's switches.
export interface Dispatch {
  conversationId: string;
  provider: ProviderWithModels;
  providerId: string;
  model: string;
  routedBy: TurnSendInputs["routedBy"];
  workspacePath: string | null;
  db: SqlRunner;
  switches: TurnSwitches;
}

// The knowledge providers in play for the send, and the scopes and sources chosen for it.
export interface Knowledge {
  all: KnowledgeProvider[];
  enabledIds: string[];
  active: KnowledgeProvider[];
  runs: boolean;
  selections: Record<string, Array<{ id: string; label: string }>>;
  scopeGrant: "once" | "chat" | null;
  sources: ActiveKnowledgeSource[];
}

// The user message while the preparation stages rewrite it.
export interface Preparing {
  final: string;
  shown: string | null;
  metadata: Record<string, unknown>;
}
