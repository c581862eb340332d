// Prompt intake: the back-end's events, the stopped-agent notice, the sender window and the
// draining of the back-end's queue and of the local prompts, one prompt per agent at a time (a
// goal's continuation queued by a local turn is drained once that turn has ended).
import { type AnswerOf, textOf } from "../contract";
import { errorText, type Unlisten } from "../platform";
import { type ApprovalDecision, resolvePendingApproval } from "./approvals";
import { CHANNEL_SYSTEM_BOT_ID, clearPromptReceipt, queueChannelText } from "../outbox";
import {
  AGENT_STOPPED_TEXT,
  type BotHooks,
  type BotLookups,
  BotPromptCoordinator,
  type BotRecord,
  type BotRuntime,
  type BotServices,
  type BotSubmission,
  LOCAL_BOT_SENDER_ID,
  LOCAL_BOT_SENDER_NAME,
  type LocalEntry,
  type PromptReceipt,
  readBot,
  scopedParams,
  SenderRateWindow,
  STOPPED_NOTICE_MS,
  tell,
} from "./bot-common";
import type { ApprovalReplies } from "./bot-approval-replies";
import type { PromptRun } from "./bot-run";
import { buildBotSessionScopeKey, getOrCreateScopedBotConversation } from "./scoped";
import { insertMessage } from "../turns";
import { firstChars } from "../text";

export class PromptIntake {
  // The agents draining their back-end queue, and the local chats draining their prompts.
  readonly queue = new BotPromptCoordinator();
  private readonly localQueue = new BotPromptCoordinator();
  // The local prompts waiting, by agent and conversation.
  private readonly local = new Map<string, LocalEntry[]>();
  private readonly rate: SenderRateWindow;
  // When each chat (channel and chat id) was last told that its agent is stopped.
  private readonly stoppedNotices = new Map<string, number>();

  constructor(
    private readonly services: Pick<BotServices, "transport" | "db">,
    private readonly lookups: Pick<BotLookups, "goals">,
    private readonly hooks: Pick<BotHooks, "setSenderGroups" | "onAgentsChanged" | "onConversationsChanged">,
    private readonly runtime: Pick<BotRuntime, "ready" | "clock" | "approvals" | "log">,
    private readonly approvalReplies: Pick<ApprovalReplies, "onChannelMessage">,
    private readonly run: Pick<PromptRun, "processBotPrompt">,
  ) {
    this.rate = new SenderRateWindow(() => runtime.clock.now());
  }

  async start(): Promise<Unlisten> {
    const t = this.services.transport;
    const offs: Unlisten[] = [];
    // An event that comes before the processor is ready is handled once it is, in arrival order.
    const whenReady =
      <E>(handle: (e: E) => void) =>
      (e: E) =>
        void this.runtime.ready.then(() => handle(e));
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
          whenReady(({ payload }) => void this.approvalReplies.onChannelMessage(payload ?? {})),
        ),
      );
      offs.push(
        await t.listen(
          "mcp-server:resolve-pending-approval",
          whenReady(({ payload }) => {
            const id = typeof payload?.requestId === "string" ? payload.requestId : "";
            const decision = payload?.decision as ApprovalDecision;
            if (id && ["allow", "deny", "allow_session", "always_allow", "bypass_all"].includes(decision)) {
              void resolvePendingApproval(id, decision, {
                db: this.services.db,
                registry: this.runtime.approvals,
              }).catch((err) =>
                this.runtime.log("WARN", "[bot-processor] failed to resolve pending approval", {
                  error: errorText(err),
                }),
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
              id: textOf(g.id),
              name: textOf(g.name),
              senders: (Array.isArray(g.sender_identities) ? g.sender_identities : []).map((s: unknown) => ({
                id: textOf(s),
                label: null,
              })),
              builtin: g.builtin === true,
            }));
            void tell(() => this.hooks.setSenderGroups(groups));
            this.runtime.log("INFO", `[bot-processor] sender groups updated via MCP: ${groups.length} groups`);
          }),
        ),
      );
    } catch (err) {
      for (const off of offs) off();
      this.runtime.log("ERROR", "[bot-processor] failed to register listeners:", { error: errorText(err) });
      throw err;
    }
    try {
      // An agent restored after the notices were read shows its own once it is registered.
      offs.push(
        await t.listen(
          "orlix:bot-update",
          whenReady(({ payload }) => {
            if (this.noticesWaiting.has(textOf(payload?.bot_id))) void this.showInterruptedNotices();
          }),
        ),
      );
    } catch (err) {
      this.runtime.log("WARN", "[bot-processor] failed to listen for restored agents", { error: errorText(err) });
    }
    void this.runtime.ready.then(() => this.showInterruptedNotices());
    return () => offs.forEach((off) => off());
  }

  // Agents whose restart notices wait until the agent is registered again after the start.
  private readonly noticesWaiting = new Set<string>();
  private noticesRun: Promise<void> = Promise.resolve();

  showInterruptedNotices(): Promise<void> {
    this.noticesRun = this.noticesRun.then(() => this.showNotices()).catch(() => {});
    return this.noticesRun;
  }

  // The chat prompts a restart cut off were answered in their chats at start-up; the agent's
  // conversation for each chat shows the same notice, once per prompt (the message id comes from
  // the prompt's note, which goes once the notice is shown).
  private async showNotices(): Promise<void> {
    const t = this.services.transport;
    let notes: AnswerOf<"list_interrupted_prompts"> = [];
    try {
      notes = await t.invoke("list_interrupted_prompts");
    } catch (err) {
      this.runtime.log("WARN", "[bot-processor] failed to read the prompts a restart cut off", {
        error: errorText(err),
      });
      return;
    }
    if (!notes.length) return;
    const db = await this.services.db();
    this.noticesWaiting.clear();
    for (const n of notes) {
      try {
        const bot = await readBot(this.services.transport, n.botId);
        if (!bot && (await db.select("SELECT 1 FROM bots WHERE id = $1", [n.botId])).length) {
          this.noticesWaiting.add(n.botId);
          continue;
        }
        if (bot) {
          const scopeKey = buildBotSessionScopeKey(n.channelId, n.chatId);
          const conv = await getOrCreateScopedBotConversation(db, scopedParams(bot, scopeKey, n.notice));
          const id = `restart-${n.receiptId}`;
          const shown = await db.select("SELECT 1 FROM messages WHERE id = $1", [id]);
          if (!shown.length)
            await insertMessage(db, { id, conversationId: conv.id, role: "assistant", content: n.notice });
        }
        await clearPromptReceipt(t, n.receiptId);
      } catch (err) {
        this.runtime.log("WARN", "[bot-processor] failed to show a restart notice in its conversation", {
          error: errorText(err),
        });
      }
    }
    await tell(this.hooks.onConversationsChanged);
  }

  async onPromptEvent(p: Record<string, unknown>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const prompt = s(p.prompt);
    this.runtime.log(
      "INFO",
      `[bot-processor] received prompt for bot ${s(p.bot_id)} from ${s(p.sender)}: "${firstChars(prompt, 50)}"`,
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
    }).catch((err) => this.runtime.log("ERROR", "[bot-processor] prompt not accepted", { error: errorText(err) }));
  }

  async submitBotPrompt(rec: BotSubmission): Promise<boolean> {
    await this.runtime.ready;
    let bot: BotRecord | null;
    try {
      bot = await readBot(this.services.transport, rec.botId);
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
      this.runtime.log("WARN", `[bot-processor] sender ${entry.sender} rate limited`);
      return false;
    }
    const queued = await this.services.transport.invoke("enqueue_bot_prompt", {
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

  async tellStopped(rec: BotSubmission): Promise<void> {
    const channelId = rec.channelId ?? "";
    const chatId = rec.chatId ?? "";
    if (!channelId || !chatId) return;
    const key = `${channelId}\n${chatId}`;
    const now = this.runtime.clock.now();
    const last = this.stoppedNotices.get(key);
    if (last !== undefined && now - last < STOPPED_NOTICE_MS) {
      this.runtime.log("INFO", `[bot-processor] agent ${rec.botId} is stopped; its chat ${chatId} was told so already`);
      return;
    }
    this.stoppedNotices.set(key, now);
    // Sent as the system's own message: a chat service that refuses it must not mark the stopped
    // agent as failed (its status would turn to error and the chat would hear nothing more).
    try {
      await queueChannelText(this.services.transport, {
        botId: CHANNEL_SYSTEM_BOT_ID,
        channelId,
        chatId,
        text: AGENT_STOPPED_TEXT,
        contextConversationId: null,
      });
    } catch (err) {
      this.runtime.log("WARN", "[bot-processor] failed to tell the chat that its agent is stopped", {
        error: errorText(err),
      });
    }
  }

  // Drains the agent's back-end queue; a prompt that arrives meanwhile only raises the signal.
  async drainQueue(botId: string): Promise<void> {
    for (;;) {
      if (!this.queue.start(botId)) return;
      try {
        for (;;) {
          const next = await this.services.transport.invoke("dequeue_bot_prompt", { botId }).catch(() => null);
          if (!next || typeof next.prompt !== "string") {
            if (this.queue.consumeSignal(botId)) continue;
            break;
          }
          try {
            await this.processQueued(botId, next);
          } catch (err) {
            this.runtime.log("ERROR", `[bot-processor] error for bot ${botId}:`, { error: errorText(err) });
            await this.services.transport.invoke("set_bot_error", { botId, error: errorText(err) }).catch(() => {});
          }
          await tell(this.hooks.onAgentsChanged);
        }
      } finally {
        if (!this.queue.finish(botId)) return;
      }
    }
  }

  async processQueued(botId: string, q: NonNullable<AnswerOf<"dequeue_bot_prompt">>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const metadata = q.metadata && typeof q.metadata === "object" ? (q.metadata as Record<string, unknown>) : null;
    const goal = metadata?.kind === "goal";
    if (goal && (await this.lookups.goals.isStale(metadata, botId).catch(() => false))) {
      await this.services.transport.invoke("complete_bot_processing", { botId }).catch(() => {});
      return;
    }
    const sender = s(q.sender) || "unknown";
    const receiptId = s(q.receipt_id);
    const receipt: PromptReceipt | null = receiptId ? { id: receiptId, taken: false } : null;
    try {
      await this.run.processBotPrompt({
        botId,
        prompt: s(q.prompt),
        sender,
        senderName: s(q.sender_name) || sender || "Unknown sender",
        channelId: s(q.channel_id),
        chatId: s(q.chat_id),
        conversationId: s(q.conversation_id) || null,
        source: goal ? "goal" : "user",
        ...(q.approval_reply ? { approvalReply: q.approval_reply } : {}),
        ...(receipt ? { receipt } : {}),
      });
    } finally {
      // The turn has ended without a queued reply that took the note along.
      if (receipt && !receipt.taken) {
        await clearPromptReceipt(this.services.transport, receipt.id).catch((err) =>
          this.runtime.log("WARN", "[bot-processor] failed to clear the prompt's note", { error: errorText(err) }),
        );
      }
    }
  }

  async drainLocal(botId: string, key: string): Promise<void> {
    for (;;) {
      if (!this.localQueue.start(key)) return;
      try {
        for (;;) {
          const list = this.local.get(key);
          const entry = list?.shift();
          if (list && !list.length) this.local.delete(key);
          if (!entry) break;
          try {
            // A goal's continuation this turn queued is drained once the turn has ended.
            const continued = await this.run.processBotPrompt({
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
            if (continued) void this.drainQueue(botId);
          } catch (err) {
            this.runtime.log("ERROR", `[bot-processor] error for local bot ${botId}:`, { error: errorText(err) });
            await this.services.transport.invoke("set_bot_error", { botId, error: errorText(err) }).catch(() => {});
          }
          await tell(this.hooks.onAgentsChanged);
        }
      } finally {
        this.localQueue.finish(key);
      }
      if (!this.local.get(key)?.length) return;
    }
  }
}
