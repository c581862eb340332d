// What the agents' prompt path shares: its fixed texts, the records it takes and hands on, the
// per-agent queue coordinator, the sender window, scope keys, saved shortcuts, the records of one
// prompt and one model turn on their way, the steps over values its stages share (the agent's
// record, a hook told, the prompt's conversation on demand) and the remote turns' stop handles.
import type { ArgsOf } from "../contract";
import type { SqlRunner } from "../db";
import type { DataProtectionDeps } from "../data-protection";
import type { PermissionSources, DirectoryAccessEntry } from "../permissions";
import type { Transport } from "../platform";
import type {
  ClarificationRegistry,
  ExternalTurnInit,
  ExternalTurnView,
  RequestClarification,
  RequestPermission,
  TurnEvent,
  SessionTurnResult,
  ToolCallRecord,
} from "../turns";
import type { ProviderConfig } from "../models";
import type { SessionTask } from "../tools";
import type { ApprovalReply, ChannelApprovalRegistry } from "./approvals";
import type { RemoteChannel, RemoteEvent, RemoteTurnTracker } from "./remote";
import {
  type AgentConversation,
  buildBotSessionScopeKey,
  buildLocalBotSessionScopeKey,
  buildRemoteBotSessionScopeKey,
  getOrCreateScopedBotConversation,
  resetScopedBotConversation,
  type ScopedConversationParams,
} from "./scoped";

export const LOCAL_BOT_SENDER_ID = "__local_user__";
export const LOCAL_BOT_SENDER_NAME = "You";
export const RATE_WINDOW_MS = 60_000;
export const RATE_LIMIT = 10;
export const TYPING_INTERVAL_MS = 8_000;

export const NO_MODEL_TEXT = "This agent does not have a model yet. Use /model use <model_id> or /model list first.";
// A chat message to a stopped agent is not taken; the chat hears why, at most once per chat within
// STOPPED_NOTICE_MS.
export const AGENT_STOPPED_TEXT = "This agent is stopped. Start it from Agents in Veldra Fenn on your computer.";
export const STOPPED_NOTICE_MS = 10 * 60_000;
export const DP_NOT_SET_UP_TEXT =
  "Data Protection is enabled for this agent, but it is not set up. Open Settings > Managed Services > Data Protection and run setup, then try again. Nothing was sent to the model.";
export const dpFailedText = (why: string) =>
  `Data Protection is enabled for this agent, but the check failed${why ? `: ${why}` : ""}. Nothing was sent to the model.`;
export const DP_STORED_FAILED = "Data Protection could not check this prompt. Nothing was sent.";
export const DP_STORED_STOPPED = "Data Protection check stopped. Nothing was sent.";
export const TOOL_STOPPED = "Tool stopped before returning a result.";

export type BotOrigin = "channel" | "local" | "remote";

// The record `submitBotPrompt` takes.
export interface BotSubmission {
  botId: string;
  prompt: string;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  conversationId?: string | null;
  origin?: BotOrigin;
  attachments?: BotAttachment[];
  metadata?: ArgsOf<"enqueue_bot_prompt">["metadata"];
  onAccepted?: () => void;
}

export interface BotAttachment {
  type?: string;
  mimeType?: string;
  name?: string;
  [k: string]: unknown;
}

// What `processBotPrompt` takes.
export interface BotProcessingRequest {
  botId: string;
  prompt: string;
  sender: string;
  senderName: string;
  channelId?: string | null;
  chatId?: string | null;
  conversationId?: string | null;
  attachments?: BotAttachment[];
  source?: "user" | "goal";
  origin?: BotOrigin;
  remote?: RemoteChannel;
  freshConversation?: boolean;
  folderId?: string | null;
  displayPrompt?: string | null;
  modelInputPrompt?: string | null;
  modelContext?: string | null;
  // The back-end's reading of a queued chat prompt as an approval reply.
  approvalReply?: ApprovalReply | null;
  // The back-end's note of a queued chat prompt, cleared when its turn ends.
  receipt?: PromptReceipt | null;
}

// The back-end's note of a queued chat prompt (`channel_prompt_receipts`): the reply queued with
// it takes it along (`taken`); a turn that ends without one leaves it to the intake to clear.
export interface PromptReceipt {
  readonly id: string;
  taken: boolean;
}

// The agent as `get_bot` answers it (the fields read here).
export interface BotRecord {
  id: string;
  status: string;
  channel_binding?: { channel_id: string; chat_id: string; platform: string; trigger_word?: string | null } | null;
  custom_instructions?: string | null;
  provider_id?: string | null;
  model?: string | null;
  workspace_path?: string | null;
  directory_access?: DirectoryAccessEntry[];
  working_style?: string | null;
  runtime_id?: string;
  approval_mode?: string;
  shell_access_enabled?: boolean;
  web_access_enabled?: boolean;
  computer_use_enabled?: boolean;
  search_lens_enabled?: boolean;
  data_protection_enabled?: boolean;
  data_protection_tool_outputs_enabled?: boolean;
}

// One agent turn as the turn engine runs it.
export interface BotTurnInput {
  content: string;
  persistedUserContent: string;
  modelInputContent: string;
  userMetadata: Record<string, unknown> | null;
  conversationId: string;
  providerConfig: ProviderConfig;
  model: string;
  workspacePath: string | null;
  directoryAccess: DirectoryAccessEntry[];
  containerBotId: string | null;
  requesterId: string;
  allowShellAccess: boolean;
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  searchLensEnabled: boolean;
  computerUseEnabled: boolean;
  customInstructions: string | null;
  workingStyle: string | null;
  dataProtectionToolOutputsEnabled: boolean;
  attachments: BotAttachment[];
  userMessageId: string;
  assistantMessageId: string;
  signal: AbortSignal;
  drainSteering?: (phase: "before_model" | "after_tools") => Promise<string[]>;
  onEvent: (e: TurnEvent) => void;
  requestPermission: RequestPermission;
  requestClarification?: RequestClarification;
}

// A built-in command's outcome (null: the prompt is not a built-in command).
export interface QuickActionOutcome {
  content: string;
  title?: string;
  conversationId?: string | null;
  selection?: { providerId: string; model: string } | null;
}

export interface QuickActionInput {
  prompt: string;
  agentId: string;
  agent: BotRecord;
  scopeKey: string;
  origin: BotOrigin;
  sender: string;
  senderName: string;
  channelId: string;
  chatId: string;
  customInstructions: string | null;
  providers: ProviderConfig[];
  workingConversationId: string | null;
}

export interface GoalHooks {
  // A dequeued goal continuation whose goal was cleared or replaced meanwhile.
  isStale(metadata: Record<string, unknown>, botId: string): Promise<boolean>;
  // Runs after every turn; may queue the next goal continuation (true when it did).
  afterTurn(input: {
    agentId: string;
    sessionId: string;
    conversationId: string;
    reply: string;
    sender: string;
    senderName: string;
    channelId: string;
    chatId: string;
    providerConfig: ProviderConfig;
    model: string;
    signal?: AbortSignal;
  }): Promise<boolean | void>;
}

export type BotLog = (level: "INFO" | "WARN" | "ERROR", message: string, context?: unknown) => void;

export interface BotClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

// What an agent prompt needs from the rest of the window, by what each part is: the services it
// runs on, the lookups it asks, the hooks it tells, and the runtime it keeps time and state with.
export interface BotProcessorDeps {
  services: BotServices;
  lookups: BotLookups;
  hooks: BotHooks;
  runtime: BotRuntime;
}

// The back-end, the store and the model runs every prompt goes through.
export interface BotServices {
  transport: Transport;
  db: () => Promise<SqlRunner>;
  providers: () => Promise<ProviderConfig[]>;
  runTurn: (input: BotTurnInput) => Promise<SessionTurnResult>;
}

// What a prompt asks of the window while it runs.
export interface BotLookups {
  permissionSources: (db: SqlRunner) => PermissionSources;
  // null: the prompt is not a built-in command.
  quickAction: (input: QuickActionInput) => Promise<QuickActionOutcome | null>;
  goals: GoalHooks;
  dataProtection: Omit<DataProtectionDeps, "transport">;
  // The global computer-use switch.
  computerUseAllowed: () => Promise<boolean>;
  // The agent's display name (from the registry).
  agentName: (botId: string) => Promise<string | null>;
  // The task list of a conversation's session (the plan the model keeps with todo_write).
  sessionTasks: (conversationId: string) => Promise<{ tasks: SessionTask[] } | null>;
}

// What a prompt tells the window.
export interface BotHooks {
  // Sender groups pushed by the local MCP server.
  setSenderGroups: (
    groups: Array<{ id: string; name: string; senders: Array<{ id: string; label: null }>; builtin: boolean }>,
  ) => void | Promise<void>;
  // Local origin: the open chat shows the command reply.
  showCommandReply: (conversationId: string, reply: { title: string; content: string }) => void;
  // Local and remote origin: every progress event of a turn (the open chat follows along).
  onProgress: (botId: string, event: RemoteEvent) => void;
  onAgentsChanged: () => void | Promise<void>;
  onConversationsChanged: () => void | Promise<void>;
  // An answer queued for the agent's chat (the agent's activity lists it beside the chat's messages).
  onChatReply: (r: { botId: string; channelId: string; chatId: string; text: string }) => void;
  // The open chat's live view of a turn in that conversation (null when it is not the open one).
  liveView: (conversationId: string, init: ExternalTurnInit) => ExternalTurnView | null;
}

// The clock, timings, registries and log the prompt path keeps (`windowBotRuntime` has the window's).
export interface BotRuntime {
  clock: BotClock;
  approvals: ChannelApprovalRegistry;
  approvalTimeoutMs: number;
  typingIntervalMs: number;
  // Keeps the latest state of remote requests.
  remoteTracker: RemoteTurnTracker;
  // Where questions of a turn wait for their answer.
  clarifications: ClarificationRegistry;
  log: BotLog;
  // Prompts and the events of the listeners wait for this (the window's automation start-up);
  // the listeners are in place before it, so no prompt that comes earlier is lost.
  ready: Promise<unknown>;
}

// A prompt "/name args" that names a saved shortcut (global, or the agent's own) becomes the
// shortcut's text, with the arguments as extra context.
export async function expandShortcut(db: SqlRunner, botId: string, prompt: string): Promise<string | null> {
  return (await findShortcutUse(db, botId, prompt))?.text ?? null;
}

// The same, with the shortcut's name and arguments for the session's activity record.
export async function findShortcutUse(
  db: SqlRunner,
  botId: string,
  prompt: string,
): Promise<{ text: string; name: string; args: string } | null> {
  const m = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(prompt.trim());
  if (!m) return null;
  const name = m[1].trim().toLowerCase().replace(/\s+/g, "-");
  const rows = await db.select<{ prompt_template: string; scope_type: string }>(
    `SELECT prompt_template, scope_type FROM shortcuts WHERE lower(name) = $1 AND (scope_type = 'global' OR (scope_type = 'bot' AND bot_id = $2))
     ORDER BY CASE scope_type WHEN 'bot' THEN 0 ELSE 1 END LIMIT 1`,
    [name, botId],
  );
  const template = rows[0]?.prompt_template?.trim();
  if (!template) return null;
  const args = (m[2] ?? "").trim();
  return { text: args ? `${template}\n\nExtra context from me:\n${args}` : template, name, args };
}

// ---- per-agent serialisation ----

export class BotPromptCoordinator {
  private readonly processing = new Set<string>();
  private readonly signals = new Set<string>();
  isProcessing(key: string) {
    return this.processing.has(key);
  }
  start(key: string) {
    if (this.processing.has(key)) return false;
    this.processing.add(key);
    return true;
  }
  signal(key: string) {
    this.signals.add(key);
  }
  consumeSignal(key: string) {
    return this.signals.delete(key);
  }
  finish(key: string) {
    this.processing.delete(key);
    return this.signals.delete(key);
  }
  reset() {
    this.processing.clear();
    this.signals.clear();
  }
}

// At most ten accepted prompts per sender within a minute.
export class SenderRateWindow {
  private readonly accepted = new Map<string, number[]>();
  constructor(
    private readonly now: () => number,
    private readonly limit = RATE_LIMIT,
    private readonly windowMs = RATE_WINDOW_MS,
  ) {}
  admit(sender: string): boolean {
    const t = this.now();
    const recent = (this.accepted.get(sender) ?? []).filter((x) => t - x < this.windowMs);
    if (recent.length >= this.limit) {
      this.accepted.set(sender, recent);
      return false;
    }
    recent.push(t);
    this.accepted.set(sender, recent);
    return true;
  }
}

export function scopeKeyFor(
  origin: BotOrigin,
  botId: string,
  a: {
    channelId: string;
    chatId: string;
    sender: string;
    remote?: RemoteChannel | null;
    binding?: BotRecord["channel_binding"];
  },
): string {
  if (origin === "local") return buildLocalBotSessionScopeKey(botId);
  if (origin === "remote")
    return buildRemoteBotSessionScopeKey(a.remote?.mobileDeviceId || a.sender || "mobile", botId);
  return buildBotSessionScopeKey(
    a.channelId || a.binding?.channel_id || "bot",
    a.chatId || a.binding?.chat_id || "default",
  );
}

export const realClock: BotClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

export const hasText = (s: string | null | undefined): s is string => typeof s === "string" && s.trim().length > 0;

// One agent prompt on its way: the agent, the request, where it came from and the conversation.
export interface BotPrompt {
  bot: BotRecord;
  req: BotProcessingRequest;
  db: SqlRunner;
  botId: string;
  origin: BotOrigin;
  // A goal continuation (no approval replies, commands or shortcuts).
  goal: boolean;
  remote: RemoteChannel | null;
  binding: BotRecord["channel_binding"] | null;
  channelId: string;
  chatId: string;
  scopeKey: string;
  // A remote "new chat": a fresh conversation for the scope.
  fresh: boolean;
  named: AgentConversation | null;
  conversation: AgentConversation | null;
  providers: ProviderConfig[];
  agentName: string | null;
  emit: (type: RemoteEvent["type"], payload: Record<string, unknown>, requestId?: string) => void;
}

export interface PromptTexts {
  displayText: string;
  modelInput: string;
  shortcut: { name: string; args: string } | null;
}

export interface TypingIndicator {
  start(): void;
  pause(): void;
  stop(): void;
}

// The model turn of an agent prompt while it runs.
export interface AgentTurn {
  p: BotPrompt;
  conv: AgentConversation;
  providerConfig: ProviderConfig;
  model: string;
  texts: PromptTexts;
  attachments: BotAttachment[];
  userMessageId: string;
  assistantMessageId: string;
  // What is stored, sent and shown (the prompt check may rewrite them).
  persisted: string;
  modelText: string;
  content: string;
  userMetadata: Record<string, unknown> | null;
  dpOn: boolean;
  dpTools: boolean;
  signal: AbortSignal;
  typing: TypingIndicator;
  live: ExternalTurnView | null;
  workspacePath: string | null;
  sessionId: string;
  // Whether the prompt queue took the turn.
  began: boolean;
  dpInProgress: boolean;
  // Whether anything of the turn reached the conversation.
  received: boolean;
  sawText: boolean;
  calls: ToolCallRecord[];
}

export class TurnAborted extends Error {
  constructor() {
    super("Cancelled.");
    this.name = "AbortError";
  }
}

export interface LocalEntry extends BotSubmission {
  sender: string;
  senderName: string;
  channelId: string;
  chatId: string;
}

// The agent as the back-end has it; null when there is none.
export async function readBot(transport: Transport, botId: string): Promise<BotRecord | null> {
  const got = await transport.invoke("get_bot", { botId });
  return got && typeof got === "object" && typeof got.id === "string" ? got : null;
}

// Tells the window through a hook; a failing hook does not fail the prompt.
export async function tell(hook: () => void | Promise<void>): Promise<void> {
  await Promise.resolve(hook()).catch(() => {});
}

// A new conversation of the agent's scope, seeded from the agent.
export function scopedParams(
  bot: BotRecord,
  scopeKey: string,
  titleSeed: string,
  o: { providerId?: string | null; model?: string | null; folderId?: string | null } = {},
): ScopedConversationParams {
  return {
    botId: bot.id,
    scopeKey,
    titleSeed,
    workspacePath: bot.workspace_path ?? null,
    directoryAccess: bot.directory_access ?? [],
    providerId: o.providerId !== undefined ? o.providerId : (bot.provider_id ?? null),
    model: o.model !== undefined ? o.model : (bot.model ?? null),
    folderId: o.folderId ?? null,
    workingStyle: bot.working_style ?? null,
    computerUseEnabled: bot.computer_use_enabled === true,
    searchLensEnabled: bot.search_lens_enabled !== false,
    dataProtectionEnabled: bot.data_protection_enabled === true,
    dataProtectionToolOutputsEnabled: bot.data_protection_tool_outputs_enabled === true,
  };
}

// The prompt's conversation on demand: its own, else a new one for the scope (a fresh one for a
// remote "new chat") seeded from the agent; the window hears of a new one.
export async function ensureConversation(
  p: BotPrompt,
  onConversationsChanged: BotHooks["onConversationsChanged"],
  selection?: { providerId: string; model: string } | null,
): Promise<AgentConversation> {
  if (p.conversation) return p.conversation;
  const { bot, req, named } = p;
  const titleSeed = p.origin === "channel" ? req.prompt : p.agentName?.trim() || bot.workspace_path?.trim() || "Agent";
  const params = scopedParams(bot, p.scopeKey, titleSeed, {
    providerId: selection?.providerId ?? named?.provider_id ?? bot.provider_id ?? null,
    model: selection?.model ?? named?.model ?? bot.model ?? null,
    folderId: req.folderId ?? null,
  });
  p.conversation = p.fresh
    ? await resetScopedBotConversation(p.db, { ...params, pruneEmptyDrafts: true })
    : await getOrCreateScopedBotConversation(p.db, params);
  await tell(onConversationsChanged);
  return p.conversation;
}

// The stop handles of running remote turns by request id: the turn holds its own while it runs,
// the window stops it through `cancel`.
export class RemoteStops {
  private readonly running = new Map<string, AbortController>();
  hold(requestId: string, controller: AbortController): void {
    this.running.set(requestId, controller);
  }
  release(requestId: string): void {
    this.running.delete(requestId);
  }
  // True when a running turn was stopped.
  cancel(requestId: string): boolean {
    const c = this.running.get(requestId);
    if (!c) return false;
    c.abort();
    return true;
  }
}
