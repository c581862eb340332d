// Approval replies from chats: a reply message the back-end read as one, and a prompt that turns
// out to be one (a trigger word in front, for instance); the registry decides and the chat hears
// its answer.
import type { PayloadOf } from "../contract";
import { errorText } from "../platform";
import { queueChannelText } from "../outbox";
import {
  type BotHooks,
  type BotPrompt,
  type BotRuntime,
  type BotServices,
  ensureConversation,
  tell,
} from "./bot-common";
import type { ReplyStage } from "./bot-replies";

export class ApprovalReplies {
  constructor(
    private readonly services: Pick<BotServices, "transport">,
    private readonly hooks: Pick<BotHooks, "onConversationsChanged">,
    private readonly runtime: Pick<BotRuntime, "approvals" | "log">,
    private readonly replies: ReplyStage,
  ) {}

  async onChannelMessage(p: Partial<PayloadOf<"orlix:channel-message">>): Promise<void> {
    const s = (v: unknown) => (typeof v === "string" ? v : "");
    const result = this.runtime.approvals.consumeChannelCommand({
      senderId: s(p.sender),
      channelId: s(p.channel_id),
      chatId: s(p.chat_id),
      reply: p.approval_reply,
    });
    if (!result.handled || !result.response) return;
    try {
      await queueChannelText(this.services.transport, {
        botId: result.request?.botId ?? null,
        channelId: s(p.channel_id),
        chatId: s(p.chat_id),
        text: result.response,
        contextConversationId: result.request?.conversationId ?? null,
      });
    } catch (err) {
      this.runtime.log("ERROR", "[bot-processor] failed to queue channel response:", { error: errorText(err) });
    }
  }

  // Approval replies typed as a prompt (a trigger word in front, for instance); true when taken.
  async answerApprovalReply(p: BotPrompt): Promise<boolean> {
    if (p.origin !== "channel" || p.goal) return false;
    const { botId, channelId, chatId, req } = p;
    const handled = this.runtime.approvals.consumeBotCommand({
      botId,
      senderId: req.sender,
      channelId,
      chatId,
      reply: req.approvalReply,
    });
    if (!handled.handled) return false;
    if (handled.response) {
      const conv = await ensureConversation(p, this.hooks.onConversationsChanged);
      await this.replies.queueChannelReply(p.db, {
        botId,
        channelId,
        chatId,
        conversationId: conv.id,
        text: handled.response,
        receipt: req.receipt,
      });
    } else {
      await this.services.transport.invoke("complete_bot_processing", { botId }).catch(() => {});
    }
    await tell(this.hooks.onConversationsChanged);
    return true;
  }
}
