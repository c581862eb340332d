// Replies of agent prompts: into the channel outbox for chat networks, the completion otherwise;
// the turn's events on their way to the live view and the remote requester; the typing signal.
import type { SqlRunner } from "../db";
import { errorText } from "../platform";
import {
  followToolCalls,
  insertMessage,
  recordShortcutUse,
  type TurnEvent,
  newId,
  type SessionTurnResult,
} from "../turns";
import { queueSavedMessage } from "../outbox";
import { mergeWebSources, toolCallSummary, type WebSourceGroup, webSourcesOf } from "./remote";
import { type AgentTurn, type BotPrompt, DP_STORED_STOPPED, TOOL_STOPPED, TYPING_INTERVAL_MS } from "./bot-common";
import { type BotCore, BotPart } from "./bot-core";

export class ReplyStage extends BotPart {
  constructor(core: BotCore) {
    super(core);
  }

  // Saves the reply as the conversation's answer when it is not saved yet and queues it for the
  // chat; with nothing queued the agent's processing is settled here, otherwise by the outbox.
  async queueChannelReply(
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
          (await queueSavedMessage(this.deps.services.transport, {
            botId: a.botId,
            channelId: a.channelId,
            chatId: a.chatId,
            messageId,
            contextConversationId: a.conversationId,
            receiptId: a.receiptId,
          })) !== null;
        if (queued) {
          try {
            this.deps.hooks.onChatReply?.({ botId: a.botId, channelId: a.channelId, chatId: a.chatId, text });
          } catch {
            /* the activity list follows along on a best-effort basis */
          }
        }
      } catch (err) {
        this.log("ERROR", "[bot-processor] failed to queue channel response:", { error: errorText(err) });
        await this.deps.services.transport
          .invoke("set_bot_error", { botId: a.botId, error: errorText(err) })
          .catch(() => {});
      }
    }
    if (!queued)
      await this.deps.services.transport.invoke("complete_bot_processing", { botId: a.botId }).catch(() => {});
  }

  // The reply of a prompt answered without a turn: into the channel, else the processing ends.
  async answerWithoutTurn(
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
    else await this.deps.services.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // The turn's events: to the open chat, and as progress (text, reasoning, tools, tasks, errors).
  turnEvent(t: AgentTurn, e: TurnEvent): void {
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
        followToolCalls(calls, e, "pending");
        if (!t.sawText && calls.length === 1)
          p.emit("turn.status", { status: "running", conversationId: t.conv.id, activity: "tool_calls" });
        break;
      case "tool_call_input":
      case "tool_executing":
        followToolCalls(calls, e);
        break;
      case "tool_result": {
        const c = followToolCalls(calls, e);
        if (c && webSourcesOf(c.metadata).length)
          p.emit("turn.tool", { toolCall: toolCallSummary(c, { withResult: false, withInput: false }) });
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

  // The reply: the goal's continuation, the shortcut's use, the reply into the channel (or the
  // processing ends), and the completion with the turn's merged web sources.
  async deliverReply(t: AgentTurn, result: SessionTurnResult): Promise<void> {
    const { p, conv, userMessageId, assistantMessageId } = t;
    const { botId, req, channelId, chatId } = p;
    const reply = result.assistantContent;
    t.live?.end({ content: reply });
    if (this.deps.lookups.goals) {
      const queued = await this.deps.lookups.goals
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
      if (queued === true && !this.core.queue.isProcessing(botId)) void this.core.drain(botId);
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
    await this.core.reloadConversations();
  }

  recordShortcut(t: AgentTurn, failed: boolean): Promise<void> {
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

  // A stopped turn: unfinished tool calls fail, a prompt check in progress says nothing was sent.
  async turnStopped(t: AgentTurn): Promise<void> {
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
    await this.deps.services.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // Always: the remote stop handle, typing, the queue turn and the live view end.
  async endAgentTurn(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    if (p.remote) this.core.remoteTurns.delete(p.remote.requestId);
    t.typing.stop();
    if (t.began) {
      await this.deps.services.transport
        .invoke("turn_queue_finish", { conversationId: conv.id, turnId: t.userMessageId })
        .catch((err) =>
          this.log("WARN", "[bot-processor] failed to finish prompt queue turn", { error: errorText(err) }),
        );
    }
    t.live?.end({});
    if ((p.origin !== "channel" && t.received) || t.live) {
      await Promise.resolve(this.deps.hooks.onConversationsChanged?.()).catch(() => {});
    }
  }

  // The chat's typing indicator: at once, then every eight seconds while the turn runs.
  typing(channelId: string, chatId: string) {
    const active = !!channelId && !!chatId;
    let timer: unknown = null;
    let stopped = false;
    const send = () =>
      void this.deps.services.transport.invoke("send_channel_typing", { channelId, chatId }).catch(() => {});
    const schedule = () => {
      timer = this.clock.setTimeout(() => {
        if (stopped || timer === null) return;
        send();
        schedule();
      }, this.deps.runtime.typingIntervalMs ?? TYPING_INTERVAL_MS);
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
