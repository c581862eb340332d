// The per-conversation assistant store the chat window drives: it shows a turn live, keeps a
// crash-safe draft of the growing answer, answers permission and clarification requests, lets the
// user stop the turn, and queues prompts sent while a turn runs.
//
// turns/: `AssistantStore` with the live view, drafts and queue drain; `views` holds the open
// conversation's state and another's only while it is busy, carries an error or queued prompts, or
// an update forces it; `session-turn.ts`; `step-loop.ts`; `queue.ts`; `conversation-db.ts`;
// `tools.ts`, the one tool seam `toolRegistry`.
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db";
import { SEND_FAILED_TEXT, SEND_STOPPED_TEXT, type DataProtectionMetadata } from "../data-protection";
import { completeTurnSwitches, type TurnSwitches } from "./switches";
import { type Env, type TimerId, errorText, subscribe } from "../platform";
import {
  deleteDraft,
  draftFromAnswer,
  getConversation,
  isValidDraft,
  listDrafts,
  listMessages,
  parseJson,
  upsertDraft,
  type DraftPayload,
  type MessageRow,
} from "./conversation-db";
import type { ClarificationRequest, ClarificationResponse, PermissionAnswer, TurnEvent } from "./events";
import type { PermissionDescriptor, PermissionChoice } from "../permissions";
import { newId } from "./ids";
import { abortError, isAbort, type ProviderConfig } from "./model-types";
import { goalFromState, markerMatchesGoal } from "./goals";
import { QueueClient, QueueDrainer, QUEUE_UPDATE_EVENT, type QueueItem, type QueueSnapshot } from "./queue";
import {
  runChatSessionTurn,
  type MemoryContextInfo,
  type RoutedBy,
  type SessionTurnDeps,
  type SessionTurnInput,
  type SessionTurnResult,
} from "./session-turn";
import {
  displayAttachment,
  displayAttachmentFromRow,
  listConversationAttachments,
  normalizeTurnAttachments,
  type DisplayAttachment,
  type TurnAttachment,
} from "./attachments";
import {
  addToolCall,
  appendText,
  cloneAnswer,
  cutForChat,
  emptyAnswer,
  failUnfinished,
  retractText,
  timelineFromTranscript,
  updateToolCall,
  type AnswerState,
  type TimelineEntry,
  type ToolCallRecord,
} from "./timeline";

export type AssistantState =
  "idle" | "streaming" | "waiting_for_model" | "executing_tool" | "awaiting_permission" | "awaiting_clarification";

export interface DisplayMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning?: string;
  toolCalls?: ToolCallRecord[];
  timeline?: TimelineEntry[];
  createdAt: string;
  model?: string | null;
  providerName?: string | null;
  providerType?: string | null;
  durationMs?: number;
  cancelled?: boolean;
  // The partial answer of a turn the application did not finish (shown from its draft).
  recovered?: boolean;
  // The mounted memory packs the answer's prompt carried, and the model router's choice.
  memoryContext?: MemoryContextInfo;
  routedBy?: RoutedBy | null;
  // The files sent with a user message.
  attachments?: DisplayAttachment[];
  // A user message's personal-data check: "checking" while the preview runs, then what it found.
  dataProtection?: { state: DataProtectionDisplayState; meta?: DataProtectionMetadata };
}

export type DataProtectionDisplayState = "checking" | "protected" | "unchanged" | "failed";

// What the chat shows for a stored (or just prepared) user message's protection metadata.
export function protectionDisplay(meta: unknown): DisplayMessage["dataProtection"] {
  const m = meta as DataProtectionMetadata | undefined;
  if (!m || typeof m !== "object" || m.applied !== true) return undefined;
  return {
    state: m.changed ? "protected" : "unchanged",
    meta: { ...m, displayParts: Array.isArray(m.displayParts) ? m.displayParts : [] },
  };
}

// `descriptor` is set when the permission policy asks: the full card with every choice is shown.
export interface PendingPermission {
  requestId: string;
  sessionId: string;
  toolCall: ToolCallRecord;
  title: string;
  detail: string;
  descriptor?: PermissionDescriptor;
}

// The choices of the permission card, and the decision names the store accepts for them.
const CHOICE_OF_DECISION: Record<string, PermissionChoice> = {
  allow: "allow_once",
  allow_once: "allow_once",
  allow_session: "allow_session",
  always_allow: "always_allow",
  always_allow_prefix: "always_allow_prefix",
  bypass_all: "bypass_all",
  deny: "deny",
};

// The policy's answer for one conversation: it decides, and asks through `ask` only for "ask".
export type PermissionRequesterFor = (
  conversationId: string,
  ask: (
    descriptor: PermissionDescriptor,
    call: { id: string; name: string; input: Record<string, unknown> },
  ) => Promise<PermissionChoice>,
) => (call: ToolCallRecord, hint: { preapproved: boolean }) => Promise<PermissionAnswer>;
export interface PendingClarification {
  request: ClarificationRequest;
}

export interface ConversationView {
  messages: DisplayMessage[];
  assistantState: AssistantState;
  pendingPermission: PendingPermission | null;
  pendingClarification: PendingClarification | null;
  error: string | null;
  queue: QueueSnapshot | null;
  // Tokens of the last model request (the context the model read).
  usage: { inputTokens: number; outputTokens: number } | null;
  // The prompt budget of the model the last turn used.
  promptBudgetTokens: number | null;
}

export interface SendPromptOptions {
  content: string;
  conversationId: string;
  model: string;
  provider: ProviderConfig | null;
  workspacePath?: string | null;
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata?: Record<string, unknown> | null;
  activate?: boolean;
  // The turn's switches as the send read them; the missing ones are completed by the turn
  // (tool-output protection and the search lens from their settings, computer use off).
  switches?: Partial<TurnSwitches>;
  // "checking": the prompt's personal-data preview runs in `prepareUserMessage`; the message shows
  // that until the preview is done.
  dataProtectionDisplayState?: "checking";
  // Runs inside the turn once the user's message shows: may rewrite what is stored and sent, or
  // end the send before any model request (null).
  // `shown` names the user message and the answer placeholder the chat shows meanwhile.
  prepareUserMessage?: (
    signal: AbortSignal,
    shown: { userMessageId: string; assistantMessageId: string },
  ) => Promise<PreparedUserMessage | null>;
  // Called once the turn took the prompt (its message shows).
  onAccepted?: () => void;
  activeKnowledgeSources?: SessionTurnInput["activeKnowledgeSources"];
  // Prepared attachment records (stored with the user message and shown to the model).
  attachments?: TurnAttachment[] | unknown[];
  initialLoadedToolNames?: string[];
  routedBy?: RoutedBy | null;
  skills?: SessionTurnInput["skills"];
  memoryOwners?: SessionTurnInput["memoryOwners"];
  // Further access switches of this turn; web access is always on for a chat turn.
  allowShellAccess?: boolean;
  allowFileEdits?: boolean;
  allowWebSearch?: boolean;
  allowSubagents?: boolean;
  onTurnComplete?: (result: SessionTurnResult) => void;
  onTurnFailed?: (info: { conversationId: string; error: string; aborted: boolean }) => void;
}

export interface PreparedUserMessage {
  content: string;
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata?: Record<string, unknown> | null;
  // Ends the turn before any model request with this reply as the assistant's text.
  cancelledReply?: { title: string; content: string };
}

// The assistant text of a reply that ends a turn early: the title in bold, a blank line, the content.
export function cancelledReplyText(r: { title: string; content: string }): string {
  const title = r.title.trim() ? `**${r.title.trim()}**` : "";
  return [title, r.content.trim()].filter(Boolean).join("\n\n");
}

export interface ExternalTurnInit {
  userMessageId: string;
  assistantMessageId: string;
  userContent: string;
  model?: string | null;
  providerName?: string | null;
  providerType?: string | null;
  // The chat's stop control; without it stopping only clears the view's requests.
  stop?: () => void;
}

// Decisions an external turn receives: "allow", "deny", "allow_session", "always_allow", "bypass_all".
export interface ExternalTurnView {
  event(e: TurnEvent): void;
  setUserContent(text: string): void;
  askPermission(request: PendingPermission, answer: (decision: string) => void): void;
  clearPermission(): void;
  askClarification(
    request: ClarificationRequest,
    handlers: { resolve(r: ClarificationResponse): void; reject(e: unknown): void },
  ): void;
  end(outcome: { content?: string; error?: string | null; cancelled?: boolean }): void;
}

const DECISION_OF_CHOICE: Record<string, string> = {
  allow_once: "allow",
  allow_session: "allow_session",
  always_allow: "always_allow",
  always_allow_prefix: "always_allow",
  bypass_all: "bypass_all",
  deny: "deny",
};

export const STORE_TIMING = { liveFallbackMs: 250, draftDelayMs: 600 };
export const DEFERRED_METADATA_LIMIT = 200;

function withToolCallMetadata(
  m: DisplayMessage,
  messageId: string,
  toolCallId: string,
  metadata: Record<string, unknown>,
): DisplayMessage {
  if (m.id !== messageId || !m.toolCalls) return m;
  const toolCalls = m.toolCalls.map((c) => (c.id === toolCallId ? { ...c, metadata } : c));
  const timeline = m.timeline?.map((e) =>
    e.type === "tool_call" && e.toolCall.id === toolCallId
      ? { ...e, toolCall: toolCalls.find((c) => c.id === toolCallId)! }
      : e,
  );
  return { ...m, toolCalls, timeline };
}

export const TEXTS = {
  chooseProvider: "Choose a provider before sending a message.",
  openChat: "Open a chat before queueing a prompt.",
};

const emptyView = (): ConversationView => ({
  messages: [],
  assistantState: "idle",
  pendingPermission: null,
  pendingClarification: null,
  error: null,
  queue: null,
  usage: null,
  promptBudgetTokens: null,
});

// Writes the draft of one turn 600 ms after a change (or at once), one write at a time.
export class DraftWriter {
  private timer: TimerId | null = null;
  private chain: Promise<void> = Promise.resolve();
  private stopped = false;

  constructor(
    private readonly env: Env,
    private readonly payload: () => DraftPayload,
    private readonly write: (p: DraftPayload) => Promise<void>,
    private readonly onError: (err: unknown) => void,
    private readonly delayMs = STORE_TIMING.draftDelayMs,
  ) {}

  // A write already scheduled is kept, not pushed back: an answer that streams without a pause
  // is still saved every 600 ms.
  schedule(): void {
    if (this.stopped || this.timer !== null) return;
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  flush(): Promise<void> {
    if (this.timer !== null) {
      this.env.clearTimeout(this.timer);
      this.timer = null;
    }
    const p = this.payload();
    if (!p.content && !p.reasoning && p.toolCalls.length === 0) return this.chain;
    const snapshot = JSON.parse(JSON.stringify(p)) as DraftPayload;
    this.chain = this.chain.then(() => this.write(snapshot)).catch(this.onError);
    return this.chain;
  }

  // No more writes; resolves once the last one is done.
  stop(): Promise<void> {
    this.stopped = true;
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
    return this.chain;
  }
}

// One chat turn of the store while it runs: its ids, abort, answer, switches, draft and queue state.
interface ChatTurnRun {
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

interface RunningTurn {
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

export class AssistantStore {
  readonly views = signal<Record<string, ConversationView>>({});
  readonly current = signal<string | null>(null);
  // The live copy of every answer being written, keyed by assistant message id.
  readonly live = signal<Record<string, AnswerState>>({});
  readonly queue: QueueClient;
  readonly drainer: QueueDrainer;
  private turns = new Map<string, RunningTurn>();
  private loadVersion = 0;
  private liveTimer: TimerId | null = null;
  private liveFrame: TimerId | null = null;
  private pendingLive = new Map<string, AnswerState>();
  private stops: Array<() => void> = [];
  // Background work a test may wait for (drafts, titles).
  readonly background: Promise<unknown>[] = [];

  constructor(readonly deps: AssistantStoreDeps) {
    let shown = this.current.peek();
    this.current.subscribe((id) => {
      const left = shown;
      shown = id;
      this.pruneLeft(left);
    });
    this.queue = new QueueClient(deps.transport);
    this.drainer = new QueueDrainer(this.queue, {
      canSend: () => true,
      isOpen: (id) => this.current.value === id,
      isIdle: (id) => this.view(id).assistantState === "idle",
      send: (id, item, opts) => this.sendQueued(id, item, opts?.background ?? false),
      goalStillActive: (id, item) => this.goalStillActive(id, item),
      onSnapshot: (s) => this.patch(s.conversation_id, { queue: s }),
      onError: (id, m) => this.patch(id, { error: m }),
    });
  }

  // Listens for queue updates and approvals decided elsewhere; loads every persisted queue.
  async start(): Promise<void> {
    this.stops.push(
      subscribe(this.deps.transport, QUEUE_UPDATE_EVENT, ({ payload }) => {
        if (!payload?.conversation_id) return;
        this.patch(payload.conversation_id, { queue: payload });
        if (payload.queued.length) {
          this.drainer.mark(payload.conversation_id);
          void this.drainer.drain(payload.conversation_id);
        }
      }),
    );
    this.stops.push(
      subscribe(this.deps.transport, "mcp-server:resolve-pending-approval", ({ payload }) => {
        if (payload?.requestId && payload.decision) this.resolvePermissionRequest(payload.requestId, payload.decision);
      }),
    );
    try {
      const all = await this.queue.snapshots();
      for (const s of all ?? []) {
        this.patch(s.conversation_id, { queue: s });
        if (s.queued.length) this.drainer.mark(s.conversation_id);
      }
    } catch {
      this.log("WARN", "queue_load_failed", "[app] failed to load persisted prompt queues");
    }
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
  }

  view(id: string): ConversationView {
    return this.views.value[id] ?? emptyView();
  }

  isBusy(id: string): boolean {
    return this.view(id).assistantState !== "idle";
  }

  // The open conversation's state is always kept; another conversation's only while it is busy or
  // carries an error or queued prompts, or when the update forces storing it.
  private patch(
    id: string,
    p: Partial<ConversationView> | ((v: ConversationView) => Partial<ConversationView>),
    force = false,
  ) {
    const v = this.view(id);
    const next = { ...v, ...(typeof p === "function" ? p(v) : p) };
    const all = { ...this.views.value, [id]: next };
    if (!force && id !== this.current.value && !this.keepsState(id, next)) delete all[id];
    this.views.value = all;
  }

  private keepsState(id: string, v: ConversationView): boolean {
    return (
      this.turns.has(id) ||
      this.held.has(id) ||
      v.assistantState !== "idle" ||
      !!v.error ||
      !!v.pendingPermission ||
      !!v.queue?.queued.length
    );
  }

  // A conversation that stops being the open one drops its state unless it has to keep it.
  private keepBackground(p: Promise<unknown>) {
    this.background.push(p);
    const drop = () => {
      const i = this.background.indexOf(p);
      if (i >= 0) void this.background.splice(i, 1);
    };
    p.then(drop, drop);
  }

  private pruneLeft(previous: string | null) {
    if (!previous || previous === this.current.value) return;
    const v = this.views.value[previous];
    if (!v || this.keepsState(previous, v)) return;
    const all = { ...this.views.value };
    delete all[previous];
    this.views.value = all;
  }

  // Changes a conversation's stored state from outside a turn (`force` keeps it even when the
  // conversation is not open and idle).
  updateConversationState(id: string, p: Partial<ConversationView>, opts: { force?: boolean } = {}) {
    this.patch(id, p, opts.force === true);
  }

  private log(level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: unknown) {
    this.deps.log?.(level, event, message, context);
  }

  applyQueueSnapshot(snapshot: QueueSnapshot) {
    this.patch(snapshot.conversation_id, { queue: snapshot });
  }

  setError(id: string, error: string | null) {
    this.patch(id, { error });
  }

  // Takes shown messages that were never stored (a send that stopped for a review) off the chat.
  dropShownMessages(conversationId: string, ids: string[]) {
    if (!ids.length || !this.views.value[conversationId]) return;
    const gone = new Set(ids);
    this.patch(conversationId, (v) => ({ messages: v.messages.filter((m) => !gone.has(m.id)) }));
  }

  // ---- live view ----

  // The live copy goes out at most once a frame (the chat parses and paints the growing answer at
  // most once a frame, and the composer's keys are not kept waiting behind it); a window that paints
  // no frames (hidden) gets it from a timer. Tool events go out at once.
  private publish(answer: AnswerState, now: boolean) {
    this.pendingLive.set(answer.id, answer);
    if (now) return this.flushLive();
    if (this.liveFrame === null)
      this.liveFrame = this.deps.env.requestFrame(() => {
        this.liveFrame = null;
        this.flushLive();
      });
    if (this.liveTimer === null)
      this.liveTimer = this.deps.env.setTimeout(() => {
        this.liveTimer = null;
        this.flushLive();
      }, STORE_TIMING.liveFallbackMs);
  }

  private flushLive() {
    if (this.liveTimer !== null) {
      this.deps.env.clearTimeout(this.liveTimer);
      this.liveTimer = null;
    }
    if (this.liveFrame !== null) {
      this.deps.env.cancelFrame(this.liveFrame);
      this.liveFrame = null;
    }
    if (!this.pendingLive.size) return;
    const next = { ...this.live.value };
    for (const [k, v] of this.pendingLive) next[k] = cloneAnswer(v);
    this.pendingLive.clear();
    this.live.value = next;
  }

  private dropLive(id: string) {
    this.pendingLive.delete(id);
    if (!(id in this.live.value)) return;
    const next = { ...this.live.value };
    delete next[id];
    this.live.value = next;
  }

  // Applies one turn event to the live answer and the conversation's state; answers whether the
  // live copy is published at once (true), throttled (false), or not at all (null).
  private reduceEvent(conversationId: string, answer: AnswerState, e: TurnEvent): boolean | null {
    const setState = (s: AssistantState) => this.patch(conversationId, { assistantState: s });
    switch (e.type) {
      case "awaiting_model":
        setState("waiting_for_model");
        return false;
      case "text_delta":
        appendText(answer, e.delta);
        if (this.view(conversationId).assistantState !== "streaming") setState("streaming");
        return false;
      case "reasoning_delta":
        answer.reasoning += e.delta;
        if (this.view(conversationId).assistantState !== "streaming") setState("streaming");
        return false;
      case "text_retract":
        retractText(answer, e.chars);
        return false;
      case "tool_call_start":
        addToolCall(answer, { ...e.toolCall }, e.beforeToolCallId);
        return true;
      case "tool_call_input":
        updateToolCall(answer, e.toolCallId, { input: e.input });
        return true;
      case "tool_executing":
        updateToolCall(answer, e.toolCallId, { status: "executing" });
        setState("executing_tool");
        return true;
      case "tool_output":
        updateToolCall(answer, e.toolCallId, { result: cutForChat(e.output) });
        return false;
      case "tool_result":
        updateToolCall(answer, e.toolCallId, {
          status: e.isError ? "failed" : "completed",
          result: cutForChat(e.result),
          isError: e.isError,
          metadata: e.metadata,
        });
        setState("streaming");
        return true;
      case "tool_metadata_update":
        updateToolCall(answer, e.toolCallId, { metadata: e.metadata });
        return false;
      case "permission_request":
        setState("awaiting_permission");
        return true;
      case "clarification_request":
        this.patch(conversationId, {
          pendingClarification: { request: e.request },
          assistantState: "awaiting_clarification",
        });
        return true;
      case "clarification_resolved":
        this.patch(conversationId, (v) => ({
          pendingClarification: v.pendingClarification?.request.id === e.requestId ? null : v.pendingClarification,
          assistantState: "streaming",
        }));
        return true;
      case "usage":
        if (e.inputTokens > 0)
          this.patch(conversationId, { usage: { inputTokens: e.inputTokens, outputTokens: e.outputTokens } });
        return null;
      case "error":
        appendText(answer, `${answer.content ? "\n\n" : ""}**Error:** ${e.message}`);
        return true;
      default:
        return null;
    }
  }

  // ---- loading ----

  async loadMessages(conversationId: string): Promise<void> {
    const version = ++this.loadVersion;
    this.current.value = conversationId;
    const db = await this.deps.db();
    const [rows, drafts, files] = await Promise.all([
      listMessages(db, conversationId),
      listDrafts(db, conversationId),
      listConversationAttachments(db, conversationId).catch(() => []),
    ]);
    if (version !== this.loadVersion) return;
    const byMessage = new Map<string, DisplayAttachment[]>();
    for (const f of files)
      byMessage.set(f.message_id, [...(byMessage.get(f.message_id) ?? []), displayAttachmentFromRow(f)]);
    const messages = rows
      .filter((r) => r.role === "user" || r.role === "assistant")
      .map((r) => {
        const m = displayFromRow(r);
        const mine = byMessage.get(r.id);
        return mine && m.role === "user" ? { ...m, attachments: mine } : m;
      });
    const known = new Set(rows.map((r) => r.id));
    for (const d of drafts) {
      const payload = parseJson<unknown>(d.payload, null);
      if (!isValidDraft(payload) || known.has(d.id) || known.has(payload.assistantMessageId)) {
        if (!this.turns.has(conversationId)) await deleteDraft(db, d.id).catch(() => {});
        continue;
      }
      messages.push({
        id: payload.assistantMessageId,
        role: "assistant",
        content: payload.content,
        reasoning: payload.reasoning || undefined,
        toolCalls: payload.toolCalls ?? [],
        timeline: payload.timeline ?? [],
        createdAt: payload.createdAt,
        model: payload.model,
        providerName: payload.providerName,
        providerType: payload.providerType,
        ...(payload.routedBy ? { routedBy: payload.routedBy as RoutedBy } : {}),
        recovered: true,
      });
    }
    if (version !== this.loadVersion) return;
    // A conversation whose turn still runs keeps its live messages.
    if (this.turns.has(conversationId)) return;
    this.patch(conversationId, { messages: this.applyDeferredMetadata(conversationId, messages) });
  }

  activateEmptyConversation(conversationId: string) {
    this.loadVersion++;
    this.current.value = conversationId;
    if (!this.turns.has(conversationId)) this.patch(conversationId, { messages: [] });
  }

  // ---- sending ----

  // The send pipeline that queued prompts go through; resolves true once the turn took the prompt.
  queuedSend: ((conversationId: string, item: QueueItem, background: boolean) => Promise<boolean>) | null = null;

  private async sendQueued(conversationId: string, item: QueueItem, background = false): Promise<boolean> {
    // A goal continuation for a conversation that is not open runs without showing it.
    return this.queuedSend ? this.queuedSend(conversationId, item, background) : false;
  }

  // A goal continuation is still wanted while the session's goal is the same active goal: status
  // "active", the same creation time and text as the item's goal marker carries.
  private async goalStillActive(conversationId: string, item: QueueItem): Promise<boolean> {
    const db = await this.deps.db();
    const conv = await getConversation(db, conversationId);
    if (!conv?.session_id) return false;
    const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
      conv.session_id,
    ]);
    return markerMatchesGoal(
      item.metadata,
      goalFromState(parseJson<Record<string, unknown>>(rows[0]?.state_json ?? null, {})),
      conv.session_id,
    );
  }

  async promote(conversationId: string, itemId: string, mode: "steer" | "interrupt"): Promise<void> {
    try {
      const res = await this.queue.promote(conversationId, itemId, mode);
      this.patch(conversationId, { queue: res.snapshot });
      if (mode === "interrupt" && res.should_abort) {
        this.drainer.mark(conversationId);
        this.cancelStream(conversationId);
      }
    } catch (err) {
      this.patch(conversationId, { error: errorText(err) });
    }
  }

  // A chat turn: its start (provider, shown messages, switches, queue), the prepared user
  // message, the conversation turn, then success or failure, and always its end.
  async sendPrompt(opts: SendPromptOptions): Promise<SessionTurnResult | null> {
    const run = await this.startChatTurn(opts);
    if (!run) return null;
    try {
      const prepared = await this.prepareChatMessage(run);
      if (!prepared) return null;
      const result = await this.runSessionTurn(run, prepared);
      return await this.chatTurnSucceeded(run, result);
    } catch (err) {
      return await this.chatTurnFailed(run, err);
    } finally {
      await this.endChatTurn(run);
    }
  }

  // The turn's ids and abort, the user message and an empty answer shown at once, the turn's
  // switches, its draft writer and its place in the prompt queue. Null when it cannot start.
  private async startChatTurn(opts: SendPromptOptions): Promise<ChatTurnRun | null> {
    const { conversationId } = opts;
    this.loadVersion++;
    if (opts.activate !== false) this.current.value = conversationId;
    if (!opts.provider) {
      this.patch(conversationId, { error: TEXTS.chooseProvider });
      return null;
    }
    const provider = opts.provider;
    let attachments: TurnAttachment[];
    try {
      attachments = normalizeTurnAttachments(opts.attachments);
    } catch (err) {
      this.patch(conversationId, { error: errorText(err) });
      return null;
    }
    const abort = new AbortController();
    const userMessageId = newId();
    const assistantMessageId = newId();
    const createdAt = new Date(this.deps.env.now() || Date.now()).toISOString();
    const answer = emptyAnswer(assistantMessageId);
    const turn: RunningTurn = { abort, answer, permission: null, clarification: null };
    this.turns.set(conversationId, turn);
    this.showChatTurn(opts, provider, attachments, { userMessageId, assistantMessageId, createdAt });
    this.publish(answer, true);
    try {
      opts.onAccepted?.();
    } catch {
      /* callbacks never fail a turn */
    }

    const db = await this.deps.db();
    const switches = await completeTurnSwitches(db, conversationId, opts.switches);
    const drafts = new DraftWriter(
      this.deps.env,
      () =>
        draftFromAnswer(answer, {
          userMessageId,
          createdAt,
          model: opts.model,
          providerName: provider.name,
          providerType: provider.type,
          routedBy: opts.routedBy ?? null,
        }),
      (p) => upsertDraft(db, conversationId, p),
      (err) => this.log("WARN", "draft_failed", "[assistant] failed to save the turn draft", { error: errorText(err) }),
    );
    const run: ChatTurnRun = {
      opts,
      conversationId,
      provider,
      attachments,
      abort,
      userMessageId,
      assistantMessageId,
      answer,
      turn,
      db,
      switches,
      drafts,
      begun: false,
      onEvent: (e) => {
        const now = this.reduceEvent(conversationId, answer, e);
        if (now === null) return;
        this.publish(answer, now);
        if (now) void drafts.flush();
        else drafts.schedule();
      },
    };
    try {
      await this.queue.begin(conversationId, userMessageId);
      run.begun = true;
    } catch (err) {
      const text = errorText(err);
      if (!(err instanceof TypeError && text.includes("invoke")))
        this.log("WARN", "queue_begin_failed", "[assistant] prompt queue state unavailable for this turn");
    }
    return run;
  }

  private showChatTurn(
    opts: SendPromptOptions,
    provider: ProviderConfig,
    attachments: TurnAttachment[],
    ids: { userMessageId: string; assistantMessageId: string; createdAt: string },
  ): void {
    const { userMessageId, assistantMessageId, createdAt } = ids;
    this.patch(opts.conversationId, (v) => ({
      messages: [
        ...v.messages,
        {
          id: userMessageId,
          role: "user",
          content: opts.persistedUserContent ?? opts.content,
          createdAt,
          ...(attachments.length ? { attachments: attachments.map(displayAttachment) } : {}),
          ...(opts.dataProtectionDisplayState ? { dataProtection: { state: opts.dataProtectionDisplayState } } : {}),
        },
        {
          id: assistantMessageId,
          role: "assistant",
          content: "",
          createdAt,
          model: opts.model,
          providerName: provider.name,
          providerType: provider.type,
          ...(opts.routedBy ? { routedBy: opts.routedBy } : {}),
        },
      ],
      assistantState: "streaming",
      pendingPermission: null,
      pendingClarification: null,
      error: null,
    }));
  }

  // Shows the card and waits for the user's choice (or the same request answered elsewhere).
  private askPermissionCard(
    run: ChatTurnRun,
    call: ToolCallRecord,
    descriptor?: PermissionDescriptor,
  ): Promise<PermissionChoice> {
    const { conversationId, turn } = run;
    return new Promise<PermissionChoice>((resolve) => {
      const requestId = newId();
      const title = descriptor?.title ?? `Allow ${call.name}?`;
      const detail = descriptor?.detail || JSON.stringify(call.input, null, 2);
      // The withdrawal waits for the publication, so a quick answer cannot leave it listed.
      let published: Promise<unknown> = Promise.resolve();
      turn.permission = (choice) => {
        turn.permission = null;
        this.patch(conversationId, { pendingPermission: null });
        void published
          .then(() => this.deps.transport.invoke("mcp_remove_pending_approval", { requestId }))
          .catch(() => {});
        resolve(choice);
      };
      this.patch(conversationId, {
        pendingPermission: { requestId, sessionId: conversationId, toolCall: call, title, detail, descriptor },
      });
      run.onEvent({ type: "permission_request", toolCallId: call.id });
      published = this.deps.transport
        .invoke("mcp_upsert_pending_approval", {
          request: {
            id: requestId,
            source: "conversation",
            sessionId: conversationId,
            botId: null,
            senderId: null,
            senderName: null,
            channelId: null,
            chatId: null,
            code: null,
            toolName: call.name,
            title,
            description: descriptor?.description ?? `The assistant wants to run ${call.name}.`,
            detail,
            allowLabel: descriptor?.allowLabel ?? "Allow",
            rememberLabel: descriptor?.rememberLabel ?? "Allow for this chat",
            denyLabel: descriptor?.denyLabel ?? "Deny",
            createdAt: Date.now(),
            expiresAt: null,
          },
        })
        .catch(() => {});
    });
  }

  // The preparation stages the caller gave (hooks, scout, knowledge, the prompt check) run once
  // the user's message shows; the shown message takes the stored text and protection details.
  // Null when the turn ends here (nothing stored, or a reply that stands as the answer).
  private async prepareChatMessage(run: ChatTurnRun): Promise<PreparedUserMessage | null> {
    const { opts, conversationId, userMessageId, assistantMessageId, drafts } = run;
    if (!opts.prepareUserMessage) return opts;
    const got = await opts.prepareUserMessage(run.abort.signal, { userMessageId, assistantMessageId });
    if (!got) {
      // Ended before the model: nothing was stored, the placeholder messages go.
      await drafts.stop();
      this.patch(conversationId, (v) => ({
        messages: v.messages.filter((m) => m.id !== userMessageId && m.id !== assistantMessageId),
      }));
      return null;
    }
    const shown = got.persistedUserContent ?? got.content;
    const protection = protectionDisplay(got.userMetadata?.dataProtection);
    this.patch(conversationId, (v) => ({
      messages: v.messages.map((m) =>
        m.id === userMessageId
          ? {
              ...m,
              content: shown,
              dataProtection: protection ?? (m.dataProtection?.state === "checking" ? undefined : m.dataProtection),
            }
          : m,
      ),
    }));
    if (got.cancelledReply) {
      // Nothing goes to the model: the reply stands as the answer and nothing is stored.
      await drafts.stop();
      const reply = cancelledReplyText(got.cancelledReply);
      this.patch(conversationId, (v) => ({
        messages: v.messages.map((m) => (m.id === assistantMessageId ? { ...m, content: reply } : m)),
      }));
      return null;
    }
    return got;
  }

  // The conversation turn with the chat's live view, permission card and questions.
  private runSessionTurn(run: ChatTurnRun, prepared: PreparedUserMessage): Promise<SessionTurnResult> {
    const { opts, conversationId, userMessageId, turn, switches } = run;
    const policy = this.deps.requestPermissionFor?.(conversationId, (descriptor, call) =>
      this.askPermissionCard(run, call as ToolCallRecord, descriptor),
    );
    const requestPermission = (call: ToolCallRecord, hint: { preapproved: boolean }): Promise<PermissionAnswer> =>
      policy ? policy(call, hint) : this.askPermissionCard(run, call).then((c) => (c === "deny" ? "deny" : "allow"));
    const requestClarification = (request: ClarificationRequest) =>
      new Promise<ClarificationResponse>((resolve, reject) => {
        turn.clarification = {
          resolve: (r) => {
            turn.clarification = null;
            resolve(r);
          },
          reject: (e) => {
            turn.clarification = null;
            reject(e);
          },
        };
        void request;
      });
    return runChatSessionTurn(
      { ...this.deps, background: (p) => this.keepBackground(p) },
      {
        content: prepared.content,
        conversationId,
        model: opts.model,
        providerConfig: run.provider,
        workspacePath: opts.workspacePath,
        persistedUserContent: prepared.persistedUserContent,
        modelInputContent: prepared.modelInputContent,
        userMetadata: prepared.userMetadata,
        userMessageId,
        assistantMessageId: run.assistantMessageId,
        signal: run.abort.signal,
        drainSteering: run.begun ? () => this.queue.drainSteers(conversationId, userMessageId) : undefined,
        onEvent: run.onEvent,
        requestPermission,
        requestClarification,
        onTitle: (title) => this.onTitle?.(conversationId, title),
        onBudget: (b) => this.patch(conversationId, { promptBudgetTokens: b.promptBudgetTokens }),
        dataProtectionToolOutputsEnabled: switches.protectToolOutputs,
        activeKnowledgeSources: opts.activeKnowledgeSources,
        attachments: run.attachments,
        initialLoadedToolNames: opts.initialLoadedToolNames,
        routedBy: opts.routedBy ?? null,
        skills: opts.skills,
        memoryOwners: opts.memoryOwners,
        allowShellAccess: opts.allowShellAccess,
        allowFileEdits: opts.allowFileEdits,
        allowWebSearch: opts.allowWebSearch,
        allowSubagents: opts.allowSubagents,
        allowComputerUse: switches.computerUse,
        searchLensEnabled: switches.searchLens,
        onDeferredToolMetadata: (u) =>
          this.updateMessageToolCallMetadata(u.conversationId, u.assistantMessageId, u.toolCallId, u.metadata),
      },
    );
  }

  // The answer as stored, its duration and memory, the warnings as the conversation's error; the
  // draft goes, and a compaction shows the stored rows.
  private async chatTurnSucceeded(run: ChatTurnRun, result: SessionTurnResult): Promise<SessionTurnResult> {
    const { conversationId, assistantMessageId, db } = run;
    this.flushLive();
    const final = this.live.value[assistantMessageId] ?? run.answer;
    this.patch(conversationId, (v) => ({
      messages: v.messages.map((m) =>
        m.id === assistantMessageId
          ? {
              ...m,
              content: result.assistantContent,
              reasoning: result.assistantReasoning || undefined,
              toolCalls: final.toolCalls,
              timeline: final.timeline,
              durationMs: result.durationMs,
              ...(result.memoryContext ? { memoryContext: result.memoryContext } : {}),
            }
          : m,
      ),
      error: result.warnings.length ? result.warnings.join("\n\n") : v.error,
    }));
    await run.drafts.stop();
    await deleteDraft(db, assistantMessageId).catch(() => {});
    // A compaction added its summary to the conversation: show the stored rows.
    if (result.compacted && this.current.value === conversationId) {
      this.turns.delete(conversationId);
      await this.loadMessages(conversationId).catch(() => {});
    }
    try {
      run.opts.onTurnComplete?.(result);
    } catch {
      /* callbacks never fail a turn */
    }
    return result;
  }

  // A stop or a failure: unfinished tool calls fail, the error joins the reply, an unchecked
  // prompt says nothing was sent; the draft stays for recovery unless nothing is left to recover.
  private async chatTurnFailed(run: ChatTurnRun, err: unknown): Promise<null> {
    const { conversationId, userMessageId, assistantMessageId, answer, db } = run;
    const aborted = isAbort(err) || run.abort.signal.aborted;
    const message = errorText(err);
    failUnfinished(answer.toolCalls, aborted ? undefined : message);
    if (!aborted) appendText(answer, `${answer.content ? "\n\n" : ""}**Error:** ${message}`);
    const nothing = !answer.content && !answer.reasoning && answer.toolCalls.length === 0;
    // A prompt whose personal-data check had not finished says that nothing was sent.
    const checking = (m: DisplayMessage) => m.id === userMessageId && m.dataProtection?.state === "checking";
    const unchecked = (m: DisplayMessage): DisplayMessage =>
      checking(m)
        ? { ...m, content: aborted ? SEND_STOPPED_TEXT : SEND_FAILED_TEXT, dataProtection: { state: "failed" } }
        : m;
    this.patch(conversationId, (v) => ({
      messages:
        aborted && nothing
          ? v.messages.filter((m) => m.id !== assistantMessageId).map(unchecked)
          : v.messages.map(unchecked).map((m) =>
              m.id === assistantMessageId
                ? {
                    ...m,
                    content: answer.content,
                    reasoning: answer.reasoning || undefined,
                    toolCalls: answer.toolCalls.map((c) => ({ ...c })),
                    timeline: cloneAnswer(answer).timeline,
                    cancelled: aborted || undefined,
                  }
                : m,
            ),
      error: aborted ? v.error : message,
    }));
    try {
      run.opts.onTurnFailed?.({ conversationId, error: message, aborted });
    } catch {
      /* ignored */
    }
    await run.drafts.stop();
    const saved = aborted ? await this.answerSaved(db, conversationId, assistantMessageId) : false;
    if (saved || nothing) await deleteDraft(db, assistantMessageId).catch(() => {});
    else await run.drafts.flush();
    return null;
  }

  // Always: the live copy goes, the queue turn ends, the conversation is idle again.
  private async endChatTurn(run: ChatTurnRun): Promise<void> {
    const { conversationId, userMessageId } = run;
    this.flushLive();
    this.dropLive(run.assistantMessageId);
    if (run.begun)
      await this.queue
        .finish(conversationId, userMessageId)
        .catch(() => this.log("WARN", "queue_finish_failed", "[assistant] failed to finish prompt queue turn"));
    if (this.turns.get(conversationId) === run.turn) this.turns.delete(conversationId);
    this.patch(conversationId, { assistantState: "idle", pendingPermission: null, pendingClarification: null });
    if (this.drainer.marked.has(conversationId)) void this.drainer.drain(conversationId);
  }

  // A turn that runs outside this store (an agent's turn) shown live in the open conversation: the
  // user message and an empty streaming answer appear at once, the turn's events drive the answer,
  // and its permission and clarification requests are answered from the chat like the store's own.
  // Null when the conversation is not the open one or already runs a turn here.
  beginExternalTurn(conversationId: string, init: ExternalTurnInit): ExternalTurnView | null {
    if (this.current.value !== conversationId || this.turns.has(conversationId)) return null;
    const { userMessageId, assistantMessageId } = init;
    const createdAt = new Date(this.deps.env.now() || Date.now()).toISOString();
    const answer = emptyAnswer(assistantMessageId);
    const abort = new AbortController();
    abort.signal.addEventListener("abort", () => init.stop?.(), { once: true });
    const turn: RunningTurn = { abort, answer, permission: null, clarification: null };
    this.turns.set(conversationId, turn);
    this.patch(conversationId, (v) => ({
      messages: [
        ...v.messages.filter((m) => m.id !== userMessageId && m.id !== assistantMessageId),
        { id: userMessageId, role: "user", content: init.userContent, createdAt },
        {
          id: assistantMessageId,
          role: "assistant",
          content: "",
          createdAt,
          model: init.model ?? null,
          providerName: init.providerName ?? null,
          providerType: init.providerType ?? null,
        },
      ],
      assistantState: "streaming",
      pendingPermission: null,
      pendingClarification: null,
      error: null,
    }));
    this.publish(answer, true);
    let ended = false;
    const live = () => !ended && this.turns.get(conversationId) === turn;
    return {
      event: (e) => {
        if (!live()) return;
        const now = this.reduceEvent(conversationId, answer, e);
        if (now !== null) this.publish(answer, now);
      },
      setUserContent: (text) => {
        if (!live()) return;
        this.patch(conversationId, (v) => ({
          messages: v.messages.map((m) => (m.id === userMessageId ? { ...m, content: text } : m)),
        }));
      },
      askPermission: (request, answerWith) => {
        if (!live()) return;
        turn.permission = (choice) => {
          turn.permission = null;
          this.patch(conversationId, (v) => ({
            pendingPermission: v.pendingPermission?.requestId === request.requestId ? null : v.pendingPermission,
          }));
          answerWith(DECISION_OF_CHOICE[choice] ?? "deny");
        };
        this.patch(conversationId, { pendingPermission: request });
        this.reduceEvent(conversationId, answer, { type: "permission_request", toolCallId: request.toolCall.id });
        this.publish(answer, true);
      },
      clearPermission: () => {
        if (!live()) return;
        turn.permission = null;
        this.patch(conversationId, (v) => ({
          pendingPermission: null,
          assistantState: v.pendingPermission ? "streaming" : v.assistantState,
        }));
      },
      askClarification: (request, handlers) => {
        if (!live()) return;
        this.patch(conversationId, (v) =>
          v.pendingClarification?.request.id === request.id
            ? {}
            : { pendingClarification: { request }, assistantState: "awaiting_clarification" },
        );
        turn.clarification = {
          resolve: (r) => {
            turn.clarification = null;
            handlers.resolve(r);
          },
          reject: (e) => {
            turn.clarification = null;
            handlers.reject(e);
          },
        };
      },
      end: (outcome) => {
        if (!live()) return;
        ended = true;
        this.flushLive();
        const final = this.live.value[assistantMessageId] ?? answer;
        const content = outcome.content ?? final.content;
        const nothing = !content && !final.reasoning && final.toolCalls.length === 0;
        this.patch(conversationId, (v) => ({
          messages:
            outcome.cancelled && nothing
              ? v.messages.filter((m) => m.id !== assistantMessageId)
              : v.messages.map((m) =>
                  m.id === assistantMessageId
                    ? {
                        ...m,
                        content,
                        reasoning: final.reasoning || undefined,
                        toolCalls: final.toolCalls.map((c) => ({ ...c })),
                        timeline: cloneAnswer(final).timeline,
                        cancelled: outcome.cancelled || undefined,
                      }
                    : m,
                ),
          error: outcome.error ?? v.error,
        }));
        this.dropLive(assistantMessageId);
        this.turns.delete(conversationId);
        this.patch(conversationId, { assistantState: "idle", pendingPermission: null, pendingClarification: null });
        if (this.drainer.marked.has(conversationId)) void this.drainer.drain(conversationId);
      },
    };
  }

  private async answerSaved(db: SqlRunner, conversationId: string, id: string): Promise<boolean> {
    try {
      const rows = await listMessages(db, conversationId);
      return rows.some((r) => r.id === id);
    } catch {
      return false;
    }
  }

  onTitle: ((conversationId: string, title: string) => void) | null = null;

  // Metadata that arrives for a message the view does not hold (its conversation is not loaded) is
  // kept, the newest DEFERRED_METADATA_LIMIT updates per conversation, message and tool call, and
  // applied when the conversation loads.
  private deferredMetadata = new Map<
    string,
    { conversationId: string; messageId: string; toolCallId: string; metadata: Record<string, unknown> }
  >();

  updateMessageToolCallMetadata(
    conversationId: string,
    messageId: string,
    toolCallId: string,
    metadata: Record<string, unknown>,
  ): void {
    const shown = this.views.value[conversationId]?.messages.some(
      (m) => m.id === messageId && m.toolCalls?.some((c) => c.id === toolCallId),
    );
    if (!shown) {
      const key = JSON.stringify([conversationId, messageId, toolCallId]);
      this.deferredMetadata.delete(key);
      this.deferredMetadata.set(key, { conversationId, messageId, toolCallId, metadata });
      while (this.deferredMetadata.size > DEFERRED_METADATA_LIMIT)
        this.deferredMetadata.delete(this.deferredMetadata.keys().next().value!);
      return;
    }
    this.patch(conversationId, (v) => ({
      messages: v.messages.map((m) => withToolCallMetadata(m, messageId, toolCallId, metadata)),
    }));
  }

  get deferredMetadataCount(): number {
    return this.deferredMetadata.size;
  }

  private applyDeferredMetadata(conversationId: string, messages: DisplayMessage[]): DisplayMessage[] {
    let out = messages;
    for (const [key, u] of this.deferredMetadata) {
      if (u.conversationId !== conversationId) continue;
      if (!out.some((m) => m.id === u.messageId && m.toolCalls?.some((c) => c.id === u.toolCallId))) continue;
      out = out.map((m) => withToolCallMetadata(m, u.messageId, u.toolCallId, u.metadata));
      this.deferredMetadata.delete(key);
    }
    return out;
  }

  // ---- answers to the running turn ----

  // Decisions: "allow" (once), "deny", "allow_session", "always_allow", "always_allow_prefix",
  // "bypass_all"; anything else refuses.
  resolvePermission(conversationId: string, decision: string): boolean {
    const turn = this.turns.get(conversationId);
    if (!turn?.permission) return false;
    turn.permission(CHOICE_OF_DECISION[decision] ?? "deny");
    return true;
  }

  resolvePermissionRequest(requestId: string, decision: string): boolean {
    for (const [id, v] of Object.entries(this.views.value))
      if (v.pendingPermission?.requestId === requestId) return this.resolvePermission(id, decision);
    return false;
  }

  listPendingPermissions(): PendingPermission[] {
    return Object.values(this.views.value)
      .map((v) => v.pendingPermission)
      .filter((p): p is PendingPermission => !!p);
  }

  resolveClarificationRequest(conversationId: string, response: ClarificationResponse): boolean {
    const turn = this.turns.get(conversationId);
    if (!turn?.clarification) return false;
    turn.clarification.resolve(response);
    return true;
  }

  // Work outside a turn that holds the conversation busy (a manual compaction): sending queues
  // meanwhile and the stop control aborts it. The returned release makes it idle exactly once, and
  // only while this work still holds it.
  private held = new Map<string, AbortController>();
  holdBusy(conversationId: string, abort: AbortController): () => void {
    this.held.set(conversationId, abort);
    this.patch(conversationId, { assistantState: "streaming" });
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (this.held.get(conversationId) !== abort) return;
      this.held.delete(conversationId);
      this.patch(conversationId, { assistantState: "idle" });
      if (this.drainer.marked.has(conversationId)) void this.drainer.drain(conversationId);
    };
  }

  cancelStream(conversationId: string): void {
    this.held.get(conversationId)?.abort();
    const turn = this.turns.get(conversationId);
    if (!turn) return;
    turn.abort.abort();
    turn.permission?.("deny");
    turn.clarification?.reject(abortError());
  }
}

export function displayFromRow(r: MessageRow): DisplayMessage {
  const meta = parseJson<Record<string, unknown>>(r.metadata, {});
  const calls = parseJson<ToolCallRecord[]>(r.tool_calls, []);
  const msg: DisplayMessage = {
    id: r.id,
    role: r.role === "user" ? "user" : "assistant",
    content: r.content,
    createdAt: r.created_at,
  };
  if (msg.role === "assistant") {
    msg.toolCalls = Array.isArray(calls) ? calls : [];
    msg.timeline = timelineFromTranscript(r.id, meta.providerTranscript, msg.toolCalls, r.content);
    if (typeof meta.reasoning === "string") msg.reasoning = meta.reasoning;
    if (typeof meta.model === "string") msg.model = meta.model;
    if (typeof meta.providerName === "string") msg.providerName = meta.providerName;
    if (typeof meta.providerType === "string") msg.providerType = meta.providerType;
    if (typeof meta.durationMs === "number") msg.durationMs = meta.durationMs;
    if (meta.cancelled === true) msg.cancelled = true;
    const mc = meta.memoryContext as MemoryContextInfo | undefined;
    if (mc && typeof mc === "object" && typeof mc.packCount === "number")
      msg.memoryContext = {
        packCount: mc.packCount,
        packTitles: Array.isArray(mc.packTitles) ? mc.packTitles.filter((t): t is string => typeof t === "string") : [],
      };
    const rb = meta.routedBy as RoutedBy | undefined;
    if (rb && typeof rb === "object" && typeof rb.entryId === "string") msg.routedBy = rb;
  } else {
    const protection = protectionDisplay(meta.dataProtection);
    if (protection) msg.dataProtection = protection;
  }
  return msg;
}
