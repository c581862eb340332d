// Prompts addressed to agents: from chat networks (the back-end's prompt queue), from the local
// chat window and from paired mobile devices. One prompt per agent runs at a time; each runs in
// the agent's scoped conversation through the conversation turn engine, asks for approvals in the
// chat it came from (or on the desktop), and hands its reply back: into the channel outbox, to the
// remote requester, or into the open conversation. Nothing here waits on timers or animation
// frames, so agents keep answering while the window is hidden.
//
// Agents at work (`agents/`): `bot-prompt.ts` `BotProcessor` (one prompt per agent at a time, the
// 10-per-60-s sender window, a stopped agent's chat told so once per ten minutes, approval replies
// and built-in commands without a model, a tool path outside the agent's folders refused before
// any approval is asked, shortcut
// expansion, data protection, the turn in the agent's scoped conversation, replies through outbox
// rows), `scoped.ts` (scope keys, active session per scope, handoff), `approvals.ts` (codes,
// expiry, sender binding, desktop-only requests, `pendingApprovals`/`resolvePendingApproval`),
// `remote.ts` (phone progress events), `quick-actions.ts` (the built-in command table; chat-network
// and phone senders get only the reading forms), `goals.ts` (standing goals: compare-and-set state,
// the judge, continuations with their marker in the bot queue or the chat's turn queue). Mounted
// from `boot.ts` at boot, so that no prompt event is missed, and takes prompts once automation
// start-up is ready (an earlier prompt waits until then); `main.tsx` plugs in the turn engine, the open
// chat's live view (`AssistantStore.beginExternalTurn`: an agent's turn in the open conversation
// streams there, its permission card and questions are answered there, the stop control stops a
// local or phone turn and dismisses the questions of a chat-network one) and the session task list
// (a tool call waiting for approval marks the task in progress `waiting_on_approval`; the decision
// sets it back or blocks it). Questions of agents' turns wait in `turns/clarification.ts`
// `ClarificationRegistry` and are kept with their answers in the session state (`clarifications`);
// saved shortcut uses go to the session's `activity` (`recordShortcutUse`, shared with the send
// pipeline).
import type { AnswerOf, ArgsOf, PayloadOf } from "../contract";
import { computed, signal, type ReadonlySignal } from "@preact/signals";
import type { SqlRunner } from "../db/session";
import { NOT_SET_UP, preparePromptWithDataProtection, type DataProtectionDeps } from "../data-protection";
import { evaluateToolPermission, type PermissionSources } from "../permissions/evaluate";
import type { DirectoryAccessEntry, PermissionDescriptor } from "../permissions/describe";
import { sqlPermissionSources } from "../permissions/store";
import { errorText, type Transport, type Unlisten } from "../platform/transport";
import { clarifications as clarificationRegistry, type ClarificationRegistry } from "../turns/clarification";
import { insertMessage, parseJson, recordShortcutUse } from "../turns/conversation-db";
import type { ExternalTurnInit, ExternalTurnView } from "../turns/store";
import { markWaitingOnApproval, settleApprovalTask, type SessionTask } from "../tools/todo";
import { outsideRootsRefusal } from "../tools/workspace";
import type { TurnEvent, RequestPermission, RequestClarification } from "../turns/events";
import { IMAGE_REFUSAL, modelImageCapability } from "../turns/image-capability";
import { newId } from "../turns/ids";
import { isAbort, type ProviderConfig } from "../turns/model-types";
import type { SessionTurnResult } from "../turns/session-turn";
import type { ToolCallRecord } from "../turns/timeline";
import {
  channelApprovals,
  resolvePendingApproval,
  sendApprovalToChat,
  TEXT as APPROVAL_TEXT,
  type ApprovalDecision,
  type ApprovalReply,
  type ChannelApprovalRegistry,
} from "./approvals";
import { clearPromptReceipt, queueChannelText, queueSavedMessage } from "../outbox";
import {
  dataProtectionSummary,
  mergeWebSources,
  remoteTurns,
  toolCallSummary,
  webSourcesOf,
  type RemoteChannel,
  type RemoteTurnTracker,
  type RemoteEvent,
  type WebSourceGroup,
} from "./remote";
import {
  buildBotSessionScopeKey,
  buildLocalBotSessionScopeKey,
  buildRemoteBotSessionScopeKey,
  conversationDirectoryAccess,
  getActiveScopedConversation,
  getOrCreateScopedBotConversation,
  loadAgentConversation,
  resetScopedBotConversation,
  type AgentConversation,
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
  receiptId?: string | null;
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

export interface BotProcessorDeps {
  transport: Transport;
  db: () => Promise<SqlRunner>;
  providers: () => Promise<ProviderConfig[]>;
  runTurn: (input: BotTurnInput) => Promise<SessionTurnResult>;
  clock?: BotClock;
  approvals?: ChannelApprovalRegistry;
  approvalTimeoutMs?: number;
  typingIntervalMs?: number;
  permissionSources?: (db: SqlRunner) => PermissionSources;
  quickAction?: (input: QuickActionInput) => Promise<QuickActionOutcome | null>;
  goals?: GoalHooks;
  dataProtection?: Omit<DataProtectionDeps, "transport">;
  // The global computer-use switch.
  computerUseAllowed?: () => Promise<boolean>;
  // The agent's display name (from the registry).
  agentName?: (botId: string) => Promise<string | null>;
  // Sender groups pushed by the local MCP server.
  setSenderGroups?: (
    groups: Array<{ id: string; name: string; senders: Array<{ id: string; label: null }>; builtin: boolean }>,
  ) => void | Promise<void>;
  // Local origin: the open chat shows the command reply.
  showCommandReply?: (conversationId: string, reply: { title: string; content: string }) => void;
  // Local and remote origin: every progress event of a turn (the open chat follows along).
  onProgress?: (botId: string, event: RemoteEvent) => void;
  onAgentsChanged?: () => void | Promise<void>;
  // Keeps the latest state of remote requests (default: the window's tracker).
  remoteTracker?: RemoteTurnTracker;
  onConversationsChanged?: () => void | Promise<void>;
  // An answer queued for the agent's chat (the agent's activity lists it beside the chat's messages).
  onChatReply?: (r: { botId: string; channelId: string; chatId: string; text: string }) => void;
  // The open chat's live view of a turn in that conversation (null when it is not the open one).
  liveView?: (conversationId: string, init: ExternalTurnInit) => ExternalTurnView | null;
  // The task list of a conversation's session (the plan the model keeps with todo_write).
  sessionTasks?: (conversationId: string) => Promise<{ tasks: SessionTask[] } | null>;
  // Where questions of a turn wait for their answer (default: the window's registry).
  clarifications?: ClarificationRegistry;
  log?: BotLog;
  // Prompts and the events of the listeners wait for this (the window's automation start-up);
  // the listeners are in place before it, so no prompt that comes earlier is lost.
  ready?: Promise<unknown>;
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

const realClock: BotClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

// A text, number or flag of a pushed record as text; anything else (absent included) is "".
const scalarText = (v: unknown): string =>
  typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "";

const hasText = (s: string | null | undefined): s is string => typeof s === "string" && s.trim().length > 0;

// One agent prompt on its way: the agent, the request, where it came from and the conversation.
interface BotPrompt {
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

interface PromptTexts {
  displayText: string;
  modelInput: string;
  shortcut: { name: string; args: string } | null;
}

interface TypingIndicator {
  start(): void;
  pause(): void;
  stop(): void;
}

// The model turn of an agent prompt while it runs.
interface AgentTurn {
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

class TurnAborted extends Error {
  constructor() {
    super("Cancelled.");
    this.name = "AbortError";
  }
}

interface LocalEntry extends BotSubmission {
  sender: string;
  senderName: string;
  channelId: string;
  chatId: string;
}

export class BotProcessor {
  readonly queue = new BotPromptCoordinator();
  readonly localQueue = new BotPromptCoordinator();
  private readonly rate: SenderRateWindow;
  // When each chat (channel and chat id) was last told that its agent is stopped.
  private readonly stoppedNotices = new Map<string, number>();
  private readonly local = new Map<string, LocalEntry[]>();
  private readonly busyCount = new Map<string, number>();
  private readonly busySignal = signal<ReadonlySet<string>>(new Set());
  private readonly remoteTurns = new Map<string, AbortController>();
  private readonly clock: BotClock;
  private readonly approvals: ChannelApprovalRegistry;
  private readonly log: BotLog;
  private readonly ready: Promise<unknown>;

  constructor(private readonly deps: BotProcessorDeps) {
    this.ready = deps.ready ?? Promise.resolve();
    this.clock = deps.clock ?? realClock;
    this.rate = new SenderRateWindow(() => this.clock.now());
    this.approvals = deps.approvals ?? channelApprovals;
    this.log = deps.log ?? (() => {});
  }

  get busyAgents(): ReadonlySignal<ReadonlySet<string>> {
    return this.busySignal;
  }

  // ---- listeners ----

  async start(): Promise<Unlisten> {
    const t = this.deps.transport;
    const offs: Unlisten[] = [];
    // An event that comes before the processor is ready is handled once it is, in arrival order.
    const whenReady =
      <E>(handle: (e: E) => void) =>
      (e: E) =>
        void this.ready.then(() => handle(e));
    try {
      offs.push(
        await t.listen(
          "orlix:bot-prompt",
          whenReady(({ payload }) => void this.onPromptEvent(payload ?? {})),
        ),
      );
      offs.push(
        await t.listen(
          "orlix:channel-message",
          whenReady(({ payload }) => void this.onChannelMessage(payload ?? {})),
        ),
      );
      offs.push(
        await t.listen(
          "mcp-server:resolve-pending-approval",
          whenReady(({ payload }) => {
            const id = typeof payload?.requestId === "string" ? payload.requestId : "";
            const decision = payload?.decision as ApprovalDecision;
            if (id && ["allow", "deny", "allow_session", "always_allow", "bypass_all"].includes(decision)) {
              void resolvePendingApproval(id, decision, { db: this.deps.db, registry: this.approvals }).catch((err) =>
                this.log("WARN", "[bot-processor] failed to resolve pending approval", { error: errorText(err) }),
              );
            }
          }),
        ),
      );
      offs.push(
        await t.listen(
          "mcp-server:set-sender-groups",
          whenReady(({ payload }) => {
            const groups = (Array.isArray(payload?.groups) ? payload.groups : []).map((g) => ({
              id: scalarText(g.id),
              name: scalarText(g.name),
              senders: (Array.isArray(g.sender_identities) ? g.sender_identities : []).map((s: unknown) => ({
                id: scalarText(s),
                label: null,
              })),
              builtin: g.builtin === true,
            }));
            void Promise.resolve(this.deps.setSenderGroups?.(groups)).catch(() => {});
            this.log("INFO", `[bot-processor] sender groups updated via MCP: ${groups.length} groups`);
          }),
        ),
      );
    } catch (err) {
      for (const off of offs) off();
      this.log("ERROR", "[bot-processor] failed to register listeners:", { error: errorText(err) });
      throw err;
    }
    return () => offs.forEach((off) => off());
  }

  private async onPromptEvent(p: Record<string, unknown>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const prompt = s(p.prompt);
    this.log(
      "INFO",
      `[bot-processor] received prompt for bot ${s(p.bot_id)} from ${s(p.sender)}: "${[...prompt].slice(0, 50).join("")}"`,
    );
    await this.submitBotPrompt({
      botId: s(p.bot_id),
      prompt,
      sender: s(p.sender) || null,
      senderName: s(p.sender_name) || null,
      channelId: s(p.channel_id),
      chatId: s(p.chat_id),
      conversationId: s(p.conversation_id) || null,
      origin: "channel",
    }).catch((err) => this.log("ERROR", "[bot-processor] prompt not accepted", { error: errorText(err) }));
  }

  private async onChannelMessage(p: Partial<PayloadOf<"orlix:channel-message">>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const result = this.approvals.consumeChannelCommand({
      senderId: s(p.sender),
      channelId: s(p.channel_id),
      chatId: s(p.chat_id),
      reply: p.approval_reply,
    });
    if (!result.handled || !result.response) return;
    try {
      await queueChannelText(this.deps.transport, {
        botId: result.request?.botId ?? null,
        channelId: s(p.channel_id),
        chatId: s(p.chat_id),
        text: result.response,
        contextConversationId: result.request?.conversationId ?? null,
      });
    } catch (err) {
      this.log("ERROR", "[bot-processor] failed to queue channel response:", { error: errorText(err) });
    }
  }

  // ---- submission and draining ----

  private async getBot(botId: string): Promise<BotRecord | null> {
    const got = await this.deps.transport.invoke("get_bot", { botId });
    return got && typeof got === "object" && typeof got.id === "string" ? got : null;
  }

  async submitBotPrompt(rec: BotSubmission): Promise<boolean> {
    await this.ready;
    let bot: BotRecord | null;
    try {
      bot = await this.getBot(rec.botId);
    } catch {
      return false;
    }
    if (!bot) return false;
    const origin = rec.origin ?? "channel";
    if (bot.status === "stopped") {
      if (origin === "channel") await this.tellStopped(rec);
      return false;
    }
    const local = origin === "local";
    const entry: LocalEntry = {
      ...rec,
      origin,
      sender: rec.sender || (local ? LOCAL_BOT_SENDER_ID : "unknown"),
      senderName: rec.senderName || (local ? LOCAL_BOT_SENDER_NAME : "Unknown sender"),
      channelId: rec.channelId ?? "",
      chatId: rec.chatId ?? "",
    };
    if (local && rec.conversationId) {
      const key = `${rec.botId}:${rec.conversationId || "default"}`;
      const list = this.local.get(key) ?? [];
      list.push(entry);
      this.local.set(key, list);
      rec.onAccepted?.();
      if (!this.localQueue.isProcessing(key)) await this.drainLocal(rec.botId, key);
      return true;
    }
    if (!local && !this.rate.admit(entry.sender)) {
      this.log("WARN", `[bot-processor] sender ${entry.sender} rate limited`);
      return false;
    }
    const queued = await this.deps.transport.invoke("enqueue_bot_prompt", {
      botId: rec.botId,
      prompt: rec.prompt,
      sender: entry.sender,
      senderName: entry.senderName,
      channelId: entry.channelId,
      chatId: entry.chatId,
      conversationId: rec.conversationId ?? null,
      metadata: rec.metadata ?? null,
    });
    if (!queued?.queued) return false;
    rec.onAccepted?.();
    if (this.queue.isProcessing(rec.botId)) this.queue.signal(rec.botId);
    else await this.drainQueue(rec.botId);
    return true;
  }

  private async tellStopped(rec: BotSubmission): Promise<void> {
    const channelId = rec.channelId ?? "";
    const chatId = rec.chatId ?? "";
    if (!channelId || !chatId) return;
    const key = `${channelId}\n${chatId}`;
    const now = this.clock.now();
    const last = this.stoppedNotices.get(key);
    if (last !== undefined && now - last < STOPPED_NOTICE_MS) {
      this.log("INFO", `[bot-processor] agent ${rec.botId} is stopped; its chat ${chatId} was told so already`);
      return;
    }
    this.stoppedNotices.set(key, now);
    try {
      await queueChannelText(this.deps.transport, {
        botId: rec.botId,
        channelId,
        chatId,
        text: AGENT_STOPPED_TEXT,
        contextConversationId: null,
      });
    } catch (err) {
      this.log("WARN", "[bot-processor] failed to tell the chat that its agent is stopped", { error: errorText(err) });
    }
  }

  // Drains the agent's back-end queue; a prompt that arrives meanwhile only raises the signal.
  async drainQueue(botId: string): Promise<void> {
    for (;;) {
      if (!this.queue.start(botId)) return;
      try {
        for (;;) {
          const next = await this.deps.transport.invoke("dequeue_bot_prompt", { botId }).catch(() => null);
          if (!next || typeof next.prompt !== "string") {
            if (this.queue.consumeSignal(botId)) continue;
            break;
          }
          try {
            await this.processQueued(botId, next);
          } catch (err) {
            this.log("ERROR", `[bot-processor] error for bot ${botId}:`, { error: errorText(err) });
            await this.deps.transport.invoke("set_bot_error", { botId, error: errorText(err) }).catch(() => {});
          }
          await Promise.resolve(this.deps.onAgentsChanged?.()).catch(() => {});
        }
      } finally {
        if (!this.queue.finish(botId)) return;
      }
    }
  }

  private async processQueued(botId: string, q: NonNullable<AnswerOf<"dequeue_bot_prompt">>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const metadata = q.metadata && typeof q.metadata === "object" ? (q.metadata as Record<string, unknown>) : null;
    const goal = metadata?.kind === "goal";
    if (goal && this.deps.goals && (await this.deps.goals.isStale(metadata, botId).catch(() => false))) {
      await this.deps.transport.invoke("complete_bot_processing", { botId }).catch(() => {});
      return;
    }
    const sender = s(q.sender) || "unknown";
    const receiptId = s(q.receipt_id) || null;
    try {
      await this.processBotPrompt({
        botId,
        prompt: s(q.prompt),
        sender,
        senderName: s(q.sender_name) || sender || "Unknown sender",
        channelId: s(q.channel_id),
        chatId: s(q.chat_id),
        conversationId: s(q.conversation_id) || null,
        source: goal ? "goal" : "user",
        ...(q.approval_reply ? { approvalReply: q.approval_reply } : {}),
        ...(receiptId ? { receiptId } : {}),
      });
    } finally {
      // The turn has ended (a queued reply took the note with it already).
      if (receiptId) {
        await clearPromptReceipt(this.deps.transport, receiptId).catch((err) =>
          this.log("WARN", "[bot-processor] failed to clear the prompt's note", { error: errorText(err) }),
        );
      }
    }
  }

  private async drainLocal(botId: string, key: string): Promise<void> {
    for (;;) {
      if (!this.localQueue.start(key)) return;
      try {
        for (;;) {
          const list = this.local.get(key);
          const entry = list?.shift();
          if (list && !list.length) this.local.delete(key);
          if (!entry) break;
          try {
            await this.processBotPrompt({
              botId,
              prompt: entry.prompt,
              sender: entry.sender,
              senderName: entry.senderName,
              channelId: entry.channelId,
              chatId: entry.chatId,
              conversationId: entry.conversationId ?? null,
              attachments: entry.attachments,
              origin: "local",
              source: entry.metadata?.kind === "goal" ? "goal" : "user",
            });
          } catch (err) {
            this.log("ERROR", `[bot-processor] error for local bot ${botId}:`, { error: errorText(err) });
            await this.deps.transport.invoke("set_bot_error", { botId, error: errorText(err) }).catch(() => {});
          }
          await Promise.resolve(this.deps.onAgentsChanged?.()).catch(() => {});
        }
      } finally {
        this.localQueue.finish(key);
      }
      if (!this.local.get(key)?.length) return;
    }
  }

  cancelRemoteBotTurn(requestId: string): boolean {
    const c = this.remoteTurns.get(requestId);
    if (!c) return false;
    c.abort();
    return true;
  }

  private markBusy(botId: string, delta: 1 | -1): void {
    const before = this.busyCount.get(botId) ?? 0;
    const after = Math.max(0, before + delta);
    if (after) this.busyCount.set(botId, after);
    else this.busyCount.delete(botId);
    if ((before === 0) !== (after === 0)) this.busySignal.value = new Set(this.busyCount.keys());
  }

  // ---- one prompt ----

  async processBotPrompt(req: BotProcessingRequest): Promise<void> {
    const bot = await this.getBot(req.botId);
    if (!bot) throw new Error(`Agent ${req.botId} not found`);
    if (bot.status === "stopped") throw new Error(`Agent ${req.botId} is stopped`);
    this.markBusy(req.botId, 1);
    try {
      await this.runPrompt(bot, req);
    } finally {
      this.markBusy(req.botId, -1);
    }
  }

  // One agent prompt, stage by stage: where it came from and its scope, an approval reply, a
  // built-in command, the prompt texts, the conversation, the model and the image check, then the
  // turn with the prompt check, permission and questions, the reply and the completion.
  private async runPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<void> {
    const p = await this.openPrompt(bot, req);
    if (await this.answerApprovalReply(p)) return;
    if (await this.answerBuiltinCommand(p)) return;
    const texts = await this.promptTexts(p);
    const conv = await this.ensureConversation(p);
    p.emit("turn.status", { status: "accepted", conversationId: conv.id });
    const chosen = await this.chooseModel(p, conv);
    if (!chosen) return;
    await this.runAgentTurn(this.newTurn(p, conv, chosen, texts));
  }

  // The prompt's origin and progress events, its effective channel and chat, the scope key, and
  // the conversation it names or the scope's active one.
  private async openPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<BotPrompt> {
    const db = await this.deps.db();
    const botId = req.botId;
    const origin: BotOrigin = req.origin ?? (hasText(req.channelId) || hasText(req.chatId) ? "channel" : "local");
    const remote = origin === "remote" ? (req.remote ?? null) : null;
    const binding = bot.channel_binding ?? null;
    const channelId = origin === "channel" ? req.channelId?.trim() || binding?.channel_id || "" : "";
    const chatId = origin === "channel" ? req.chatId?.trim() || binding?.chat_id || "" : "";
    const scopeKey = scopeKeyFor(origin, botId, { channelId, chatId, sender: req.sender, remote, binding });
    const fresh = origin === "remote" && req.freshConversation === true && !req.conversationId;
    const [named, scoped] = await Promise.all([
      req.conversationId ? loadAgentConversation(db, req.conversationId).catch(() => null) : Promise.resolve(null),
      getActiveScopedConversation(db, botId, scopeKey).catch(() => null),
    ]);
    const providers = await this.deps.providers().catch(() => [] as ProviderConfig[]);
    const agentName = (await this.deps.agentName?.(botId).catch(() => null)) ?? null;
    return {
      bot,
      req,
      db,
      botId,
      origin,
      goal: req.source === "goal",
      remote,
      binding,
      channelId,
      chatId,
      scopeKey,
      fresh,
      named,
      conversation: named ?? (fresh ? null : scoped),
      providers,
      agentName,
      emit: (type, payload, requestId) => this.emitProgress(botId, origin, remote, type, payload, requestId),
    };
  }

  // Progress of a prompt: to the window (unless it came from a channel) and to a remote requester.
  private emitProgress(
    botId: string,
    origin: BotOrigin,
    remote: RemoteChannel | null,
    type: RemoteEvent["type"],
    payload: Record<string, unknown>,
    requestId?: string,
  ): void {
    const event: RemoteEvent = { type, payload, ...(requestId ? { requestId } : {}) };
    if (origin !== "channel") {
      try {
        this.deps.onProgress?.(botId, event);
      } catch {
        /* the screen follows along on a best-effort basis */
      }
    }
    if (!remote) return;
    const tracker = this.deps.remoteTracker ?? remoteTurns;
    tracker.apply({
      requestId: remote.requestId,
      mobileDeviceId: remote.mobileDeviceId,
      botId,
      type,
      payload,
      conversationId: typeof payload.conversationId === "string" ? payload.conversationId : null,
    });
    Promise.resolve()
      .then(() => remote.send({ ...event, requestId: event.requestId ?? remote.requestId }))
      .catch(() => this.log("WARN", "[bot-processor] failed to send remote update"));
  }

  // The conversation on demand: the prompt's own, else a new one for the scope (a fresh one for a
  // remote "new chat") seeded from the agent.
  private async ensureConversation(
    p: BotPrompt,
    selection?: { providerId: string; model: string } | null,
  ): Promise<AgentConversation> {
    if (p.conversation) return p.conversation;
    const { bot, req, botId, named } = p;
    const titleSeed =
      p.origin === "channel" ? req.prompt : p.agentName?.trim() || bot.workspace_path?.trim() || "Agent";
    const params = {
      botId,
      scopeKey: p.scopeKey,
      titleSeed,
      workspacePath: bot.workspace_path ?? null,
      directoryAccess: bot.directory_access ?? [],
      providerId: selection?.providerId ?? named?.provider_id ?? bot.provider_id ?? null,
      model: selection?.model ?? named?.model ?? bot.model ?? null,
      folderId: req.folderId ?? null,
      workingStyle: bot.working_style ?? null,
      computerUseEnabled: bot.computer_use_enabled === true,
      searchLensEnabled: bot.search_lens_enabled !== false,
      dataProtectionEnabled: bot.data_protection_enabled === true,
      dataProtectionToolOutputsEnabled: bot.data_protection_tool_outputs_enabled === true,
    };
    p.conversation = p.fresh
      ? await resetScopedBotConversation(p.db, { ...params, pruneEmptyDrafts: true })
      : await getOrCreateScopedBotConversation(p.db, params);
    await this.reloadConversations();
    return p.conversation;
  }

  // The reply of a prompt answered without a turn: into the channel, else the processing ends.
  private async answerWithoutTurn(
    p: BotPrompt,
    conversationId: string,
    text: string,
    assistantMessageId?: string,
  ): Promise<void> {
    if (p.origin === "channel")
      await this.queueChannelReply(p.db, {
        botId: p.botId,
        channelId: p.channelId,
        chatId: p.chatId,
        conversationId,
        ...(assistantMessageId ? { assistantMessageId } : {}),
        text,
        receiptId: p.req.receiptId,
      });
    else await this.deps.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // Approval replies typed as a prompt (a trigger word in front, for instance); true when taken.
  private async answerApprovalReply(p: BotPrompt): Promise<boolean> {
    if (p.origin !== "channel" || p.goal) return false;
    const { botId, channelId, chatId, req } = p;
    const handled = this.approvals.consumeBotCommand({
      botId,
      senderId: req.sender,
      channelId,
      chatId,
      reply: req.approvalReply,
    });
    if (!handled.handled) return false;
    if (handled.response) {
      const conv = await this.ensureConversation(p);
      await this.queueChannelReply(p.db, {
        botId,
        channelId,
        chatId,
        conversationId: conv.id,
        text: handled.response,
        receiptId: req.receiptId,
      });
    } else {
      await this.deps.transport.invoke("complete_bot_processing", { botId }).catch(() => {});
    }
    await this.reloadConversations();
    return true;
  }

  // Built-in commands answer without a model turn; true when one did.
  private async answerBuiltinCommand(p: BotPrompt): Promise<boolean> {
    if (p.goal || !this.deps.quickAction) return false;
    const { bot, req, botId, origin, channelId, chatId } = p;
    const outcome = await this.deps.quickAction({
      prompt: req.prompt,
      agentId: botId,
      agent: bot,
      scopeKey: p.scopeKey,
      origin,
      sender: req.sender,
      senderName: req.senderName,
      channelId,
      chatId,
      customInstructions: bot.custom_instructions ?? null,
      providers: p.providers,
      workingConversationId: p.conversation?.id ?? null,
    });
    if (!outcome) return false;
    if (outcome.conversationId)
      p.conversation = (await loadAgentConversation(p.db, outcome.conversationId).catch(() => null)) ?? p.conversation;
    const conv = await this.ensureConversation(p, outcome.selection ?? null);
    if (origin === "local")
      this.deps.showCommandReply?.(conv.id, { title: outcome.title ?? "", content: outcome.content });
    await this.answerWithoutTurn(p, conv.id, outcome.content);
    p.emit("turn.complete", {
      conversationId: conv.id,
      userMessageId: null,
      assistantMessageId: null,
      content: outcome.content,
    });
    await this.reloadConversations();
    return true;
  }

  // The shown text and the model input (a shortcut expanded, the model context appended).
  private async promptTexts(p: BotPrompt): Promise<PromptTexts> {
    const { req } = p;
    const displayText = hasText(req.displayPrompt) ? req.displayPrompt : req.prompt;
    let modelInput = hasText(req.modelInputPrompt) ? req.modelInputPrompt : req.prompt;
    let shortcut: PromptTexts["shortcut"] = null;
    if (!p.goal && !hasText(req.modelInputPrompt)) {
      const expanded = await findShortcutUse(p.db, p.botId, req.prompt).catch(() => null);
      if (expanded) {
        modelInput = expanded.text;
        shortcut = { name: expanded.name, args: expanded.args };
      }
    }
    if (hasText(req.modelContext)) modelInput = `${modelInput}\n\n${req.modelContext}`;
    return { displayText, modelInput, shortcut };
  }

  // The conversation's provider and model, else the agent's; none, or images for a model that
  // cannot read them, end the prompt with a reply saying so.
  private async chooseModel(
    p: BotPrompt,
    conv: AgentConversation,
  ): Promise<{ providerConfig: ProviderConfig; model: string } | null> {
    const { bot, origin } = p;
    const providerId = conv.provider_id || bot.provider_id || "";
    const model = conv.model || bot.model || "";
    const providerConfig = p.providers.find((x) => x.id === providerId) ?? null;
    if (!providerConfig || !model) {
      if (origin === "local")
        this.deps.showCommandReply?.(conv.id, { title: "Choose a model", content: NO_MODEL_TEXT });
      await this.answerWithoutTurn(p, conv.id, NO_MODEL_TEXT);
      p.emit("turn.error", { message: NO_MODEL_TEXT });
      return null;
    }
    const attachments = p.req.attachments ?? [];
    const hasImage = attachments.some(
      (a) => a?.type === "image" || (typeof a?.mimeType === "string" && a.mimeType.startsWith("image/")),
    );
    if (hasImage && modelImageCapability(model, providerConfig) === "unsupported") {
      await this.answerWithoutTurn(p, conv.id, IMAGE_REFUSAL);
      p.emit("turn.error", { message: IMAGE_REFUSAL });
      return null;
    }
    return { providerConfig, model };
  }

  // New ids, the stored and model texts (a channel sender's name in front), the data-protection
  // switches, the abort, typing and the open chat's live view.
  private newTurn(
    p: BotPrompt,
    conv: AgentConversation,
    chosen: { providerConfig: ProviderConfig; model: string },
    texts: PromptTexts,
  ): AgentTurn {
    const { bot, origin, remote } = p;
    const userMessageId = newId();
    const assistantMessageId = newId();
    const prefix = origin === "channel" ? `[${p.req.senderName}]: ` : "";
    const persisted = `${prefix}${texts.displayText}`;
    const controller = origin === "channel" ? null : new AbortController();
    const signal = controller?.signal ?? new AbortController().signal;
    if (remote && controller) this.remoteTurns.set(remote.requestId, controller);
    const typing = this.typing(p.channelId, p.chatId);
    // The open chat shows the turn as it runs; stopping it there stops a local or remote turn.
    let live: ExternalTurnView | null = null;
    try {
      live =
        this.deps.liveView?.(conv.id, {
          userMessageId,
          assistantMessageId,
          userContent: persisted,
          model: chosen.model,
          providerName: chosen.providerConfig.name,
          providerType: chosen.providerConfig.type,
          stop: controller ? () => controller.abort() : undefined,
        }) ?? null;
    } catch {
      live = null;
    }
    return {
      p,
      conv,
      ...chosen,
      texts,
      attachments: p.req.attachments ?? [],
      userMessageId,
      assistantMessageId,
      persisted,
      modelText: `${prefix}${texts.modelInput}`,
      content: persisted,
      userMetadata: null,
      dpOn:
        conv.data_protection_enabled === 1 ||
        (conv.data_protection_enabled === null && bot.data_protection_enabled === true),
      dpTools:
        conv.data_protection_tool_outputs_enabled === 1 ||
        (conv.data_protection_tool_outputs_enabled === null && bot.data_protection_tool_outputs_enabled === true),
      signal,
      typing,
      live,
      began: false,
      dpInProgress: false,
      received: false,
      calls: [],
      sawText: false,
      workspacePath: conv.workspace_path ?? bot.workspace_path ?? null,
      sessionId: conv.session_id ?? conv.id,
    };
  }

  private recordShortcut(t: AgentTurn, failed: boolean): Promise<void> {
    const shortcut = t.texts.shortcut;
    return shortcut
      ? recordShortcutUse(t.p.db, t.conv.id, {
          shortcutName: shortcut.name,
          args: shortcut.args,
          failed,
          id: newId(),
          at: new Date(this.clock.now()),
        }).catch(() => {})
      : Promise.resolve();
  }

  // The turn: the queue turn, the prompt check, the conversation turn, the reply and completion;
  // a stop or a failure ends it with what it had, and the queue turn, typing and live view end.
  private async runAgentTurn(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    const { transport } = this.deps;
    try {
      try {
        await transport.invoke("turn_queue_begin", { conversationId: conv.id, turnId: t.userMessageId });
        t.began = true;
      } catch (err) {
        const text = errorText(err);
        if (!(err instanceof TypeError && text.includes("invoke")))
          this.log("WARN", "[bot-processor] prompt queue state unavailable for this turn", { error: text });
      }
      t.typing.start();
      p.emit("turn.status", { status: "running", conversationId: conv.id });
      p.emit("turn.user_message", {
        userMessageId: t.userMessageId,
        ...(t.attachments.length
          ? { attachments: t.attachments.map((a) => ({ name: a.name ?? null, type: a.type ?? null })) }
          : {}),
      });
      if (t.dpOn && !(await this.checkPrompt(t))) return;
      const result = await this.conversationTurn(t);
      t.received = true;
      await this.deliverReply(t, result);
    } catch (err) {
      if (err instanceof TurnAborted) {
        await this.turnStopped(t);
        return;
      }
      const message = errorText(err);
      for (const c of t.calls)
        if (c.status === "pending" || c.status === "executing")
          Object.assign(c, { status: "failed", result: `${TOOL_STOPPED} ${message}`, isError: true });
      t.live?.end({ error: message });
      p.emit("turn.error", { message });
      await this.recordShortcut(t, true);
      throw err;
    } finally {
      await this.endAgentTurn(t);
    }
  }

  // The prompt's personal-data check; false when it could not check and the turn ended with a
  // reply saying that nothing was sent.
  private async checkPrompt(t: AgentTurn): Promise<boolean> {
    const { p, conv, userMessageId, assistantMessageId, signal } = t;
    const { transport } = this.deps;
    t.dpInProgress = true;
    try {
      const prepared = await preparePromptWithDataProtection(
        { transport, db: p.db, ...this.deps.dataProtection },
        {
          sourceText: t.modelText,
          persistedUserContent: t.persisted,
          modelInputContent: t.modelText,
          previewMinMs: p.origin === "local" ? 720 : 0,
          signal,
        },
      );
      t.dpInProgress = false;
      t.content = prepared.content;
      t.persisted = prepared.persistedUserContent;
      t.modelText = prepared.modelInputContent;
      t.userMetadata = prepared.userMetadata;
      t.live?.setUserContent(t.persisted);
      // The protected text travels only when the listed redactions cannot rebuild it.
      const summary = dataProtectionSummary(JSON.stringify(t.userMetadata), true) ?? {
        state: "checked",
        spanCount: 0,
        categories: [],
      };
      const listed = Array.isArray(summary.redactions) ? summary.redactions.length : 0;
      p.emit("turn.user_message", {
        userMessageId,
        ...(listed < Number(summary.spanCount) ? { content: t.persisted } : {}),
        dataProtection: summary,
      });
      return true;
    } catch (err) {
      // A stop during the check leaves the check marked as running: the stopped turn stores that
      // nothing was sent.
      if (signal.aborted || isAbort(err)) throw new TurnAborted();
      t.dpInProgress = false;
      const why = errorText(err);
      const explanation = why === NOT_SET_UP ? DP_NOT_SET_UP_TEXT : dpFailedText(why === "" ? "" : why);
      await insertMessage(p.db, {
        id: userMessageId,
        conversationId: conv.id,
        role: "user",
        content: DP_STORED_FAILED,
      });
      t.received = true;
      p.emit("turn.user_message", {
        userMessageId,
        content: DP_STORED_FAILED,
        dataProtection: { state: "unavailable" },
      });
      t.live?.setUserContent(DP_STORED_FAILED);
      t.live?.end({ content: explanation });
      await insertMessage(p.db, {
        id: assistantMessageId,
        conversationId: conv.id,
        role: "assistant",
        content: explanation,
      });
      await this.answerWithoutTurn(p, conv.id, explanation, assistantMessageId);
      p.emit("turn.complete", { conversationId: conv.id, userMessageId, assistantMessageId, content: explanation });
      p.emit("conversation.changed", { conversationId: conv.id, botId: p.botId });
      await this.reloadConversations();
      return false;
    }
  }

  // The conversation turn with the agent's switches, read once here: shell, web and search,
  // search lens, computer use (when the window allows it) and tool-output protection.
  private async conversationTurn(t: AgentTurn): Promise<SessionTurnResult> {
    const { p, conv, userMessageId, signal } = t;
    const { bot, botId, req, db } = p;
    const { transport } = this.deps;
    const computerUse =
      bot.computer_use_enabled === true && ((await this.deps.computerUseAllowed?.().catch(() => false)) ?? false);
    const sources = (this.deps.permissionSources ?? ((d) => sqlPermissionSources(d, transport)))(db);
    const directoryAccess = conversationDirectoryAccess(conv);
    try {
      return await this.deps.runTurn({
        content: t.content,
        persistedUserContent: t.persisted,
        modelInputContent: t.modelText,
        userMetadata: t.userMetadata,
        conversationId: conv.id,
        providerConfig: t.providerConfig,
        model: t.model,
        workspacePath: t.workspacePath,
        directoryAccess,
        containerBotId: bot.runtime_id === "container" ? botId : null,
        requesterId: req.sender,
        allowShellAccess: bot.shell_access_enabled === true,
        allowWebAccess: bot.web_access_enabled === true,
        allowWebSearch: bot.web_access_enabled === true,
        searchLensEnabled: conv.search_lens_enabled !== 0,
        computerUseEnabled: computerUse,
        customInstructions: bot.custom_instructions ?? null,
        workingStyle: conv.working_style ?? bot.working_style ?? null,
        dataProtectionToolOutputsEnabled: t.dpTools,
        attachments: t.attachments,
        userMessageId,
        assistantMessageId: t.assistantMessageId,
        signal,
        drainSteering: t.began
          ? async () => {
              const got = await transport
                .invoke("turn_queue_drain_steers", { conversationId: conv.id, turnId: userMessageId })
                .catch(() => []);
              return got.map((i) => i.content);
            }
          : undefined,
        onEvent: (e) => this.turnEvent(t, e),
        requestPermission: (toolCall, hint) => this.agentPermission(t, sources, directoryAccess, toolCall, hint),
        requestClarification: (request) => this.agentClarification(t, request),
      });
    } catch (err) {
      if (signal.aborted || isAbort(err)) throw new TurnAborted();
      throw err;
    }
  }

  // The turn's events: to the open chat, and as progress (text, reasoning, tools, tasks, errors).
  private turnEvent(t: AgentTurn, e: TurnEvent): void {
    const { p, calls } = t;
    try {
      t.live?.event(e);
    } catch {
      /* the screen follows along on a best-effort basis */
    }
    switch (e.type) {
      case "reasoning_delta":
        t.received = true;
        p.emit("turn.reasoning_delta", { delta: e.delta });
        break;
      case "text_delta":
        t.received = true;
        t.sawText = true;
        p.emit("turn.text_delta", { delta: e.delta });
        break;
      case "tool_call_start":
        t.received = true;
        if (!calls.some((c) => c.id === e.toolCall.id)) calls.push({ ...e.toolCall, status: "pending" });
        if (!t.sawText && calls.length === 1)
          p.emit("turn.status", { status: "running", conversationId: t.conv.id, activity: "tool_calls" });
        break;
      case "tool_call_input": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c) c.input = e.input;
        break;
      }
      case "tool_executing": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c) c.status = "executing";
        break;
      }
      case "tool_result": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c) {
          Object.assign(c, {
            status: e.isError ? "failed" : "completed",
            result: e.result,
            isError: e.isError,
            metadata: e.metadata ?? c.metadata,
          });
          if (webSourcesOf(c.metadata).length)
            p.emit("turn.tool", { toolCall: toolCallSummary(c, { withResult: false, withInput: false }) });
        }
        break;
      }
      case "tasks_updated": {
        const tasks = (e.tasks as Array<Record<string, unknown>>)
          .filter((x) => x && x.status !== "completed")
          .map((x) => ({
            id: x.id ?? null,
            title: x.title ?? x.content ?? "",
            status: x.status ?? "pending",
            detail: x.detail ?? null,
          }));
        p.emit("turn.tasks", { tasks });
        break;
      }
      case "error":
        p.emit("turn.error", { message: e.message });
        break;
      default:
        break;
    }
  }

  // A tool call's permission: the policy decides; "ask" waits for an approval in the chat the
  // prompt came from (or on the desktop), the session's task marked as waiting meanwhile.
  private async agentPermission(
    t: AgentTurn,
    sources: PermissionSources,
    directoryAccess: DirectoryAccessEntry[],
    toolCall: Parameters<RequestPermission>[0],
    hint: Parameters<RequestPermission>[1],
  ): Promise<Awaited<ReturnType<RequestPermission>>> {
    const { p, conv, sessionId } = t;
    const { bot, botId, req } = p;
    // A path outside the agent's folders fails in the tool whatever is approved: refused before
    // any approval reaches the chat or the desktop.
    const outside = outsideRootsRefusal(toolCall, {
      workspacePath: t.workspacePath,
      directoryAccess,
      container: bot.runtime_id === "container",
    });
    if (outside) return { decision: "deny", denyMessage: outside };
    const outcome = await evaluateToolPermission(
      {
        toolCall,
        context: {
          owner: { type: "bot", id: botId, label: "this agent" },
          permissionRuleOwner: { type: "conversation", id: conv.id, label: "this chat" },
          sessionId,
          requesterId: req.sender,
          workspacePath: t.workspacePath,
          directoryAccess,
          runtimeId: bot.runtime_id ?? "host",
          approvalMode: bot.approval_mode ?? "balanced",
          allowShellAccess: bot.shell_access_enabled === true,
          allowWebAccess: bot.web_access_enabled === true,
          preapproved: hint.preapproved,
        },
      },
      sources,
    );
    if (outcome.decision === "allow") return "allow";
    if (outcome.decision === "deny") return { decision: "deny", denyMessage: outcome.denyMessage };
    const session = (await this.deps.sessionTasks?.(conv.id).catch(() => null)) ?? null;
    const setTasks = (next: SessionTask[] | null) => {
      if (!session || !next) return;
      session.tasks = next;
      this.turnEvent(t, { type: "tasks_updated", tasks: next });
    };
    setTasks(markWaitingOnApproval(session?.tasks ?? [], outcome.descriptor.title));
    t.typing.pause();
    let requestId = "";
    const decision = await new Promise<ApprovalDecision>((resolve) => {
      requestId = this.publishApproval(t, toolCall, outcome.descriptor, resolve);
    });
    await this.deps.transport.invoke("mcp_remove_pending_approval", { requestId }).catch(() => {});
    t.live?.clearPermission();
    setTasks(settleApprovalTask(session?.tasks ?? [], decision));
    t.typing.start();
    return decision === "deny" ? "deny" : "allow";
  }

  // The approval request: registered (with its time-out), published, shown in the open chat and
  // sent to the prompt's chat; the user's decision resolves it. Its id.
  private publishApproval(
    t: AgentTurn,
    toolCall: Parameters<RequestPermission>[0],
    d: PermissionDescriptor,
    resolve: (d: ApprovalDecision) => void,
  ): string {
    const { p, conv, sessionId } = t;
    const { botId, req, channelId, chatId, origin, binding } = p;
    const { transport } = this.deps;
    const request = this.approvals.create({
      sessionId,
      botId,
      conversationId: conv.id,
      senderId: req.sender,
      senderName: req.senderName,
      channelId,
      chatId,
      toolCall: { id: toolCall.id, name: toolCall.name, input: toolCall.input },
      descriptor: d,
      resolveDecision: resolve,
      timeoutMs: this.deps.approvalTimeoutMs,
      onExpired: () => {
        void transport.invoke("mcp_remove_pending_approval", { requestId: request.id }).catch(() => {});
        if (channelId && chatId) {
          void queueChannelText(transport, {
            botId,
            channelId,
            chatId,
            text: APPROVAL_TEXT.timedOut,
            contextConversationId: conv.id,
          }).catch((err) =>
            this.log("WARN", "[bot-processor] failed to send the approval time-out", { error: errorText(err) }),
          );
        }
      },
    });
    void transport
      .invoke("mcp_upsert_pending_approval", {
        request: {
          id: request.id,
          source: "bot",
          sessionId,
          botId,
          senderId: req.sender,
          senderName: req.senderName,
          channelId,
          chatId,
          code: request.code,
          toolName: toolCall.name,
          title: d.title,
          description: d.description,
          detail: d.detail || null,
          allowLabel: d.allowLabel,
          rememberLabel: d.rememberLabel,
          denyLabel: d.denyLabel,
          createdAt: request.createdAt,
          expiresAt: request.expiresAt,
        },
      })
      .catch(() => {});
    p.emit("turn.status", { status: "awaiting_permission", conversationId: conv.id });
    t.live?.askPermission(
      {
        requestId: request.id,
        sessionId,
        toolCall: { ...toolCall, status: "pending" },
        title: d.title,
        detail: d.detail || "",
        descriptor: d,
      },
      (choice) =>
        void resolvePendingApproval(request.id, choice as ApprovalDecision, {
          db: this.deps.db,
          registry: this.approvals,
        }).catch((err) =>
          this.log("WARN", "[bot-processor] failed to resolve pending approval", { error: errorText(err) }),
        ),
    );
    p.emit(
      "permission.request",
      {
        requestId: request.id,
        descriptor: { title: d.title, description: d.description, detail: d.detail || null, ruleKey: d.ruleKey },
        toolCall: toolCallSummary({ ...toolCall, status: "pending" }),
      },
      request.id,
    );
    if (channelId && chatId) {
      void sendApprovalToChat(
        transport,
        this.approvals,
        request,
        {
          platform: origin === "channel" ? (binding?.platform ?? null) : null,
          triggerWord: origin === "channel" ? (binding?.trigger_word ?? null) : null,
        },
        (message, context) => this.log("WARN", message, context),
      );
    }
    return request.id;
  }

  // Questions to the user: registered, shown in the open chat and announced; the answer (or a
  // dismissal) is recorded in the session.
  private async agentClarification(
    t: AgentTurn,
    request: Parameters<RequestClarification>[0],
  ): Promise<Awaited<ReturnType<RequestClarification>>> {
    const { p, conv, sessionId, signal } = t;
    const registry = this.deps.clarifications ?? clarificationRegistry;
    // Registered first: the open chat shows the questions already and may answer at once.
    const waiting = registry.wait(request, signal);
    waiting.catch(() => {}); // settled before it is awaited below: still handled there
    // Answered or dismissed from the open chat; stopping there dismisses the questions.
    t.live?.askClarification(request, {
      resolve: (r) => registry.resolve(request.id, r),
      reject: (e) => registry.reject(request.id, isAbort(e) ? undefined : e),
    });
    t.typing.pause();
    await this.recordClarification(p.db, sessionId, { ...request });
    p.emit("turn.status", { status: "awaiting_clarification", conversationId: conv.id, activity: "questions" });
    p.emit("clarification.request", { request: { ...request, description: request.description ?? null } });
    try {
      const response = await waiting;
      await this.recordClarification(p.db, sessionId, {
        ...request,
        status: "submitted",
        submittedAt: new Date(this.clock.now()).toISOString(),
        answers: response.answers,
        finalComment: response.finalComment ?? null,
      });
      t.typing.start();
      p.emit("turn.status", { status: "running", conversationId: conv.id });
      return response;
    } catch (err) {
      await this.recordClarification(p.db, sessionId, { ...request, status: "cancelled" });
      if (!signal.aborted) {
        t.typing.start();
        p.emit("turn.status", { status: "running", conversationId: conv.id });
      }
      throw err;
    }
  }

  // The reply: the goal's continuation, the shortcut's use, the reply into the channel (or the
  // processing ends), and the completion with the turn's merged web sources.
  private async deliverReply(t: AgentTurn, result: SessionTurnResult): Promise<void> {
    const { p, conv, userMessageId, assistantMessageId } = t;
    const { botId, req, channelId, chatId } = p;
    const reply = result.assistantContent;
    t.live?.end({ content: reply });
    if (this.deps.goals) {
      const queued = await this.deps.goals
        .afterTurn({
          agentId: botId,
          sessionId: result.sessionId,
          conversationId: conv.id,
          reply,
          sender: req.sender,
          senderName: req.senderName,
          channelId,
          chatId,
          providerConfig: t.providerConfig,
          model: t.model,
          signal: t.signal,
        })
        .catch((err) => this.log("WARN", "[bot-processor] goal continuation failed", { error: errorText(err) }));
      // A continuation queued by a local turn is drained here; a running drain picks it up itself.
      if (queued === true && !this.queue.isProcessing(botId)) void this.drainQueue(botId);
    }
    await this.recordShortcut(t, false);
    await this.answerWithoutTurn(p, conv.id, reply, assistantMessageId);
    let merged: WebSourceGroup[] = [];
    for (const c of result.toolCalls) merged = mergeWebSources(merged, webSourcesOf(c.metadata));
    p.emit("turn.complete", {
      conversationId: conv.id,
      userMessageId,
      assistantMessageId,
      content: reply,
      ...(merged.length ? { sources: merged } : {}),
    });
    p.emit("conversation.changed", { conversationId: conv.id, botId });
    await this.reloadConversations();
  }

  // A stopped turn: unfinished tool calls fail, a prompt check in progress says nothing was sent.
  private async turnStopped(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    for (const c of t.calls)
      if (c.status === "pending" || c.status === "executing")
        Object.assign(c, { status: "failed", result: TOOL_STOPPED, isError: true });
    if (t.dpInProgress) {
      await insertMessage(p.db, {
        id: t.userMessageId,
        conversationId: conv.id,
        role: "user",
        content: DP_STORED_STOPPED,
      }).catch(() => {});
      t.live?.setUserContent(DP_STORED_STOPPED);
    }
    t.live?.end({ cancelled: true });
    p.emit("turn.error", { message: "Cancelled.", cancelled: true });
    await this.deps.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // Always: the remote stop handle, typing, the queue turn and the live view end.
  private async endAgentTurn(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    if (p.remote) this.remoteTurns.delete(p.remote.requestId);
    t.typing.stop();
    if (t.began) {
      await this.deps.transport
        .invoke("turn_queue_finish", { conversationId: conv.id, turnId: t.userMessageId })
        .catch((err) =>
          this.log("WARN", "[bot-processor] failed to finish prompt queue turn", { error: errorText(err) }),
        );
    }
    t.live?.end({});
    if ((p.origin !== "channel" && t.received) || t.live) {
      await Promise.resolve(this.deps.onConversationsChanged?.()).catch(() => {});
    }
  }

  // Saves the reply as the conversation's answer when it is not saved yet and queues it for the
  // chat; with nothing queued the agent's processing is settled here, otherwise by the outbox.
  private async queueChannelReply(
    db: SqlRunner,
    a: {
      botId: string;
      channelId: string;
      chatId: string;
      conversationId: string;
      assistantMessageId?: string;
      text: string;
      receiptId?: string | null;
    },
  ): Promise<void> {
    let queued = false;
    const text = a.text.trim();
    if (a.channelId.trim() && a.chatId.trim() && text) {
      try {
        let messageId = a.assistantMessageId;
        if (!messageId) {
          messageId = newId();
          await insertMessage(db, {
            id: messageId,
            conversationId: a.conversationId,
            role: "assistant",
            content: a.text,
          });
        }
        queued =
          (await queueSavedMessage(this.deps.transport, {
            botId: a.botId,
            channelId: a.channelId,
            chatId: a.chatId,
            messageId,
            contextConversationId: a.conversationId,
            receiptId: a.receiptId,
          })) !== null;
        if (queued) {
          try {
            this.deps.onChatReply?.({ botId: a.botId, channelId: a.channelId, chatId: a.chatId, text });
          } catch {
            /* the activity list follows along on a best-effort basis */
          }
        }
      } catch (err) {
        this.log("ERROR", "[bot-processor] failed to queue channel response:", { error: errorText(err) });
        await this.deps.transport.invoke("set_bot_error", { botId: a.botId, error: errorText(err) }).catch(() => {});
      }
    }
    if (!queued) await this.deps.transport.invoke("complete_bot_processing", { botId: a.botId }).catch(() => {});
  }

  // The session keeps the questions of its turns with their answers (the last 20).
  private async recordClarification(db: SqlRunner, sessionId: string, record: Record<string, unknown>): Promise<void> {
    try {
      const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
        sessionId,
      ]);
      if (!rows.length) return;
      const state = parseJson<Record<string, unknown>>(rows[0].state_json, {});
      const list = (
        Array.isArray(state.clarifications) ? (state.clarifications as Array<Record<string, unknown>>) : []
      ).filter((c) => c?.id !== record.id);
      state.clarifications = [...list.slice(-19), record];
      await db.execute("UPDATE sessions SET state_json = $2 WHERE id = $1", [sessionId, JSON.stringify(state)]);
    } catch (err) {
      this.log("WARN", "[bot-processor] failed to record the questions in the session", { error: errorText(err) });
    }
  }

  private async reloadConversations(): Promise<void> {
    await Promise.resolve(this.deps.onConversationsChanged?.()).catch(() => {});
  }

  // The chat's typing indicator: at once, then every eight seconds while the turn runs.
  private typing(channelId: string, chatId: string) {
    const active = !!channelId && !!chatId;
    let timer: unknown = null;
    let stopped = false;
    const send = () => void this.deps.transport.invoke("send_channel_typing", { channelId, chatId }).catch(() => {});
    const schedule = () => {
      timer = this.clock.setTimeout(() => {
        if (stopped || timer === null) return;
        send();
        schedule();
      }, this.deps.typingIntervalMs ?? TYPING_INTERVAL_MS);
    };
    const pause = () => {
      if (timer !== null) this.clock.clearTimeout(timer);
      timer = null;
    };
    return {
      start: () => {
        if (!active || stopped || timer !== null) return;
        send();
        schedule();
      },
      pause,
      stop: () => {
        stopped = true;
        pause();
      },
    };
  }
}

// ---- the window's processor ----

const mounted = signal<BotProcessor | null>(null);
const noBusy: ReadonlySet<string> = new Set();
// The agents running a prompt right now (the sidebar shows them as running).
export const busyAgents: ReadonlySignal<ReadonlySet<string>> = computed(
  () => mounted.value?.busyAgents.value ?? noBusy,
);

export function submitBotPrompt(rec: BotSubmission): Promise<boolean> {
  return mounted.value ? mounted.value.submitBotPrompt(rec) : Promise.resolve(false);
}

export function processBotPrompt(req: BotProcessingRequest): Promise<void> {
  if (!mounted.value) return Promise.reject(new Error("Agents are not running yet."));
  return mounted.value.processBotPrompt(req);
}

export function cancelRemoteBotTurn(requestId: string): boolean {
  return mounted.value?.cancelRemoteBotTurn(requestId) ?? false;
}

export async function startBotProcessor(deps: BotProcessorDeps): Promise<{ processor: BotProcessor; stop: Unlisten }> {
  const processor = new BotProcessor(deps);
  const stop = await processor.start();
  mounted.value = processor;
  return {
    processor,
    stop: () => {
      stop();
      if (mounted.value === processor) mounted.value = null;
    },
  };
}
