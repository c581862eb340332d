// An agent keeps one running conversation per place it is talked to: a chat of a connected chat
// network, a paired mobile device, or the local chat window. A scope key names that place; the
// agent's active session for the key holds the conversation.
import { parseJsonOr } from "../contract";
import { NOW_SQL, type SqlRunner } from "../db";
import { normalizePath, type DirectoryAccessEntry } from "../permissions";
import { type ConversationRow, newId } from "../turns";
import { cutChars } from "../text";

export const buildBotSessionScopeKey = (channelId: string, chatId: string) => `${channelId}::${chatId}`;
export const buildLocalBotSessionScopeKey = (botId: string) => `local::${botId}`;
export const buildRemoteBotSessionScopeKey = (deviceId: string, botId: string) => `remote::${deviceId}::${botId}`;

export function buildBotConversationTitle(seed: string | null | undefined): string {
  const t = (seed ?? "").trim().replace(/\s+/g, " ");
  if (!t) return "Agent Conversation";
  return `Agent: ${cutChars(t, 40, "…")}`;
}

const isInsideOrSame = (path: string, root: string) =>
  path === root || path.startsWith(root.endsWith("/") ? root : `${root}/`);

// Extra folders normalised against the workspace: unusable entries and entries inside the
// workspace or containing it are dropped, and one folder listed twice is read-write when either is.
export function normalizeDirectoryAccess(
  entries: DirectoryAccessEntry[],
  workspacePath: string | null,
): DirectoryAccessEntry[] {
  const ws = workspacePath ? normalizePath(workspacePath) : null;
  const out = new Map<string, DirectoryAccessEntry>();
  for (const e of entries) {
    const raw = typeof e?.path === "string" ? e.path.trim() : "";
    if (!raw) continue;
    const path = normalizePath(raw);
    if (!path) continue;
    if (ws && (isInsideOrSame(path, ws) || isInsideOrSame(ws, path))) continue;
    const access = e.access === "read_write" ? "read_write" : "read_only";
    const known = out.get(path);
    out.set(path, {
      path: known?.path ?? path,
      access: known?.access === "read_write" || access === "read_write" ? "read_write" : "read_only",
    });
  }
  return [...out.values()];
}

export function buildHandoffWorkspaceAccess(a: {
  sourceWorkspacePath?: string | null;
  sourceDirectoryAccess?: DirectoryAccessEntry[] | null;
  targetWorkspacePath?: string | null;
  targetDirectoryAccess?: DirectoryAccessEntry[] | null;
}): { workspacePath: string | null; directoryAccess: DirectoryAccessEntry[] } {
  const source = a.sourceWorkspacePath?.trim() || null;
  const target = a.targetWorkspacePath?.trim() || null;
  const workspacePath = source ?? target ?? null;
  const entries: DirectoryAccessEntry[] = [...(a.sourceDirectoryAccess ?? [])];
  if (target && target !== workspacePath) entries.push({ path: target, access: "read_write" });
  entries.push(...(a.targetDirectoryAccess ?? []));
  return { workspacePath, directoryAccess: normalizeDirectoryAccess(entries, workspacePath) };
}

export interface ScopedConversationParams {
  botId: string;
  scopeKey: string;
  titleSeed?: string | null;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  providerId?: string | null;
  model?: string | null;
  folderId?: string | null;
  workingStyle?: string | null;
  computerUseEnabled?: boolean;
  searchLensEnabled?: boolean;
  dataProtectionEnabled?: boolean;
  dataProtectionToolOutputsEnabled?: boolean;
}

export interface AgentConversation extends ConversationRow {
  folder_id: string | null;
  working_style: string | null;
  computer_use_enabled: number | null;
  search_lens_enabled: number | null;
  data_protection_enabled: number | null;
  data_protection_tool_outputs_enabled: number | null;
}

const CONVERSATION_COLUMNS = `c.id, c.title, c.session_id, c.workspace_path, c.directory_access_json, c.provider_id, c.model, c.working_style,
  c.folder_id, c.bot_id, c.computer_use_enabled, c.search_lens_enabled, c.data_protection_enabled, c.data_protection_tool_outputs_enabled,
  c.created_at, c.updated_at`;

export async function loadAgentConversation(db: SqlRunner, id: string): Promise<AgentConversation | null> {
  const rows = await db.select<AgentConversation & Record<string, unknown>>(
    `SELECT ${CONVERSATION_COLUMNS} FROM conversations c WHERE c.id = $1`,
    [id],
  );
  return rows[0] ?? null;
}

export function conversationDirectoryAccess(c: Pick<ConversationRow, "directory_access_json">): DirectoryAccessEntry[] {
  const list = parseJsonOr<unknown>(c.directory_access_json, []);
  return Array.isArray(list) ? (list as DirectoryAccessEntry[]).filter((e) => e && typeof e.path === "string") : [];
}

export async function getActiveScopedConversation(
  db: SqlRunner,
  botId: string,
  scopeKey: string,
): Promise<AgentConversation | null> {
  const rows = await db.select<AgentConversation & Record<string, unknown>>(
    `SELECT ${CONVERSATION_COLUMNS} FROM conversations c JOIN sessions s ON s.id = c.session_id
     WHERE s.bot_id = $1 AND s.scope_key = $2 AND s.status = 'active'
     ORDER BY s.last_used_at DESC, c.created_at DESC LIMIT 1`,
    [botId, scopeKey],
  );
  return rows[0] ?? null;
}

export async function listRecentAgentConversations(
  db: SqlRunner,
  botId: string,
  limit = 5,
): Promise<Array<{ id: string; title: string; updated_at: string }>> {
  return db.select<{ id: string; title: string; updated_at: string }>(
    `SELECT c.id, c.title, s.last_used_at AS updated_at FROM conversations c JOIN sessions s ON s.id = c.session_id
     WHERE s.bot_id = $1 AND EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id)
     ORDER BY s.last_used_at DESC, c.updated_at DESC LIMIT $2`,
    [botId, Math.max(1, Math.floor(limit))],
  );
}

async function createAgentConversation(
  db: SqlRunner,
  p: ScopedConversationParams,
  failure: string,
): Promise<AgentConversation> {
  const id = newId();
  const state = {
    lastProviderId: p.providerId ?? null,
    lastModel: p.model ?? null,
    lastWorkspacePath: p.workspacePath ?? null,
  };
  await db.execute(
    `INSERT INTO sessions (id, kind, bot_id, scope_key, status, state_json, created_at, updated_at, last_used_at)
     VALUES ($1, 'bot', $2, $3, 'active', $4, ${NOW_SQL}, ${NOW_SQL}, ${NOW_SQL})`,
    [id, p.botId, p.scopeKey, JSON.stringify(state)],
  );
  try {
    await db.execute(
      `INSERT INTO conversations (id, title, workspace_path, directory_access_json, provider_id, model, working_style, folder_id, bot_id, session_id,
         computer_use_enabled, search_lens_enabled, data_protection_enabled, data_protection_tool_outputs_enabled, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $1, $10, $11, $12, $13, ${NOW_SQL}, ${NOW_SQL})`,
      [
        id,
        p.titleSeed === undefined || p.titleSeed === null ? "New Conversation" : buildBotConversationTitle(p.titleSeed),
        p.workspacePath ?? null,
        JSON.stringify(p.directoryAccess ?? []),
        p.providerId ?? null,
        p.model ?? null,
        p.workingStyle ?? null,
        p.folderId ?? null,
        p.botId,
        p.computerUseEnabled ? 1 : 0,
        p.searchLensEnabled === false ? 0 : 1,
        p.dataProtectionEnabled ? 1 : 0,
        p.dataProtectionToolOutputsEnabled ? 1 : 0,
      ],
    );
  } catch (err) {
    await db.execute("DELETE FROM sessions WHERE id = $1", [id]).catch(() => {});
    throw err;
  }
  const created = await loadAgentConversation(db, id);
  if (!created) throw new Error(`Failed to load agent conversation ${id} after ${failure}`);
  return created;
}

export async function getOrCreateScopedBotConversation(
  db: SqlRunner,
  p: ScopedConversationParams,
): Promise<AgentConversation> {
  return (await getActiveScopedConversation(db, p.botId, p.scopeKey)) ?? createAgentConversation(db, p, "creation");
}

const archiveSession = (db: SqlRunner, sessionId: string) =>
  db.execute(
    `UPDATE sessions SET status = 'archived', archived_at = COALESCE(archived_at, ${NOW_SQL}), updated_at = ${NOW_SQL}, last_used_at = ${NOW_SQL} WHERE id = $1`,
    [sessionId],
  );

export async function resetScopedBotConversation(
  db: SqlRunner,
  p: ScopedConversationParams & { pruneEmptyDrafts?: boolean },
): Promise<AgentConversation> {
  const current = await getActiveScopedConversation(db, p.botId, p.scopeKey);
  if (current?.session_id) await archiveSession(db, current.session_id);
  const created = await createAgentConversation(db, p, "reset");
  if (p.pruneEmptyDrafts) {
    const empty = await db.select<{ id: string; session_id: string | null }>(
      `SELECT c.id, c.session_id FROM conversations c JOIN sessions s ON s.id = c.session_id
       WHERE s.bot_id = $1 AND s.scope_key = $2 AND c.id <> $3 AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id)`,
      [p.botId, p.scopeKey, created.id],
    );
    for (const row of empty) {
      await db.execute("DELETE FROM conversations WHERE id = $1", [row.id]);
      if (row.session_id)
        await db.execute(
          "DELETE FROM sessions WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM conversations WHERE session_id = $1)",
          [row.session_id],
        );
    }
  }
  return created;
}

export async function handoffConversationToBot(
  db: SqlRunner,
  p: {
    conversationId: string;
    botId: string;
    scopeKey: string;
    titleSeed?: string | null;
    workspacePath?: string | null;
    directoryAccess?: DirectoryAccessEntry[];
    providerId?: string | null;
    model?: string | null;
  },
): Promise<AgentConversation> {
  const conv = await loadAgentConversation(db, p.conversationId);
  if (!conv) throw new Error(`Conversation ${p.conversationId} not found`);
  const active = await getActiveScopedConversation(db, p.botId, p.scopeKey);
  if (active?.session_id && active.id !== conv.id) await archiveSession(db, active.session_id);
  let sessionId = conv.session_id;
  let state: Record<string, unknown> = {};
  if (sessionId) {
    const rows = await db.select<{ state_json: string }>("SELECT state_json FROM sessions WHERE id = $1", [sessionId]);
    if (rows[0]) state = parseJsonOr<Record<string, unknown>>(rows[0].state_json, {});
    else sessionId = null;
  }
  if (!sessionId) {
    sessionId = conv.id;
    const taken = await db.select<{ id: string }>("SELECT id FROM sessions WHERE id = $1", [sessionId]);
    if (taken.length) sessionId = newId();
    await db.execute(
      `INSERT INTO sessions (id, kind, state_json, created_at, updated_at, last_used_at) VALUES ($1, 'chat', '{}', ${NOW_SQL}, ${NOW_SQL}, ${NOW_SQL})`,
      [sessionId],
    );
  }
  const nextState = {
    ...state,
    lastProviderId: p.providerId ?? null,
    lastModel: p.model ?? null,
    lastWorkspacePath: p.workspacePath ?? null,
  };
  await db.execute(
    `UPDATE sessions SET kind = 'bot', bot_id = $2, scope_key = $3, status = 'active', archived_at = NULL, state_json = $4,
       updated_at = ${NOW_SQL}, last_used_at = ${NOW_SQL} WHERE id = $1`,
    [sessionId, p.botId, p.scopeKey, JSON.stringify(nextState)],
  );
  await db.execute(
    `UPDATE conversations SET title = $2, workspace_path = $3, directory_access_json = $4, provider_id = $5, model = $6, bot_id = $7, session_id = $8,
       updated_at = ${NOW_SQL} WHERE id = $1`,
    [
      conv.id,
      buildBotConversationTitle(p.titleSeed),
      p.workspacePath ?? null,
      JSON.stringify(p.directoryAccess ?? []),
      p.providerId ?? null,
      p.model ?? null,
      p.botId,
      sessionId,
    ],
  );
  const fresh = await loadAgentConversation(db, conv.id);
  if (!fresh) throw new Error(`Failed to load agent conversation ${conv.id} after handoff`);
  return fresh;
}
