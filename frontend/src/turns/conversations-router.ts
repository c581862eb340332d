// Conversation tools over the application database: listing, reading, sessions and their
// activity, renaming, deleting and archiving. The conversation or session a turn runs in is never
// deleted or archived from inside it.
import { parseJsonOr } from "../contract";
import { NOW_SQL, type SqlRunner } from "../db";
import { DEFAULT_TITLE, deleteConversation, getConversation, renameConversation } from "./conversation-db";
import { type FamilyRouter, clamp, fail, json, ok, text } from "../tools";
import { charLength, firstChars } from "../text";

// Message text longer than this is cut in read_conversation_messages.
export const MESSAGE_TEXT_LIMIT = 4000;
const cut = (s: string) => {
  const length = s.length > MESSAGE_TEXT_LIMIT ? charLength(s) : s.length;
  return length > MESSAGE_TEXT_LIMIT
    ? `${firstChars(s, MESSAGE_TEXT_LIMIT)}… [${length - MESSAGE_TEXT_LIMIT} more characters]`
    : s;
};
const likeEscape = (s: string) => s.replace(/[\\%_]/g, (c) => `\\${c}`);

export function conversationsRouter(deps: { db: () => Promise<SqlRunner> }): FamilyRouter {
  return async (call, ctx) => {
    const i = call.input ?? {};
    const db = await deps.db();
    switch (call.name) {
      case "list_conversations": {
        const query = text(i.query);
        const limit = clamp(i.limit, 20, 1, 100);
        const rows = await db.select<Record<string, unknown>>(
          `SELECT c.id, c.title, c.workspace_path, c.bot_id, c.session_id, c.updated_at,
             (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) AS message_count
           FROM conversations c ${query ? "WHERE c.title LIKE $2 ESCAPE '\\'" : ""} ORDER BY c.updated_at DESC, c.id LIMIT $1`,
          query ? [limit, `%${likeEscape(query)}%`] : [limit],
        );
        if (!rows.length)
          return ok(call.id, query ? `No conversations match "${query}".` : "There are no conversations.");
        return json(
          call.id,
          rows.map((r) => ({
            id: r.id,
            title: r.title,
            workspacePath: r.workspace_path ?? null,
            agentId: r.bot_id ?? null,
            sessionId: r.session_id ?? null,
            updatedAt: r.updated_at,
            messageCount: Number(r.message_count),
            current: r.id === ctx.conversationId,
          })),
        );
      }
      case "read_conversation_messages": {
        const id = text(i.conversation_id);
        if (!id) return fail(call.id, "read_conversation_messages requires conversation_id.");
        if (!(await getConversation(db, id))) return fail(call.id, `No conversation "${id}" exists.`);
        const limit = clamp(i.limit, 20, 1, 100);
        const before = text(i.before);
        let bound = Number.MAX_SAFE_INTEGER;
        if (before) {
          const row = (
            await db.select<{ sequence: number }>(
              "SELECT sequence FROM messages WHERE id = $1 AND conversation_id = $2",
              [before, id],
            )
          )[0];
          if (!row) return fail(call.id, `No message "${before}" in that conversation.`);
          bound = Number(row.sequence);
        }
        const rows = await db.select<{
          id: string;
          role: string;
          content: string;
          tool_calls: string | null;
          sequence: number;
          created_at: string;
        }>(
          "SELECT id, role, content, tool_calls, sequence, created_at FROM messages WHERE conversation_id = $1 AND sequence < $2 ORDER BY sequence DESC LIMIT $3",
          [id, bound, limit],
        );
        rows.reverse();
        return json(
          call.id,
          rows.map((m) => ({
            id: m.id,
            role: m.role,
            sequence: Number(m.sequence),
            createdAt: m.created_at,
            content: cut(m.content ?? ""),
            ...(m.tool_calls
              ? {
                  toolCalls: parseJsonOr<Array<{ name?: string }>>(m.tool_calls, [])
                    .map((t) => t?.name)
                    .filter(Boolean),
                }
              : {}),
          })),
        );
      }
      case "get_session_state":
      case "list_session_activity": {
        const id = text(i.session_id) ?? ctx.sessionId ?? undefined;
        if (!id) return fail(call.id, `${call.name} requires session_id.`);
        const s = (
          await db.select<Record<string, unknown>>(
            "SELECT id, kind, bot_id, scope_key, status, state_json, created_at, last_used_at, archived_at FROM sessions WHERE id = $1",
            [id],
          )
        )[0];
        if (!s) return fail(call.id, `No session "${id}" exists.`);
        if (call.name === "get_session_state") {
          const conversations = await db.select<{ id: string; title: string }>(
            "SELECT id, title FROM conversations WHERE session_id = $1 ORDER BY updated_at DESC LIMIT 20",
            [id],
          );
          return json(call.id, {
            id: s.id,
            kind: s.kind,
            agentId: s.bot_id ?? null,
            scopeKey: s.scope_key ?? null,
            status: s.status,
            createdAt: s.created_at,
            lastUsedAt: s.last_used_at,
            archivedAt: s.archived_at ?? null,
            state: parseJsonOr(s.state_json, {}),
            conversations,
          });
        }
        const rows = await db.select<Record<string, unknown>>(
          "SELECT tool_name, status, conversation_id, model, created_at FROM tool_call_usage_events WHERE session_id = $1 ORDER BY created_at DESC LIMIT $2",
          [id, clamp(i.limit, 20, 1, 100)],
        );
        if (!rows.length) return ok(call.id, "No tool activity is recorded for this session.");
        return json(
          call.id,
          rows.map((r) => ({
            tool: r.tool_name,
            status: r.status ?? null,
            conversationId: r.conversation_id ?? null,
            model: r.model ?? null,
            at: r.created_at,
          })),
        );
      }
      case "update_conversation": {
        const id = text(i.conversation_id);
        const title = text(i.title);
        if (!id) return fail(call.id, "update_conversation requires conversation_id.");
        if (!title) return fail(call.id, "update_conversation requires a non-empty title.");
        if (!(await renameConversation(db, id, title))) return fail(call.id, `No conversation "${id}" exists.`);
        return ok(call.id, `Renamed the conversation to "${(await getConversation(db, id))?.title ?? title}".`);
      }
      case "delete_conversation": {
        const id = text(i.conversation_id);
        if (!id) return fail(call.id, "delete_conversation requires conversation_id.");
        if (id === ctx.conversationId) return fail(call.id, "This conversation is running and cannot delete itself.");
        const c = await getConversation(db, id);
        if (!c) return fail(call.id, `No conversation "${id}" exists.`);
        await deleteConversation(db, id);
        return ok(call.id, `Deleted the conversation "${c.title || DEFAULT_TITLE}".`);
      }
      case "archive_session": {
        const id = text(i.session_id);
        if (!id) return fail(call.id, "archive_session requires session_id.");
        if (id === ctx.sessionId) return fail(call.id, "This session is running and cannot archive itself.");
        const r = await db.execute(
          `UPDATE sessions SET status = 'archived', archived_at = ${NOW_SQL}, updated_at = ${NOW_SQL} WHERE id = $1 AND status = 'active'`,
          [id],
        );
        if (r.rowsAffected) return ok(call.id, "Archived the session.");
        const exists = (await db.select("SELECT 1 FROM sessions WHERE id = $1", [id])).length > 0;
        return exists ? ok(call.id, "The session was already archived.") : fail(call.id, `No session "${id}" exists.`);
      }
    }
    return null;
  };
}
