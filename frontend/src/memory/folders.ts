// Folder learning: durable statements and brief items of a folder's conversations become suggested
// items in the folder's inbox; accepted ones go into the folder's own pack.
import { newId } from "../ids";
import type { Env } from "../platform";
import { attachPackToOwner, createMemoryPack, createPackRevision, getMemoryPackById } from "./packs";
import type { MemoryDeps, MemoryPack, WorkingBrief } from "./records";
import { normalizePack, type PackState } from "./state";
import { cutChars } from "../text";

// A row of folder_memory_candidates; kind and status hold only the values this module writes.
type CandidateRow = {
  id: string;
  folder_id: string;
  source_conversation_id: string | null;
  source_brief_id: string | null;
  kind: CandidateKind;
  key: string | null;
  value: string;
  status: FolderCandidate["status"];
  source_excerpt: string | null;
  rationale: string | null;
  created_at: string;
};
type FolderRow = { id: string; name: string; default_pack_id: string | null };
export type CandidateKind = "fact" | "constraint" | "decision" | "task" | "artifact";

export interface FolderCandidate {
  id: string;
  folderId: string;
  sourceConversationId: string | null;
  sourceBriefId: string | null;
  kind: CandidateKind;
  key: string | null;
  value: string;
  status: "pending" | "accepted" | "dismissed";
  sourceExcerpt: string | null;
  rationale: string | null;
  createdAt: string;
}

export const RATIONALES: Record<CandidateKind, string> = {
  fact: "Useful background for future chats in this folder.",
  constraint: "Keeps future chats inside a known boundary.",
  decision: "Prevents future chats from reopening a settled choice.",
  task: "Helps future chats continue unresolved folder work.",
  artifact: "Makes a reusable output easy to find again.",
};

const iso = (env: Env) => new Date(env.now()).toISOString();
const cut = (text: string, limit: number, keep: number) => cutChars(text, limit, "...", keep);
const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

const PHRASE =
  /\b(durable\s+decisions|durable\s+rules|folder\s+should\s+remember|remember\s+this\s+for\s+the\s+folder|we\s+explicitly\s+adopt)\b\s*(?::|-|that\b)?/i;
const CONSTRAINT_WORDS = /\b(should|must|only|never|avoid|require|requires|required|do not|not automatically)\b/i;
const SKIP_STARTS = [
  "the user asked",
  "the user wants",
  "the assistant should",
  "this chat",
  "this conversation",
  "recent turns",
  "attached memory packs",
  "context scout found",
  "context scout included",
];

// The durable statements a user message introduces.
export function extractFolderStatements(text: string): Array<{ kind: "constraint" | "decision"; value: string }> {
  const m = PHRASE.exec(text);
  if (!m) return [];
  let rest = text.slice(m.index + m[0].length).trim();
  rest = rest.replace(/^for\s+(?:this\s+)?[^:\n]{0,80}?\s*folder\s*:\s*/i, "");
  return rest
    .split(/;|(?<=[.!?])\s+/)
    .map((s) => collapse(s).replace(/^[-*•]\s*/, ""))
    .filter((s) => s.length >= 24 && !/^(reply|respond|answer|summarize)\b/i.test(s))
    .map((value) => ({ kind: CONSTRAINT_WORDS.test(value) ? ("constraint" as const) : ("decision" as const), value }));
}

interface Draft {
  kind: CandidateKind;
  key: string | null;
  value: string;
  excerpt: string | null;
}

function keepDraft(d: Draft): boolean {
  const key = d.key ?? "";
  if (key.length + d.value.length < 24) return false;
  if (d.value.length < 12 && key.length < 32) return false;
  if (
    d.kind !== "task" &&
    d.kind !== "artifact" &&
    key &&
    collapse(key).toLowerCase() === collapse(d.value).toLowerCase()
  )
    return false;
  const low = `${key} ${d.value}`.trim().toLowerCase();
  const lowValue = d.value.toLowerCase();
  return !SKIP_STARTS.some((p) => low.startsWith(p) || lowValue.startsWith(p));
}

export async function collectFolderMemoryCandidates(
  deps: MemoryDeps,
  input: { conversationId: string; brief: WorkingBrief },
): Promise<FolderCandidate[]> {
  const conv = (
    await deps.db.select<{ folder_id: string; learning_enabled: number | null }>(
      "SELECT c.folder_id, f.learning_enabled FROM conversations c JOIN chat_folders f ON f.id = c.folder_id WHERE c.id = $1",
      [input.conversationId],
    )
  )[0];
  if (!conv || Number(conv.learning_enabled) !== 1) return [];
  const messages = await deps.db.select<{ role: string; content: string | null }>(
    "SELECT role, content FROM messages WHERE conversation_id = $1 ORDER BY sequence",
    [input.conversationId],
  );
  const drafts: Draft[] = [];
  for (const m of messages.filter((x) => x.role === "user"))
    for (const s of extractFolderStatements(String(m.content)))
      drafts.push({ kind: s.kind, key: null, value: s.value, excerpt: String(m.content) });
  const b = input.brief.state;
  const live = (s: string) => s === "current" || s === "candidate";
  for (const [kind, items] of [
    ["fact", b.facts],
    ["constraint", b.constraints],
    ["decision", b.decisions],
  ] as const)
    for (const i of items) if (live(i.status)) drafts.push({ kind, key: i.key, value: i.value, excerpt: null });
  for (const t of b.open_tasks)
    if (t.status === "open" || t.status === "in_progress")
      drafts.push({ kind: "task", key: t.title, value: t.detail ?? t.title, excerpt: null });
  for (const a of b.artifacts)
    if (a.status === "current" || a.status === "draft")
      drafts.push({ kind: "artifact", key: a.title, value: a.detail ?? a.title, excerpt: null });
  const fallbackExcerpt =
    [...b.evidence_refs].reverse().find((e) => e.excerpt)?.excerpt ??
    [...messages].reverse().find((m) => (m.role === "user" || m.role === "assistant") && String(m.content).trim())
      ?.content ??
    null;
  const seen = new Set<string>();
  const out: FolderCandidate[] = [];
  const now = iso(deps.env);
  for (const d0 of drafts) {
    if (out.length >= 10) break;
    const d = { ...d0, value: cut(d0.value, 420, 417) };
    if (!keepDraft(d)) continue;
    const sig = `${d.kind}\u0000${d.key ?? ""}\u0000${d.value}`;
    if (seen.has(sig)) continue;
    seen.add(sig);
    const existing = await deps.db.select(
      `SELECT 1 FROM folder_memory_candidates WHERE folder_id = $1 AND kind = $2 AND COALESCE(key, '') = $3 AND value = $4
         AND (status = 'pending' OR source_conversation_id IS NOT NULL OR source_brief_id IS NOT NULL) LIMIT 1`,
      [conv.folder_id, d.kind, d.key ?? "", d.value],
    );
    if (existing.length) continue;
    const excerpt = d.excerpt ?? fallbackExcerpt;
    const c: FolderCandidate = {
      id: newId(),
      folderId: conv.folder_id,
      sourceConversationId: input.conversationId,
      sourceBriefId: input.brief.id,
      kind: d.kind,
      key: d.key,
      value: d.value,
      status: "pending",
      sourceExcerpt: excerpt ? cut(collapse(String(excerpt)), 220, 217) : null,
      rationale: RATIONALES[d.kind],
      createdAt: now,
    };
    await deps.db.execute(
      `INSERT INTO folder_memory_candidates (id, folder_id, source_conversation_id, source_brief_id, kind, key, value, status, source_excerpt, rationale, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, $10)`,
      [
        c.id,
        c.folderId,
        c.sourceConversationId,
        c.sourceBriefId,
        c.kind,
        c.key,
        c.value,
        c.sourceExcerpt,
        c.rationale,
        now,
      ],
    );
    out.push(c);
  }
  return out;
}

function candidateFrom(r: CandidateRow): FolderCandidate {
  return {
    id: r.id,
    folderId: r.folder_id,
    sourceConversationId: r.source_conversation_id ?? null,
    sourceBriefId: r.source_brief_id ?? null,
    kind: r.kind,
    key: r.key ?? null,
    value: r.value,
    status: r.status,
    sourceExcerpt: r.source_excerpt ?? null,
    rationale: r.rationale ?? null,
    createdAt: r.created_at,
  };
}

export async function listFolderMemoryInbox(deps: MemoryDeps, folderId: string): Promise<FolderCandidate[]> {
  return (
    await deps.db.select<CandidateRow>(
      "SELECT * FROM folder_memory_candidates WHERE folder_id = $1 AND status = 'pending' ORDER BY created_at, rowid",
      [folderId],
    )
  ).map(candidateFrom);
}

export async function setFolderLearningEnabled(
  deps: MemoryDeps,
  input: { folderId: string; enabled: boolean },
): Promise<void> {
  const r = await deps.db.execute("UPDATE chat_folders SET learning_enabled = $1, updated_at = $2 WHERE id = $3", [
    input.enabled ? 1 : 0,
    iso(deps.env),
    input.folderId,
  ]);
  if (!r.rowsAffected) throw new Error(`Folder ${input.folderId} was not found.`);
}

async function folderOf(deps: MemoryDeps, folderId: string): Promise<FolderRow> {
  const f = (
    await deps.db.select<FolderRow>("SELECT id, name, default_pack_id FROM chat_folders WHERE id = $1", [folderId])
  )[0];
  if (!f) throw new Error(`Folder ${folderId} was not found.`);
  return f;
}

export async function getFolderMemoryPack(deps: MemoryDeps, folderId: string): Promise<MemoryPack | null> {
  const f = await folderOf(deps, folderId);
  const pack = f.default_pack_id ? await getMemoryPackById(deps.db, f.default_pack_id) : null;
  return pack && !pack.archived ? pack : null;
}

export async function ensureFolderMemoryPackById(deps: MemoryDeps, folderId: string): Promise<MemoryPack> {
  const existing = await getFolderMemoryPack(deps, folderId);
  if (existing) return existing;
  const f = await folderOf(deps, folderId);
  const pack = await createMemoryPack(
    deps,
    `${f.name} Folder Memory`,
    normalizePack({ durable_summary: `Shared context collected for the ${f.name} folder.`, tags: ["folder-memory"] }),
    "folder-memory-created",
  );
  await deps.db.execute("UPDATE chat_folders SET default_pack_id = $1, updated_at = $2 WHERE id = $3", [
    pack.id,
    iso(deps.env),
    folderId,
  ]);
  await attachPackToOwner(deps, { ownerType: "folder", ownerId: folderId, packId: pack.id });
  return pack;
}

const DEFAULT_KEYS: Record<string, string> = { fact: "Note", constraint: "Rule", decision: "Choice" };
const CANDIDATE_KEYS: Record<string, string> = { fact: "Fact", constraint: "Constraint", decision: "Decision" };
const LIST: Record<CandidateKind, "facts" | "constraints" | "decisions" | "open_tasks" | "artifacts"> = {
  fact: "facts",
  constraint: "constraints",
  decision: "decisions",
  task: "open_tasks",
  artifact: "artifacts",
};

function withItem(
  state: PackState,
  kind: CandidateKind,
  key: string,
  value: string,
  note: string | null,
): PackState | null {
  const same = (a: string, b: string) => collapse(a).toLowerCase() === collapse(b).toLowerCase();
  const next: PackState = {
    ...state,
    tags: state.tags.includes("folder-memory") ? state.tags : [...state.tags, "folder-memory"],
  };
  if (kind === "task" || kind === "artifact") {
    const list = kind === "task" ? state.open_tasks : state.artifacts;
    if (list.some((i) => i.status !== "archived" && same(i.title, key))) return null;
    const item = { id: newId(), title: key, status: kind === "task" ? "open" : "current", detail: note };
    if (kind === "task") next.open_tasks = [...list, item];
    else next.artifacts = [...list, item];
  } else {
    const name = LIST[kind] as "facts" | "constraints" | "decisions";
    const list = state[name];
    if (list.some((i) => i.status !== "archived" && same(i.key, key) && same(i.value, value))) return null;
    next[name] = [...list, { id: newId(), key, value, status: "current", note }];
  }
  return next;
}

// Accepting runs one at a time per folder.
const folderLocks = new Map<string, Promise<unknown>>();
function serialized<T>(folderId: string, work: () => Promise<T>): Promise<T> {
  const prev = folderLocks.get(folderId) ?? Promise.resolve();
  const run = prev.catch(() => {}).then(work);
  folderLocks.set(folderId, run);
  return run.finally(() => {
    if (folderLocks.get(folderId) === run) folderLocks.delete(folderId);
  });
}

export function acceptFolderMemoryCandidate(deps: MemoryDeps, candidateId: string): Promise<MemoryPack> {
  return (async () => {
    const c = (
      await deps.db.select<CandidateRow>("SELECT * FROM folder_memory_candidates WHERE id = $1", [candidateId])
    )[0];
    if (!c || c.status !== "pending") throw new Error("That memory is no longer available.");
    return serialized(c.folder_id, async () => {
      const cand = candidateFrom(c);
      const f = await folderOf(deps, cand.folderId);
      const pack = await ensureFolderMemoryPackById(deps, cand.folderId);
      const title = cand.sourceConversationId
        ? (
            await deps.db.select<{ title: string | null }>("SELECT title FROM conversations WHERE id = $1", [
              cand.sourceConversationId,
            ])
          )[0]?.title
        : null;
      const note = title ? `Collected from ${title}.` : null;
      const key =
        cand.kind === "task" || cand.kind === "artifact"
          ? cand.key || cand.value
          : cand.key || CANDIDATE_KEYS[cand.kind];
      const base = {
        ...pack.state,
        durable_summary: pack.state.durable_summary || `Shared context collected for the ${f.name} folder.`,
      };
      const next = withItem(base, cand.kind, key, cand.value, note);
      const saved = next ? await createPackRevision(deps, pack.id, next, "folder-memory-candidate") : pack;
      await deps.db.execute("UPDATE folder_memory_candidates SET status = 'accepted', updated_at = $1 WHERE id = $2", [
        iso(deps.env),
        candidateId,
      ]);
      return saved;
    });
  })();
}

export async function dismissFolderMemoryCandidate(deps: MemoryDeps, candidateId: string): Promise<void> {
  const r = await deps.db.execute(
    "UPDATE folder_memory_candidates SET status = 'dismissed', updated_at = $1 WHERE id = $2 AND status = 'pending'",
    [iso(deps.env), candidateId],
  );
  if (!r.rowsAffected) throw new Error("That memory is no longer available.");
}

export async function editFolderMemoryCandidate(
  deps: MemoryDeps,
  input: { candidateId: string; key?: string | null; value: string },
): Promise<void> {
  const value = collapse(input.value ?? "");
  if (!value) throw new Error("Add something for this folder to remember.");
  const r = await deps.db.execute(
    "UPDATE folder_memory_candidates SET key = $1, value = $2, updated_at = $3 WHERE id = $4 AND status = 'pending'",
    [input.key ? collapse(input.key) : null, value, iso(deps.env), input.candidateId],
  );
  if (!r.rowsAffected) throw new Error("That memory is no longer available.");
}

// Items added, edited or forgotten by hand in the folder's pack.
export async function saveFolderMemoryItem(
  deps: MemoryDeps,
  input: { folderId: string; kind: CandidateKind; key?: string | null; value: string; itemId?: string | null },
): Promise<MemoryPack> {
  const value = collapse(input.value ?? "");
  if (!value) throw new Error("Add something for this folder to remember.");
  return serialized(input.folderId, async () => {
    const pack = await ensureFolderMemoryPackById(deps, input.folderId);
    const list = LIST[input.kind];
    const titled = input.kind === "task" || input.kind === "artifact";
    const key = titled ? collapse(input.key || value) : collapse(input.key || DEFAULT_KEYS[input.kind]);
    let state: PackState;
    if (input.itemId) {
      const items = pack.state[list] as Array<{ id: string }>;
      if (!items.some((i) => i.id === input.itemId)) throw new Error("That memory is no longer available.");
      state = {
        ...pack.state,
        [list]: items.map((i) => (i.id !== input.itemId ? i : titled ? { ...i, title: key } : { ...i, key, value })),
      };
      return createPackRevision(deps, pack.id, state, "edit-folder-memory");
    }
    state = withItem(pack.state, input.kind, key, value, null) ?? pack.state;
    return createPackRevision(deps, pack.id, state, "add-folder-memory");
  });
}

export async function forgetFolderMemoryItem(
  deps: MemoryDeps,
  input: { folderId: string; kind: CandidateKind; itemId: string },
): Promise<MemoryPack> {
  return serialized(input.folderId, async () => {
    const pack = await getFolderMemoryPack(deps, input.folderId);
    const list = LIST[input.kind];
    const items = (pack?.state[list] ?? []) as Array<{ id: string }>;
    if (!pack || !items.some((i) => i.id === input.itemId)) throw new Error("That memory is no longer available.");
    return createPackRevision(
      deps,
      pack.id,
      { ...pack.state, [list]: items.filter((i) => i.id !== input.itemId) },
      "forget-folder-memory",
    );
  });
}

export async function listChatMemoryFolders(
  deps: MemoryDeps,
): Promise<
  Array<{ id: string; name: string; learningEnabled: boolean; defaultPackId: string | null; pendingCount: number }>
> {
  const rows = await deps.db.select<{
    id: string;
    name: string;
    learning_enabled: number | null;
    default_pack_id: string | null;
    pending: number;
  }>(
    `SELECT f.id, f.name, f.learning_enabled, f.default_pack_id, (SELECT count(*) FROM folder_memory_candidates c WHERE c.folder_id = f.id AND c.status = 'pending') AS pending
     FROM chat_folders f ORDER BY f.sort_order, f.name`,
  );
  return rows.map((r) => ({
    id: r.id,
    name: r.name,
    learningEnabled: Number(r.learning_enabled) === 1,
    defaultPackId: r.default_pack_id ?? null,
    pendingCount: Number(r.pending),
  }));
}
