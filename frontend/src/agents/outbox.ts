// Rows of the channel outbox the front-end writes itself; the back-end's outbox worker sends them.
import { NOW_SQL, type SqlRunner } from "../db/session";
import { newId } from "../turns/ids";

export const CHANNEL_SYSTEM_BOT_ID = "__channel_system__";

// The serialised approval message the outbox renders for its chat network.
export interface ChannelApprovalPayload {
  title: string;
  description: string;
  detail: string | null;
  requester_id: string;
  code: string;
  allow_bare_command: boolean;
  platform: string | null;
  trigger_word: string | null;
}

interface RowInput {
  botId?: string | null;
  channelId: string;
  chatId: string;
  deliveryAttemptId?: string | null;
  contextConversationId?: string | null;
}

async function insertRow(db: SqlRunner, r: RowInput & { id: string; messageId: string; content: string | null; kind: string; payloadJson: string | null }): Promise<void> {
  await db.execute(
    `INSERT OR IGNORE INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, kind, payload_json, delivery_attempt_id,
       context_conversation_id, status, created_at, updated_at)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 'pending', ${NOW_SQL}, ${NOW_SQL})`,
    [r.id, r.botId?.trim() || CHANNEL_SYSTEM_BOT_ID, r.channelId, r.chatId, r.messageId, r.content, r.kind, r.payloadJson,
      r.deliveryAttemptId?.trim() || null, r.contextConversationId?.trim() || null],
  );
}

// A plain text message; null (nothing queued) when the channel, chat or text is blank.
export async function queueChannelText(db: SqlRunner, r: RowInput & { text: string }): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  const text = r.text.trim();
  if (!channelId || !chatId || !text) return null;
  const id = newId();
  await insertRow(db, { ...r, channelId, chatId, id, messageId: id, content: text, kind: "message", payloadJson: null });
  return id;
}

// The back-end notes each chat prompt an agent accepts (`channel_prompt_receipts`) until its turn
// ends: the note goes with the reply it queues, or when the turn ends without one. A restart tells
// the sender of every prompt whose note is left that it was not finished.
export async function clearPromptReceipt(db: SqlRunner, receiptId: string): Promise<void> {
  await db.execute("DELETE FROM channel_prompt_receipts WHERE id = $1", [receiptId]);
}

// One transaction when the runner has them (the application's session does).
async function atomically(db: SqlRunner, body: (tx: SqlRunner) => Promise<void>): Promise<void> {
  const session = db as SqlRunner & { transaction?: (b: (tx: SqlRunner) => Promise<void>) => Promise<void> };
  if (typeof session.transaction === "function") await session.transaction(body);
  else await body(db);
}

// A reply whose text is a saved assistant message: the outbox reads the message when it sends.
// With `receiptId`, the prompt's note is cleared in the same transaction.
export async function queueSavedMessage(db: SqlRunner, r: RowInput & { messageId: string; receiptId?: string | null }): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  if (!channelId || !chatId || !r.messageId) return null;
  const id = newId();
  const row = { ...r, channelId, chatId, id, messageId: r.messageId, content: null, kind: "message", payloadJson: null };
  const receiptId = r.receiptId;
  if (!receiptId) await insertRow(db, row);
  else await atomically(db, async (tx) => {
    await insertRow(tx, row);
    await clearPromptReceipt(tx, receiptId);
  });
  return id;
}

export async function queueApprovalRequest(db: SqlRunner, r: RowInput & { request: ChannelApprovalPayload }): Promise<string | null> {
  const channelId = r.channelId.trim();
  const chatId = r.chatId.trim();
  if (!channelId || !chatId || !r.request.title?.trim()) return null;
  const id = newId();
  await insertRow(db, { ...r, channelId, chatId, id, messageId: id, content: null, kind: "approval_request", payloadJson: JSON.stringify(r.request) });
  return id;
}
