// Memory packs with their revisions and full-text search, and the mounts that attach packs to
// conversations, folders, agents and the rest.
import { textOf } from "../contract";
import type { SqlRunner } from "../db";
import { newId } from "../ids";
import { WORKING_STYLES } from "../prompt";
import { iso, parse, type Json, type MemoryDeps, type MemoryPack } from "./records";
import { normalizePack, normalizeTags, searchDocument, type PackState } from "./state";

// ---- packs ----

// A row of PACK_SELECT: the pack's columns and its current revision's state.
type PackRow = {
  id: string;
  title: string;
  source_conversation_id: string | null;
  current_revision_id: string | null;
  archived: number;
  state_json: string | null;
  updated_at: string;
};

function packFrom(r: PackRow): MemoryPack {
  return {
    id: r.id,
    title: r.title,
    sourceConversationId: r.source_conversation_id ?? null,
    currentRevisionId: r.current_revision_id ?? null,
    archived: Number(r.archived) === 1,
    state: normalizePack(parse(r.state_json)),
    updatedAt: r.updated_at,
  };
}

const PACK_SELECT =
  "SELECT p.*, r.state_json FROM memory_packs p LEFT JOIN memory_pack_revisions r ON r.id = p.current_revision_id";

export async function getMemoryPackById(db: SqlRunner, id: string): Promise<MemoryPack | null> {
  const rows = await db.select<PackRow>(`${PACK_SELECT} WHERE p.id = $1`, [id]);
  return rows.length ? packFrom(rows[0]) : null;
}

export async function listMemoryBankPacks(db: SqlRunner, opts: { archived?: boolean } = {}): Promise<MemoryPack[]> {
  return (
    await db.select<PackRow>(`${PACK_SELECT} WHERE p.archived = $1 ORDER BY p.updated_at DESC`, [opts.archived ? 1 : 0])
  ).map(packFrom);
}

async function refreshSearchDoc(
  tx: SqlRunner,
  packId: string,
  revisionId: string,
  title: string,
  state: PackState,
  now: string,
): Promise<void> {
  const doc = searchDocument(title, state);
  await tx.execute(
    `INSERT INTO memory_pack_search_docs (pack_id, revision_id, title, summary, tags_json, content_text, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)
     ON CONFLICT (pack_id) DO UPDATE SET revision_id = excluded.revision_id, title = excluded.title, summary = excluded.summary, tags_json = excluded.tags_json,
       content_text = excluded.content_text, updated_at = excluded.updated_at`,
    [packId, revisionId, doc.title, doc.summary, JSON.stringify(doc.tags), doc.content, now],
  );
  const id = (await tx.select<{ id: number }>("SELECT id FROM memory_pack_search_docs WHERE pack_id = $1", [packId]))[0]
    .id;
  await tx.execute("DELETE FROM memory_pack_fts WHERE rowid = $1", [id]);
  await tx.execute(
    "INSERT INTO memory_pack_fts (rowid, title, summary, tags, content_text) VALUES ($1, $2, $3, $4, $5)",
    [id, doc.title, doc.summary, doc.tags.join(" "), doc.content],
  );
}

async function reindexSemantic(deps: MemoryDeps): Promise<void> {
  try {
    await deps.transport?.invoke("semantic_memory_search_reindex", {});
  } catch {
    /* the semantic index is optional */
  }
}

export async function createPackRevision(
  deps: MemoryDeps,
  packId: string,
  state: PackState,
  reason: string,
  from: { briefId?: string | null; conversationId?: string | null } = {},
): Promise<MemoryPack> {
  const now = iso(deps.env);
  const clean = normalizePack(state);
  await deps.db.transaction(async (tx) => {
    const pack = await tx.select<{ title: string }>("SELECT title FROM memory_packs WHERE id = $1", [packId]);
    if (!pack.length) throw new Error("Selected memory pack was not found.");
    const n =
      Number(
        (
          await tx.select<{ n: number }>(
            "SELECT COALESCE(MAX(revision_number), 0) AS n FROM memory_pack_revisions WHERE pack_id = $1",
            [packId],
          )
        )[0].n,
      ) + 1;
    const revisionId = newId();
    await tx.execute(
      "INSERT INTO memory_pack_revisions (id, pack_id, revision_number, state_json, created_from_brief_id, source_conversation_id, revision_reason, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      [revisionId, packId, n, JSON.stringify(clean), from.briefId ?? null, from.conversationId ?? null, reason, now],
    );
    await tx.execute("UPDATE memory_packs SET current_revision_id = $1, updated_at = $2 WHERE id = $3", [
      revisionId,
      now,
      packId,
    ]);
    await refreshSearchDoc(tx, packId, revisionId, pack[0].title, clean, now);
  });
  await reindexSemantic(deps);
  return (await getMemoryPackById(deps.db, packId))!;
}

export async function createMemoryPack(
  deps: MemoryDeps,
  title: string,
  state: PackState,
  reason: string,
  from: { briefId?: string | null; conversationId?: string | null } = {},
): Promise<MemoryPack> {
  const t = title.replace(/\s+/g, " ").trim();
  if (!t) throw new Error("Memory packs need a title.");
  const id = newId();
  const now = iso(deps.env);
  await deps.db.execute(
    "INSERT INTO memory_packs (id, title, source_conversation_id, archived, created_at, updated_at) VALUES ($1, $2, $3, 0, $4, $4)",
    [id, t, from.conversationId ?? null, now],
  );
  return createPackRevision(deps, id, state, reason, from);
}

export async function listPackRevisionHistory(
  db: SqlRunner,
  packId: string,
): Promise<Array<{ id: string; revisionNumber: number; reason: string | null; createdAt: string; state: PackState }>> {
  const rows = await db.select<{
    id: string;
    revision_number: number;
    revision_reason: string | null;
    created_at: string;
    state_json: string | null;
  }>("SELECT * FROM memory_pack_revisions WHERE pack_id = $1 ORDER BY revision_number DESC", [packId]);
  return rows.map((r) => ({
    id: r.id,
    revisionNumber: Number(r.revision_number),
    reason: r.revision_reason ?? null,
    createdAt: r.created_at,
    state: normalizePack(parse(r.state_json)),
  }));
}

async function requirePack(db: SqlRunner, id: string): Promise<MemoryPack> {
  const p = await getMemoryPackById(db, id);
  if (!p) throw new Error("Selected memory pack was not found.");
  return p;
}

export async function renameMemoryPackById(deps: MemoryDeps, id: string, title: string): Promise<MemoryPack> {
  const t = title.replace(/\s+/g, " ").trim();
  if (!t) throw new Error("Memory packs need a title.");
  const pack = await requirePack(deps.db, id);
  const now = iso(deps.env);
  await deps.db.transaction(async (tx) => {
    await tx.execute("UPDATE memory_packs SET title = $1, updated_at = $2 WHERE id = $3", [t, now, id]);
    if (pack.currentRevisionId) await refreshSearchDoc(tx, id, pack.currentRevisionId, t, pack.state, now);
  });
  await reindexSemantic(deps);
  return requirePack(deps.db, id);
}

export async function updateMemoryPackTagsById(
  deps: MemoryDeps,
  input: { packId: string; tags: string[] },
): Promise<MemoryPack> {
  const pack = await requirePack(deps.db, input.packId);
  const tags = normalizeTags(input.tags);
  if (JSON.stringify(tags) === JSON.stringify(pack.state.tags)) return pack;
  return createPackRevision(deps, pack.id, { ...pack.state, tags }, "edit-tags");
}

async function setArchived(deps: MemoryDeps, id: string, archived: boolean): Promise<MemoryPack> {
  await requirePack(deps.db, id);
  await deps.db.execute("UPDATE memory_packs SET archived = $1, updated_at = $2 WHERE id = $3", [
    archived ? 1 : 0,
    iso(deps.env),
    id,
  ]);
  return requirePack(deps.db, id);
}
export const archiveMemoryPackById = (deps: MemoryDeps, id: string) => setArchived(deps, id, true);
export const restoreMemoryPackById = (deps: MemoryDeps, id: string) => setArchived(deps, id, false);

export async function cloneMemoryPackById(deps: MemoryDeps, id: string): Promise<MemoryPack> {
  const pack = await requirePack(deps.db, id);
  return createMemoryPack(deps, `${pack.title} (copy)`, pack.state, `Cloned from "${pack.title}"`);
}

export async function deleteMemoryPackById(deps: MemoryDeps, id: string): Promise<void> {
  await deps.db.transaction(async (tx) => {
    const doc = await tx.select<{ id: number }>("SELECT id FROM memory_pack_search_docs WHERE pack_id = $1", [id]);
    if (doc.length) await tx.execute("DELETE FROM memory_pack_fts WHERE rowid = $1", [doc[0].id]);
    await tx.execute("UPDATE memory_packs SET current_revision_id = NULL WHERE id = $1", [id]);
    await tx.execute("DELETE FROM memory_packs WHERE id = $1", [id]);
  });
  await reindexSemantic(deps);
}

// ---- search ----

export function searchWords(query: string): string[] {
  const words = query
    .toLowerCase()
    .replace(/[_/:.\-]/g, " ")
    .replace(/[^\p{L}\p{N}\s]/gu, "")
    .split(/\s+/)
    .filter(Boolean);
  return [...new Set(words)];
}

export interface PackSearchHit {
  pack: MemoryPack;
  rank: number;
}

export async function runMemoryBankSearch(
  deps: MemoryDeps,
  query: string,
  opts: { archived?: boolean; limit?: number } = {},
): Promise<PackSearchHit[]> {
  const limit = Math.min(500, Math.max(1, Math.floor(opts.limit ?? 20)));
  const archived = opts.archived ? 1 : 0;
  const ranks = new Map<string, number>();
  const keep = (packId: string, rank: number) => {
    const r = ranks.get(packId);
    if (r === undefined || rank < r) ranks.set(packId, rank);
  };
  const semantic = new Map<string, number>();
  try {
    const hits = await deps.transport?.invoke("semantic_memory_search", { query, limit });
    for (const h of Array.isArray(hits) ? (hits as Json[]) : []) {
      const id = h.pack_id ?? h.packId ?? h.id;
      const score = Number(h.score);
      if (typeof id === "string" && Number.isFinite(score)) semantic.set(id, 900 - 100 * score);
    }
  } catch {
    /* no semantic hits */
  }
  const words = searchWords(query);
  if (words.length) {
    const fts = await deps.db.select<{ pack_id: string; rank: number }>(
      `SELECT d.pack_id, bm25(memory_pack_fts, 8.0, 3.0, 6.0, 1.0) AS rank FROM memory_pack_fts JOIN memory_pack_search_docs d ON d.id = memory_pack_fts.rowid
       JOIN memory_packs p ON p.id = d.pack_id WHERE memory_pack_fts MATCH $1 AND p.archived = $2 ORDER BY rank LIMIT $3`,
      [words.map((w) => `${w}*`).join(" AND "), archived, limit],
    );
    for (const r of fts) keep(r.pack_id, Number(r.rank));
    if (!fts.length) {
      const esc = (w: string) => w.replace(/[\\%_]/g, (c) => `\\${c}`);
      const conds = words.map(
        (_, i) =>
          `lower(d.title || ' ' || d.summary || ' ' || d.tags_json || ' ' || d.content_text) LIKE $${i + 3} ESCAPE '\\'`,
      );
      const like = await deps.db.select<{ pack_id: string }>(
        `SELECT d.pack_id FROM memory_pack_search_docs d JOIN memory_packs p ON p.id = d.pack_id WHERE p.archived = $1 AND ${conds.join(" AND ")} ORDER BY d.updated_at DESC LIMIT $2`,
        [archived, limit, ...words.map((w) => `%${esc(w)}%`)],
      );
      for (const r of like) keep(r.pack_id, 1000);
    }
  }
  for (const [id, rank] of semantic) keep(id, rank);
  const out: PackSearchHit[] = [];
  for (const [id, rank] of ranks) {
    const pack = await getMemoryPackById(deps.db, id);
    if (pack && pack.archived === !!archived) out.push({ pack, rank });
  }
  out.sort((a, b) => a.rank - b.rank || b.pack.updatedAt.localeCompare(a.pack.updatedAt));
  return out.slice(0, limit);
}

// ---- mounts ----

export type OwnerType = "conversation" | "folder" | "bot" | "scheduled_job" | "playbook" | "working_style";
const OWNER_TABLES: Record<OwnerType, [string, string]> = {
  conversation: ["conversations", "Conversation"],
  folder: ["chat_folders", "Folder"],
  bot: ["bots", "Agent"],
  scheduled_job: ["scheduled_jobs", "Scheduled job"],
  playbook: ["playbooks", "Playbook"],
  working_style: ["assistant_working_styles", "Working style"],
};

export async function attachPackToOwner(
  deps: MemoryDeps,
  input: { ownerType: OwnerType; ownerId: string; packId: string },
): Promise<void> {
  const ownerId = input.ownerId?.trim();
  if (!ownerId) throw new Error("Memory mounts need an owner id.");
  const [table, label] = OWNER_TABLES[input.ownerType] ?? [];
  if (!table) throw new Error(`Unknown memory mount owner: ${input.ownerType}`);
  const builtIn = input.ownerType === "working_style" && ownerId in WORKING_STYLES;
  if (!builtIn && !(await deps.db.select(`SELECT 1 FROM ${table} WHERE id = $1`, [ownerId])).length)
    throw new Error(`${label} ${ownerId} was not found.`);
  const pack = await requirePack(deps.db, input.packId);
  if (pack.archived) throw new Error("Restore the memory pack before attaching it.");
  await deps.db.execute(
    "INSERT OR IGNORE INTO memory_mounts (owner_type, owner_id, pack_id, created_at) VALUES ($1, $2, $3, $4)",
    [input.ownerType, ownerId, pack.id, iso(deps.env)],
  );
}

// What a mount can be attached to, by name: the owners of one type, newest first for conversations
// and tasks, by name otherwise; working styles list the built-in ones before the user's own.
// Titles that repeat carry their last update so the user can tell them apart.
export interface MountOwnerChoice {
  id: string;
  label: string;
}
const OWNER_CHOICE_QUERIES: Record<OwnerType, string> = {
  conversation: "SELECT id, title AS label, updated_at AS at FROM conversations ORDER BY updated_at DESC, id",
  folder: "SELECT id, name AS label, updated_at AS at FROM chat_folders ORDER BY name COLLATE NOCASE, id",
  bot: "SELECT id, COALESCE(NULLIF(TRIM(name), ''), id) AS label, updated_at AS at FROM bots ORDER BY label COLLATE NOCASE, id",
  scheduled_job: "SELECT id, label, updated_at AS at FROM scheduled_jobs ORDER BY updated_at DESC, id",
  playbook: "SELECT id, name AS label, updated_at AS at FROM playbooks ORDER BY name COLLATE NOCASE, id",
  working_style:
    "SELECT id, name AS label, updated_at AS at FROM assistant_working_styles ORDER BY name COLLATE NOCASE, id",
};

export async function listMountOwnerChoices(db: SqlRunner, ownerType: OwnerType): Promise<MountOwnerChoice[]> {
  const sql = OWNER_CHOICE_QUERIES[ownerType];
  if (!sql) throw new Error(`Unknown memory mount owner: ${ownerType}`);
  const rows = (await db.select<Json>(sql)).map((r) => ({
    id: textOf(r.id),
    label: textOf(r.label ?? ""),
    at: textOf(r.at ?? ""),
  }));
  const builtIn =
    ownerType === "working_style"
      ? Object.values(WORKING_STYLES).map((w) => ({ id: w.id, label: w.label, at: "" }))
      : [];
  const all = [...builtIn, ...rows.filter((r) => !(r.id in WORKING_STYLES && ownerType === "working_style"))];
  const count = new Map<string, number>();
  for (const r of all) count.set(r.label, (count.get(r.label) ?? 0) + 1);
  return all.map((r) => ({
    id: r.id,
    label: (count.get(r.label) ?? 0) > 1 && r.at ? `${r.label} · ${r.at.slice(0, 16).replace("T", " ")}` : r.label,
  }));
}

export async function detachPackFromOwner(
  deps: MemoryDeps,
  input: { ownerType: OwnerType; ownerId: string; packId: string },
): Promise<void> {
  await deps.db.execute("DELETE FROM memory_mounts WHERE owner_type = $1 AND owner_id = $2 AND pack_id = $3", [
    input.ownerType,
    input.ownerId,
    input.packId,
  ]);
}

export async function listOwnerMountedPacks(
  db: SqlRunner,
  ownerType: OwnerType,
  ownerId: string,
): Promise<MemoryPack[]> {
  const rows = await db.select<PackRow>(
    `${PACK_SELECT} JOIN memory_mounts m ON m.pack_id = p.id WHERE m.owner_type = $1 AND m.owner_id = $2 ORDER BY m.created_at`,
    [ownerType, ownerId],
  );
  return rows.map(packFrom);
}

export async function listMemoryBankMounts(
  db: SqlRunner,
): Promise<Array<{ ownerType: OwnerType; ownerId: string; packId: string; createdAt: string }>> {
  // owner_type holds only the OwnerType kinds attachPackToOwner writes.
  const rows = await db.select<{ owner_type: OwnerType; owner_id: string; pack_id: string; created_at: string }>(
    "SELECT owner_type, owner_id, pack_id, created_at FROM memory_mounts ORDER BY created_at",
  );
  return rows.map((r) => ({
    ownerType: r.owner_type,
    ownerId: r.owner_id,
    packId: r.pack_id,
    createdAt: r.created_at,
  }));
}
