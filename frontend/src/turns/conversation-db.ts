// The conversation rows the turn engine reads and writes: conversations, messages, sessions and
// the crash-safe drafts of answers still being written.
import { parseJsonOr } from "../contract";
import { NOW_SQL, type SqlRunner } from "../db";
import type { AnswerState, TimelineEntry, ToolCallRecord } from "./timeline";
import { firstChars } from "../text";

export interface ConversationRow {
  id: string;
  title: string;
  workspace_path: string | null;
  provider_id: string | null;
  model: string | null;
  session_id: string | null;
  bot_id: string | null;
  directory_access_json: string | null;
  created_at: string;
  updated_at: string;
}

export interface MessageRow {
  id: string;
  conversation_id: string;
  role: "user" | "assistant" | "tool";
  content: string;
  tool_calls: string | null;
  metadata: string | null;
  sequence: number;
  created_at: string;
}

export interface DraftPayload {
  assistantMessageId: string;
  userMessageId: string;
  content: string;
  reasoning: string;
  toolCalls: ToolCallRecord[];
  timeline: TimelineEntry[];
  createdAt: string;
  model: string | null;
  providerName: string | null;
  providerType: string | null;
  routedBy: unknown;
}

export const DEFAULT_TITLE = "New Conversation";

export async function createConversation(
  db: SqlRunner,
  id: string,
  fields: { title?: string; providerId?: string | null; model?: string | null; workspacePath?: string | null } = {},
): Promise<void> {
  await db.execute(
    `INSERT INTO conversations (id, title, provider_id, model, workspace_path, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, ${NOW_SQL}, ${NOW_SQL})`,
    [id, fields.title ?? DEFAULT_TITLE, fields.providerId ?? null, fields.model ?? null, fields.workspacePath ?? null],
  );
}

export async function listConversations(db: SqlRunner): Promise<ConversationRow[]> {
  return db.select<ConversationRow & Record<string, unknown>>(
    "SELECT id, title, workspace_path, provider_id, model, session_id, bot_id, directory_access_json, created_at, updated_at FROM conversations ORDER BY updated_at DESC, id",
  );
}

export async function getConversation(db: SqlRunner, id: string): Promise<ConversationRow | null> {
  const rows = await db.select<ConversationRow & Record<string, unknown>>(
    "SELECT id, title, workspace_path, provider_id, model, session_id, bot_id, directory_access_json, created_at, updated_at FROM conversations WHERE id = $1",
    [id],
  );
  return rows[0] ?? null;
}

export async function touchConversation(db: SqlRunner, id: string): Promise<void> {
  await db.execute(`UPDATE conversations SET updated_at = ${NOW_SQL} WHERE id = $1`, [id]);
}

export async function setConversationFields(
  db: SqlRunner,
  id: string,
  fields: { title?: string; workspacePath?: string | null; providerId?: string; model?: string; sessionId?: string },
): Promise<void> {
  const cols: Array<[string, unknown]> = [];
  if (fields.title !== undefined) cols.push(["title", fields.title]);
  if (fields.workspacePath !== undefined) cols.push(["workspace_path", fields.workspacePath]);
  if (fields.providerId !== undefined) cols.push(["provider_id", fields.providerId]);
  if (fields.model !== undefined) cols.push(["model", fields.model]);
  if (fields.sessionId !== undefined) cols.push(["session_id", fields.sessionId]);
  if (!cols.length) return;
  await db.execute(`UPDATE conversations SET ${cols.map(([c], i) => `${c} = $${i + 2}`).join(", ")} WHERE id = $1`, [
    id,
    ...cols.map(([, v]) => v),
  ]);
}

// Longest title a rename keeps.
export const TITLE_LIMIT = 200;

// Renames a conversation (the title trimmed and cut to its limit); false when no such conversation.
export async function renameConversation(db: SqlRunner, id: string, title: string): Promise<boolean> {
  const r = await db.execute(`UPDATE conversations SET title = $1, updated_at = ${NOW_SQL} WHERE id = $2`, [
    firstChars(title.trim(), TITLE_LIMIT),
    id,
  ]);
  return r.rowsAffected > 0;
}

// Gives a conversation a title only while it still has the one it had (`from`); false otherwise.
export async function renameConversationFrom(db: SqlRunner, id: string, from: string, title: string): Promise<boolean> {
  const r = await db.execute("UPDATE conversations SET title = $1 WHERE id = $2 AND title IS $3", [title, id, from]);
  return r.rowsAffected > 0;
}

export async function deleteConversation(db: SqlRunner, id: string): Promise<void> {
  await db.execute("DELETE FROM conversations WHERE id = $1", [id]);
}

export async function listMessages(db: SqlRunner, conversationId: string): Promise<MessageRow[]> {
  return db.select<MessageRow & Record<string, unknown>>(
    "SELECT id, conversation_id, role, content, tool_calls, metadata, sequence, created_at FROM messages WHERE conversation_id = $1 ORDER BY sequence, created_at",
    [conversationId],
  );
}

// Inserts at the next sequence of the conversation (one statement, so two writers cannot collide).
export async function insertMessage(
  db: SqlRunner,
  m: {
    id: string;
    conversationId: string;
    role: "user" | "assistant";
    content: string;
    toolCalls?: ToolCallRecord[] | null;
    metadata?: Record<string, unknown> | null;
    createdAt?: string;
  },
): Promise<void> {
  await db.execute(
    `INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence, created_at)
     VALUES ($1, $2, $3, $4, $5, $6, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE conversation_id = $2), COALESCE($7, ${NOW_SQL}))`,
    [
      m.id,
      m.conversationId,
      m.role,
      m.content,
      m.toolCalls && m.toolCalls.length ? JSON.stringify(m.toolCalls) : null,
      m.metadata ? JSON.stringify(m.metadata) : null,
      m.createdAt ?? null,
    ],
  );
}

export async function messageCount(db: SqlRunner, conversationId: string): Promise<number> {
  const rows = await db.select<{ n: number }>("SELECT count(*) AS n FROM messages WHERE conversation_id = $1", [
    conversationId,
  ]);
  return Number(rows[0]?.n ?? 0);
}

// The conversation's own access switches: computer use (off unless turned on) and the search lens
// (on unless turned off).
export async function conversationSwitches(
  db: SqlRunner,
  conversationId: string,
): Promise<{ computerUse: boolean; searchLens: boolean }> {
  const rows = await db
    .select<{ computer_use_enabled: unknown; search_lens_enabled: unknown }>(
      "SELECT computer_use_enabled, search_lens_enabled FROM conversations WHERE id = $1",
      [conversationId],
    )
    .catch(() => []);
  const r = rows[0];
  return {
    computerUse: Number(r?.computer_use_enabled) === 1,
    searchLens: r ? Number(r.search_lens_enabled ?? 1) !== 0 : true,
  };
}

// ---- drafts ----

export function isValidDraft(p: unknown): p is DraftPayload {
  if (!p || typeof p !== "object") return false;
  const d = p as Record<string, unknown>;
  return ["assistantMessageId", "userMessageId", "content", "createdAt"].every((k) => typeof d[k] === "string");
}

export function draftFromAnswer(
  a: AnswerState,
  extra: {
    userMessageId: string;
    createdAt: string;
    model: string | null;
    providerName: string | null;
    providerType: string | null;
    routedBy?: unknown;
  },
): DraftPayload {
  return {
    assistantMessageId: a.id,
    userMessageId: extra.userMessageId,
    content: a.content,
    reasoning: a.reasoning,
    toolCalls: a.toolCalls,
    timeline: a.timeline,
    createdAt: extra.createdAt,
    model: extra.model,
    providerName: extra.providerName,
    providerType: extra.providerType,
    routedBy: extra.routedBy ?? null,
  };
}

export async function upsertDraft(db: SqlRunner, conversationId: string, payload: DraftPayload): Promise<void> {
  await db.execute(
    `INSERT INTO assistant_turn_drafts (id, conversation_id, payload, created_at, updated_at) VALUES ($1, $2, $3, ${NOW_SQL}, ${NOW_SQL})
     ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at`,
    [payload.assistantMessageId, conversationId, JSON.stringify(payload)],
  );
}

export async function deleteDraft(db: SqlRunner, id: string): Promise<void> {
  await db.execute("DELETE FROM assistant_turn_drafts WHERE id = $1", [id]);
}

export async function listDrafts(
  db: SqlRunner,
  conversationId: string,
): Promise<Array<{ id: string; payload: string }>> {
  return db.select<{ id: string; payload: string }>(
    "SELECT id, payload FROM assistant_turn_drafts WHERE conversation_id = $1 ORDER BY updated_at, id",
    [conversationId],
  );
}

// ---- sessions ----

export interface SessionRow {
  id: string;
  kind: string;
  state_json: string;
}

export async function loadOrCreateSession(
  db: SqlRunner,
  conv: ConversationRow,
  newId: () => string,
): Promise<{ id: string; state: Record<string, unknown> }> {
  if (conv.session_id) {
    const rows = await db.select<SessionRow & Record<string, unknown>>(
      "SELECT id, kind, state_json FROM sessions WHERE id = $1",
      [conv.session_id],
    );
    if (rows[0]) return { id: rows[0].id, state: parseJsonOr(rows[0].state_json, {}) };
  }
  const id = newId();
  const state = {
    providerId: conv.provider_id,
    model: conv.model,
    workspacePath: conv.workspace_path,
    turnCount: 0,
    tasks: [],
  };
  await db.execute(
    `INSERT INTO sessions (id, kind, bot_id, state_json, created_at, updated_at, last_used_at) VALUES ($1, $2, $3, $4, ${NOW_SQL}, ${NOW_SQL}, ${NOW_SQL})`,
    [id, conv.bot_id ? "bot" : "chat", conv.bot_id, JSON.stringify(state)],
  );
  await setConversationFields(db, conv.id, { sessionId: id });
  return { id, state };
}

export async function saveSessionState(db: SqlRunner, id: string, state: Record<string, unknown>): Promise<void> {
  await db.execute(
    `UPDATE sessions SET state_json = $2, updated_at = ${NOW_SQL}, last_used_at = ${NOW_SQL} WHERE id = $1`,
    [id, JSON.stringify(state)],
  );
}

// Appends an entry to the conversation's session activity (the last 24 entries plus the new one);
// a conversation without a session records nothing.
export async function appendConversationActivity(
  db: SqlRunner,
  conversationId: string,
  entry: Record<string, unknown>,
): Promise<void> {
  const conv = await getConversation(db, conversationId);
  if (!conv?.session_id) return;
  const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
    conv.session_id,
  ]);
  if (!rows.length) return;
  const state = parseJsonOr<Record<string, unknown>>(rows[0].state_json, {});
  const list = Array.isArray(state.activity) ? (state.activity as unknown[]) : [];
  state.activity = [...list.slice(-24), entry];
  await db.execute("UPDATE sessions SET state_json = $2 WHERE id = $1", [conv.session_id, JSON.stringify(state)]);
}

// A saved shortcut's use in the conversation's session activity.
export async function recordShortcutUse(
  db: SqlRunner,
  conversationId: string,
  use: { shortcutName: string; args: string; failed: boolean; id: string; at: Date },
): Promise<void> {
  await appendConversationActivity(db, conversationId, {
    id: use.id,
    at: use.at.toISOString(),
    kind: "command",
    commandName: use.shortcutName,
    title: use.failed ? `Shortcut /${use.shortcutName} failed` : `Ran shortcut /${use.shortcutName}`,
    detail: use.args.trim() || null,
    status: use.failed ? "failed" : "completed",
    tone: "conversation",
  });
}

// The database handle the conversation stores take; the chat's views hand it on and never query it.
export type ConversationDb = SqlRunner;

// Every column of one conversation, for a copy that must carry them all (a chat handed to an agent).
export async function getConversationColumns<T extends object>(
  db: SqlRunner,
  id: string,
): Promise<(T & Record<string, unknown>) | null> {
  const rows = await db.select<T & Record<string, unknown>>("SELECT * FROM conversations WHERE id = $1", [id]);
  return rows[0] ?? null;
}
