// Rows of the channel outbox the page asks for; the back-end writes them
// (`queue_channel_outbox_message`) and its outbox worker sends them.
import type { ArgsOf } from "../contract";
import type { Transport } from "../platform";

export const CHANNEL_SYSTEM_BOT_ID = "__channel_system__";

// The serialised approval message the outbox renders for its chat network (the back-end's
// `ChannelApprovalRequest` record).
export type ChannelApprovalPayload = NonNullable<ArgsOf<"queue_channel_outbox_message">["approval"]>;

export type OutboxWriter = Pick<Transport, "invoke">;

interface RowInput {
  botId?: string | null;
  channelId: string;
  chatId: string;
  deliveryAttemptId?: string | null;
  contextConversationId?: string | null;
}

type Queued = { id: string; queued: boolean };

function queue(
  outbox: OutboxWriter,
  r: RowInput & {
    text?: string;
    savedMessageId?: string;
    approval?: ChannelApprovalPayload;
    receiptId?: string | null;
  },
): Promise<Queued> {
  return outbox.invoke("queue_channel_outbox_message", {
    channelId: r.channelId,
    chatId: r.chatId,
    kind: r.approval ? "approval_request" : "message",
    botId: r.botId ?? undefined,
    text: r.text,
    savedMessageId: r.savedMessageId,
    approval: r.approval,
    deliveryAttemptId: r.deliveryAttemptId?.trim() || undefined,
    contextConversationId: r.contextConversationId?.trim() || undefined,
    receiptId: r.receiptId ?? undefined,
  });
}

// A plain text message; null (nothing queued) when the channel, chat or text is blank.
export async function queueChannelText(outbox: OutboxWriter, r: RowInput & { text: string }): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  const text = r.text.trim();
  if (!channelId || !chatId || !text) return null;
  return (await queue(outbox, { ...r, channelId, chatId, text })).id;
}

// A task's remote-route delivery: the text with its delivery attempt; `queued` is false when
// nothing new was written.
export function queueDeliveryText(outbox: OutboxWriter, r: RowInput & { text: string }): Promise<Queued> {
  return queue(outbox, r);
}

// The back-end notes each chat prompt an agent accepts (`channel_prompt_receipts`) until its turn
// ends: the note goes with the reply it queues, or when the turn ends without one. A restart tells
// the sender of every prompt whose note is left that it was not finished.
export async function clearPromptReceipt(outbox: OutboxWriter, receiptId: string): Promise<void> {
  await outbox.invoke("clear_channel_prompt_receipt", { receiptId });
}

// A reply whose text is a saved assistant message: the outbox reads the message when it sends.
// With `receiptId`, the prompt's note is cleared in the transaction that queues the row.
export async function queueSavedMessage(
  outbox: OutboxWriter,
  r: RowInput & { messageId: string; receiptId?: string | null },
): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  if (!channelId || !chatId || !r.messageId) return null;
  return (await queue(outbox, { ...r, channelId, chatId, savedMessageId: r.messageId })).id;
}

export async function queueApprovalRequest(
  outbox: OutboxWriter,
  r: RowInput & { request: ChannelApprovalPayload },
): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  if (!channelId || !chatId || !r.request.title?.trim()) return null;
  return (await queue(outbox, { ...r, channelId, chatId, approval: r.request })).id;
}
