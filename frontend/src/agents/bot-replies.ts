// Replies of agent prompts: into the channel outbox for chat networks, the completion otherwise;
// after a turn, the goal's continuation and the saved shortcut's use.
import type { SqlRunner } from "../db";
import { errorText } from "../platform";
import { insertMessage, recordShortcutUse, newId, type SessionTurnResult } from "../turns";
import { queueSavedMessage } from "../outbox";
import { mergeWebSources, type WebSourceGroup, webSourcesOf } from "./remote";
import {
  type AgentTurn,
  type BotHooks,
  type BotLookups,
  type BotPrompt,
  type BotRuntime,
  type BotServices,
  type PromptReceipt,
  tell,
} from "./bot-common";

export class ReplyStage {
  constructor(
    private readonly services: Pick<BotServices, "transport">,
    private readonly hooks: Pick<BotHooks, "onChatReply" | "onConversationsChanged">,
    private readonly lookups: Pick<BotLookups, "goals">,
    private readonly runtime: Pick<BotRuntime, "clock" | "log">,
  ) {}

  // Saves the reply as the conversation's answer when it is not saved yet and queues it for the
  // chat, the prompt's note going with it; with nothing queued the agent's processing is settled
  // here, otherwise by the outbox.
  async queueChannelReply(
    db: SqlRunner,
    a: {
      botId: string;
      channelId: string;
      chatId: string;
      conversationId: string;
      assistantMessageId?: string;
      text: string;
      receipt?: PromptReceipt | null;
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
          (await queueSavedMessage(this.services.transport, {
            botId: a.botId,
            channelId: a.channelId,
            chatId: a.chatId,
            messageId,
            contextConversationId: a.conversationId,
            receiptId: a.receipt?.id,
          })) !== null;
        if (queued) {
          if (a.receipt) a.receipt.taken = true;
          try {
            this.hooks.onChatReply({ botId: a.botId, channelId: a.channelId, chatId: a.chatId, text });
          } catch {
            /* the activity list follows along on a best-effort basis */
          }
        }
      } catch (err) {
        this.runtime.log("ERROR", "[bot-processor] failed to queue channel response:", { error: errorText(err) });
        await this.services.transport
          .invoke("set_bot_error", { botId: a.botId, error: errorText(err) })
          .catch(() => {});
      }
    }
    if (!queued) await this.services.transport.invoke("complete_bot_processing", { botId: a.botId }).catch(() => {});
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
        receipt: p.req.receipt,
      });
    else await this.services.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // The reply: the goal's continuation, the shortcut's use, the reply into the channel (or the
  // processing ends), and the completion with the turn's merged web sources. True when the goal
  // queued its next continuation in the agent's queue.
  async deliverReply(t: AgentTurn, result: SessionTurnResult): Promise<boolean> {
    const { p, conv, userMessageId, assistantMessageId } = t;
    const { botId, req, channelId, chatId } = p;
    const reply = result.assistantContent;
    t.live?.end({ content: reply });
    const queued = await this.lookups.goals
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
      .catch((err) => this.runtime.log("WARN", "[bot-processor] goal continuation failed", { error: errorText(err) }));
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
    await tell(this.hooks.onConversationsChanged);
    return queued === true;
  }

  recordShortcut(t: AgentTurn, failed: boolean): Promise<void> {
    const shortcut = t.texts.shortcut;
    return shortcut
      ? recordShortcutUse(t.p.db, t.conv.id, {
          shortcutName: shortcut.name,
          args: shortcut.args,
          failed,
          id: newId(),
          at: new Date(this.runtime.clock.now()),
        }).catch(() => {})
      : Promise.resolve();
  }
}
