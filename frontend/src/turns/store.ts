// The per-conversation assistant store the chat window drives: it shows a turn live, keeps a
// crash-safe draft of the growing answer, answers permission and clarification requests, lets the
// user stop the turn, and queues prompts sent while a turn runs.
//
// turns/: `AssistantStore` holds the conversation views (`conversation-views.ts`: the open
// conversation's state and another's only while it is busy, carries an error or queued prompts, or
// an update forces it), the live answer (`live-answer.ts`: the live copy once a frame, the draft)
// and the chat turn (`turn-start.ts`, `turn-runner.ts`, `turn-outcome.ts`; outside turns in
// `external-turn.ts`), and drains the queue; `session-turn.ts`; `step-loop.ts`; `queue.ts`; `conversation-db.ts`;
// `tools.ts`, the one tool seam `toolRegistry`.
import { signal } from "@preact/signals";
import { parseJsonOr } from "../contract";
import type { PermissionChoice } from "../permissions";
import { errorText, subscribe } from "../platform";
import { deleteDraft, isValidDraft, listDrafts, listMessages } from "./conversation-db";
import { ConversationViews, displayFromRow, type ConversationView } from "./conversation-views";
import type { ClarificationResponse } from "./events";
import { ExternalTurns } from "./external-turn";
import { LiveAnswers } from "./live-answer";
import { abortError } from "./model-types";
import { goalStillActive } from "./goal-store";
import { QueueClient, QueueDrainer, QUEUE_UPDATE_EVENT, type QueueItem, type QueueSnapshot } from "./queue";
import type { RoutedBy } from "./turn-types";
import { displayAttachmentFromRow, listConversationAttachments, type DisplayAttachment } from "./attachments";
import type { AssistantStoreDeps, RunningTurn, TurnHost } from "./turn-host";
import { ChatTurnRunner } from "./turn-runner";
import { ChatTurnStarter } from "./turn-start";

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

// Where the queue drain sends a queued prompt (the send pipeline); resolves true once the turn took
// the prompt. A store without one sends none.
export type QueuedSend = (conversationId: string, item: QueueItem, background: boolean) => Promise<boolean>;

export class AssistantStore {
  private turns = new Map<string, RunningTurn>();
  // Work outside a turn that holds the conversation busy (a manual compaction).
  private held = new Map<string, AbortController>();
  readonly conversations = new ConversationViews((id) => this.turns.has(id) || this.held.has(id));
  readonly views = this.conversations.views;
  readonly current = this.conversations.current;
  readonly answers: LiveAnswers;
  // The live copy of every answer being written, keyed by assistant message id.
  readonly live: LiveAnswers["live"];
  readonly queue: QueueClient;
  readonly drainer: QueueDrainer;
  // The chat turn: its start (`starter.start`, the message shown) and the rest once the send
  // prepared it (`runner.run`; `runner.sendPrompt` for a turn with nothing to prepare); and the
  // turns that run outside this store shown live in the open conversation (`external.begin`, an
  // agent's turn).
  readonly starter: ChatTurnStarter;
  readonly runner: ChatTurnRunner;
  readonly external: ExternalTurns;
  private readonly host: TurnHost;
  private loadVersion = 0;
  private stops: Array<() => void> = [];
  // Background work a test may wait for (drafts, titles).
  readonly background: Promise<unknown>[] = [];

  constructor(
    readonly deps: AssistantStoreDeps,
    private readonly queuedSend: QueuedSend | null = null,
  ) {
    this.answers = new LiveAnswers(deps);
    this.live = this.answers.live;
    this.queue = new QueueClient(deps.transport);
    this.drainer = new QueueDrainer(this.queue, {
      canSend: () => true,
      isOpen: (id) => this.current.value === id,
      isIdle: (id) => this.conversations.view(id).assistantState === "idle",
      send: (id, item, opts) => this.sendQueued(id, item, opts?.background ?? false),
      goalStillActive: async (id, item) => goalStillActive(await deps.db(), id, item.metadata),
      onSnapshot: (s) => this.conversations.patch(s.conversation_id, { queue: s }),
      onError: (id, m) => this.conversations.patch(id, { error: m }),
    });
    this.host = {
      deps,
      conversations: this.conversations,
      answers: this.answers,
      turns: this.turns,
      queue: this.queue,
      drainer: this.drainer,
      claim: (id, activate) => {
        this.loadVersion++;
        if (activate) this.current.value = id;
      },
      keepBackground: (p) => this.keepBackground(p),
      log: (level, event, message, context) => this.deps.log?.(level, event, message, context),
      loadMessages: (id) => this.loadMessages(id),
      title: (conversationId, title) => {
        this.titled.value = { conversationId, title };
      },
    };
    this.starter = new ChatTurnStarter(this.host);
    this.runner = new ChatTurnRunner(this.host, this.starter);
    this.external = new ExternalTurns(this.host);
  }

  // Listens for queue updates and approvals decided elsewhere; loads every persisted queue.
  async start(): Promise<void> {
    this.stops.push(
      subscribe(this.deps.transport, QUEUE_UPDATE_EVENT, ({ payload }) => {
        if (!payload?.conversation_id) return;
        this.conversations.patch(payload.conversation_id, { queue: payload });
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
        this.conversations.patch(s.conversation_id, { queue: s });
        if (s.queued.length) this.drainer.mark(s.conversation_id);
      }
    } catch {
      this.deps.log?.("WARN", "queue_load_failed", "[app] failed to load persisted prompt queues");
    }
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
  }

  isBusy(id: string): boolean {
    return this.conversations.view(id).assistantState !== "idle";
  }

  // Background work of a turn (drafts, titles), kept until it settles.
  private keepBackground(p: Promise<unknown>) {
    this.background.push(p);
    const drop = () => {
      const i = this.background.indexOf(p);
      if (i >= 0) void this.background.splice(i, 1);
    };
    p.then(drop, drop);
  }

  // Changes a conversation's stored state from outside a turn (`force` keeps it even when the
  // conversation is not open and idle).
  updateConversationState(id: string, p: Partial<ConversationView>, opts: { force?: boolean } = {}) {
    this.conversations.patch(id, p, opts.force === true);
  }

  applyQueueSnapshot(snapshot: QueueSnapshot) {
    this.conversations.patch(snapshot.conversation_id, { queue: snapshot });
  }

  setError(id: string, error: string | null) {
    this.conversations.patch(id, { error });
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
      const payload = parseJsonOr<unknown>(d.payload, null);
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
    this.conversations.patch(conversationId, {
      messages: this.conversations.applyDeferredMetadata(conversationId, messages),
    });
  }

  activateEmptyConversation(conversationId: string) {
    this.loadVersion++;
    this.current.value = conversationId;
    if (!this.turns.has(conversationId)) this.conversations.patch(conversationId, { messages: [] });
  }

  // ---- sending ----

  private async sendQueued(conversationId: string, item: QueueItem, background = false): Promise<boolean> {
    // A goal continuation for a conversation that is not open runs without showing it.
    return this.queuedSend ? this.queuedSend(conversationId, item, background) : false;
  }

  async promote(conversationId: string, itemId: string, mode: "steer" | "interrupt"): Promise<void> {
    try {
      const res = await this.queue.promote(conversationId, itemId, mode);
      this.conversations.patch(conversationId, { queue: res.snapshot });
      if (mode === "interrupt" && res.should_abort) {
        this.drainer.mark(conversationId);
        this.cancelStream(conversationId);
      }
    } catch (err) {
      this.conversations.patch(conversationId, { error: errorText(err) });
    }
  }

  // The last chat named after its first answer.
  readonly titled = signal<{ conversationId: string; title: string } | null>(null);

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

  resolveClarificationRequest(conversationId: string, response: ClarificationResponse): boolean {
    const turn = this.turns.get(conversationId);
    if (!turn?.clarification) return false;
    turn.clarification.resolve(response);
    return true;
  }

  // Work outside a turn that holds the conversation busy (a manual compaction): sending queues
  // meanwhile and the stop control aborts it. The returned release makes it idle exactly once, and
  // only while this work still holds it.
  holdBusy(conversationId: string, abort: AbortController): () => void {
    this.held.set(conversationId, abort);
    this.conversations.patch(conversationId, { assistantState: "streaming" });
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (this.held.get(conversationId) !== abort) return;
      this.held.delete(conversationId);
      this.conversations.patch(conversationId, { assistantState: "idle" });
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
