// Conversation memory in the application database: working briefs kept up to date by a background
// reconciler, memory packs with revisions and full-text search, and the mounts that attach packs to
// conversations, folders, agents and the rest.
import { getSetting, type SqlRunner, type SqlSession } from "../db/session";
import { newId } from "../ids";
import { Logger } from "../log";
import type { Env } from "../platform/env";
import type { Transport } from "../platform/transport";
import { trackModelRequest } from "../models/usage";
import type { ModelProviderClient, ProviderConfig } from "../models/types";
import { WORKING_STYLES } from "../prompt/system-prompt";
import { collectFolderMemoryCandidates } from "./folders";
import {
  briefPromptText, isEmptyBrief, mergePackStates, normalizeBrief, normalizePack, normalizeTags, packPromptItems, packPromptText, parseModelJson, searchDocument,
  type BriefState, type PackPromptItems, type PackState,
} from "./state";

type Json = Record<string, any>;

export interface MemoryDeps {
  db: SqlSession;
  env: Env;
  transport?: Transport | null;
  clientFor?: (provider: ProviderConfig) => ModelProviderClient;
}

export interface WorkingBrief {
  id: string;
  conversationId: string;
  linkedPackId: string | null;
  state: BriefState;
  dirty: boolean;
  dirtyReasons: string[];
  dirtyMessageSequence: number;
  lastReconciledMessageSequence: number;
  lastSavedToPackMessageSequence: number;
  legacySeed: Json | null;
}

export interface ReconcilerJob {
  id: string;
  briefId: string;
  status: string;
  priority: number;
  reasons: string[];
  availableAt: string;
  requestedAt: string;
  attemptCount: number;
  error: string | null;
}

export interface MemoryPack { id: string; title: string; sourceConversationId: string | null; currentRevisionId: string | null; archived: boolean; state: PackState; updatedAt: string }

export interface ModelChoice { providers: ProviderConfig[]; assignment?: { providerId: string; model: string } | null; fallbackProviderId?: string | null; fallbackModel?: string | null }

const parse = (v: unknown, fallback: any = {}) => {
  if (v && typeof v === "object") return v;
  if (typeof v !== "string" || !v) return fallback;
  try {
    return JSON.parse(v) ?? fallback;
  } catch {
    return fallback;
  }
};
const iso = (env: Env, offsetMs = 0) => new Date(env.now() + offsetMs).toISOString();

// ---- turn signals ----

export function isMeaningfulText(text: string): boolean {
  const t = text.trim();
  if (t.length < 16 || t.startsWith("/")) return false;
  return t.split(/\s+/).length >= 4 || t.length >= 28;
}

const SIGNAL = /\b(remember this|save to memory|save this to memory|keep this|remember that|please remember)\b/i;
export const hasExplicitMemorySignal = (text: string) => SIGNAL.test(text);

// ---- briefs ----

const BRIEF_COLUMNS = "id, conversation_id, linked_pack_id, state_json, dirty, dirty_reason_json, dirty_message_sequence, last_reconciled_message_sequence, last_saved_to_pack_message_sequence, legacy_seed_json";

function briefFrom(r: Json): WorkingBrief {
  return {
    id: r.id,
    conversationId: r.conversation_id,
    linkedPackId: r.linked_pack_id ?? null,
    state: normalizeBrief(parse(r.state_json)),
    dirty: Number(r.dirty) === 1,
    dirtyReasons: parse(r.dirty_reason_json, []),
    dirtyMessageSequence: Number(r.dirty_message_sequence) || 0,
    lastReconciledMessageSequence: Number(r.last_reconciled_message_sequence) || 0,
    lastSavedToPackMessageSequence: Number(r.last_saved_to_pack_message_sequence) || 0,
    legacySeed: r.legacy_seed_json ? parse(r.legacy_seed_json, null) : null,
  };
}

export async function getWorkingBrief(db: SqlRunner, conversationId: string): Promise<WorkingBrief | null> {
  const rows = await db.select(`SELECT ${BRIEF_COLUMNS} FROM working_briefs WHERE conversation_id = $1`, [conversationId]);
  return rows.length ? briefFrom(rows[0]) : null;
}

async function createBrief(deps: MemoryDeps, conversationId: string, seed: Json | null): Promise<WorkingBrief> {
  await deps.db.execute(
    "INSERT OR IGNORE INTO working_briefs (id, conversation_id, state_json, legacy_seed_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
    [newId(), conversationId, JSON.stringify(normalizeBrief({})), seed ? JSON.stringify(seed) : null, iso(deps.env)],
  );
  return (await getWorkingBrief(deps.db, conversationId))!;
}

async function markDirty(deps: MemoryDeps, brief: WorkingBrief, reason: string, sequence: number): Promise<WorkingBrief> {
  const reasons = brief.dirtyReasons.includes(reason) ? brief.dirtyReasons : [...brief.dirtyReasons, reason];
  await deps.db.execute(
    "UPDATE working_briefs SET dirty = 1, dirty_reason_json = $1, dirty_message_sequence = MAX(dirty_message_sequence, $2), updated_at = $3 WHERE id = $4",
    [JSON.stringify(reasons), sequence, iso(deps.env), brief.id],
  );
  return (await getWorkingBrief(deps.db, brief.conversationId))!;
}

// ---- the reconciler queue ----

function jobFrom(r: Json): ReconcilerJob {
  return {
    id: r.id, briefId: r.brief_id, status: r.status, priority: Number(r.priority), reasons: parse(r.reason_json, []), availableAt: r.available_at, requestedAt: r.requested_at,
    attemptCount: Number(r.attempt_count) || 0, error: r.error ?? null,
  };
}

export async function enqueueReconcilerJob(deps: MemoryDeps, briefId: string, priority: number, reason: string, availableAt: string): Promise<ReconcilerJob> {
  const now = iso(deps.env);
  return deps.db.transaction(async (tx) => {
    const open = await tx.select("SELECT * FROM memory_reconciler_jobs WHERE brief_id = $1 AND status IN ('pending', 'running') ORDER BY created_at LIMIT 1", [briefId]);
    if (open.length) {
      const job = jobFrom(open[0]);
      const reasons = job.reasons.includes(reason) ? job.reasons : [...job.reasons, reason];
      await tx.execute(
        "UPDATE memory_reconciler_jobs SET priority = MAX(priority, $1), reason_json = $2, available_at = MIN(available_at, $3), requested_at = $4, updated_at = $4 WHERE id = $5",
        [priority, JSON.stringify(reasons), availableAt, now, job.id],
      );
      const back = await tx.select("SELECT * FROM memory_reconciler_jobs WHERE id = $1", [job.id]);
      if (!back.length) throw new Error("Failed to reload open reconciler job.");
      return jobFrom(back[0]);
    }
    const id = newId();
    await tx.execute(
      "INSERT INTO memory_reconciler_jobs (id, brief_id, status, priority, reason_json, available_at, requested_at, created_at, updated_at) VALUES ($1, $2, 'pending', $3, $4, $5, $6, $6, $6)",
      [id, briefId, priority, JSON.stringify([reason]), availableAt, now],
    );
    const back = await tx.select("SELECT * FROM memory_reconciler_jobs WHERE id = $1", [id]);
    if (!back.length) throw new Error("Failed to load created reconciler job.");
    return jobFrom(back[0]);
  });
}

export async function listPendingMemoryReconcilerJobsCount(db: SqlRunner): Promise<number> {
  const rows = await db.select<{ n: number }>("SELECT count(*) AS n FROM memory_reconciler_jobs WHERE status IN ('pending', 'running')");
  return Number(rows[0]?.n ?? 0);
}

export async function forceEnqueueConversationReconcile(deps: MemoryDeps, conversationId: string, reason: string): Promise<ReconcilerJob | null> {
  const brief = await getWorkingBrief(deps.db, conversationId);
  return brief ? enqueueReconcilerJob(deps, brief.id, 100, reason, iso(deps.env)) : null;
}

// ---- after a turn ----

export interface TurnInfo {
  conversationId: string;
  userContent: string;
  toolCallCount: number;
  assistantSequence: number;
  sessionState?: Json | null;
  isBotConversation?: boolean;
}

export const RECONCILE_DELAY_MS = 45_000;

export async function maybeCreateOrUpdateWorkingBriefForTurn(deps: MemoryDeps, turn: TurnInfo): Promise<WorkingBrief | null> {
  const meaningful = isMeaningfulText(turn.userContent);
  const explicit = hasExplicitMemorySignal(turn.userContent);
  const folder = await deps.db.select<{ learning_enabled: number }>(
    "SELECT f.learning_enabled FROM conversations c JOIN chat_folders f ON f.id = c.folder_id WHERE c.id = $1", [turn.conversationId]);
  const folderLearning = meaningful && Number(folder[0]?.learning_enabled) === 1;
  const users = await deps.db.select<{ content: string; sequence: number }>("SELECT content, sequence FROM messages WHERE conversation_id = $1 AND role = 'user' ORDER BY sequence", [turn.conversationId]);
  let brief = await getWorkingBrief(deps.db, turn.conversationId);
  if (!brief) {
    const meaningfulCount = users.filter((u) => isMeaningfulText(u.content)).length;
    const create = explicit || turn.toolCallCount > 0 || folderLearning || (!!turn.isBotConversation && meaningful) || meaningfulCount >= 2;
    if (!create) return null;
    const s = turn.sessionState ?? {};
    const seed: Json = {};
    if (typeof s.contextSummary === "string" && s.contextSummary.trim()) seed.compaction_summary = s.contextSummary;
    const prefs = s.durablePreferences ?? s.preferences;
    if (prefs) seed.legacy_preferences = prefs;
    brief = await createBrief(deps, turn.conversationId, Object.keys(seed).length ? seed : null);
  }
  const reason = explicit ? "explicit-memory-signal" : turn.toolCallCount > 0 ? "tool-milestone" : folderLearning ? "folder-learning" : "meaningful-turn";
  brief = await markDirty(deps, brief, reason, turn.assistantSequence);
  const sinceLast = users.filter((u) => Number(u.sequence) > brief!.lastReconciledMessageSequence && isMeaningfulText(u.content)).length;
  if (explicit) await enqueueReconcilerJob(deps, brief.id, 80, reason, iso(deps.env));
  else if (folderLearning || turn.toolCallCount > 0 || sinceLast >= 4) await enqueueReconcilerJob(deps, brief.id, 40, reason, iso(deps.env));
  else await enqueueReconcilerJob(deps, brief.id, 10, reason, iso(deps.env, RECONCILE_DELAY_MS));
  return brief;
}

// ---- model requests ----

// The model assignments (setting `model_assignments`: assignment id -> {providerId, model}); the
// memory reconciler and pack revisions use the "memory" one.
export const MODEL_ASSIGNMENTS_SETTING = "model_assignments";
export const MEMORY_ASSIGNMENT_ID = "memory";

export async function readModelAssignment(db: SqlRunner, id: string): Promise<{ providerId: string; model: string } | null> {
  const all = await getSetting<Record<string, unknown>>(db, MODEL_ASSIGNMENTS_SETTING).catch(() => null);
  const a = all && typeof all === "object" ? (all as Record<string, unknown>)[id] : null;
  if (!a || typeof a !== "object") return null;
  const { providerId, model } = a as { providerId?: unknown; model?: unknown };
  return typeof providerId === "string" && typeof model === "string" && providerId && model.trim() ? { providerId, model: model.trim() } : null;
}

async function chooseModel(deps: MemoryDeps, conversationId: string, choice: ModelChoice, missing: string): Promise<{ provider: ProviderConfig; model: string }> {
  const byId = (id: unknown) => choice.providers.find((p) => p.id === id);
  const candidates: Array<[unknown, unknown]> = [];
  // The caller's assignment, else the one saved for the memory task.
  const assignment = choice.assignment !== undefined ? choice.assignment : await readModelAssignment(deps.db, MEMORY_ASSIGNMENT_ID);
  if (assignment) candidates.push([assignment.providerId, assignment.model]);
  const conv = await deps.db.select<Json>("SELECT c.provider_id, c.model, s.state_json FROM conversations c LEFT JOIN sessions s ON s.id = c.session_id WHERE c.id = $1", [conversationId]);
  if (conv.length) {
    candidates.push([conv[0].provider_id, conv[0].model]);
    const st = parse(conv[0].state_json);
    candidates.push([st.lastProviderId ?? st.providerId, st.lastModel ?? st.model]);
  }
  candidates.push([choice.fallbackProviderId, choice.fallbackModel]);
  for (const [pid, model] of candidates) {
    const provider = byId(pid);
    if (provider && typeof model === "string" && model.trim()) return { provider, model: model.trim() };
  }
  throw new Error(missing);
}

async function askModel(deps: MemoryDeps, task: string, conversationId: string, target: { provider: ProviderConfig; model: string }, systemPrompt: string, userPrompt: string): Promise<string> {
  if (!deps.clientFor) throw new Error("No model client is available for memory.");
  const client = deps.clientFor(target.provider);
  const tracker = trackModelRequest({ task, providerConfig: target.provider, model: target.model, conversationId }, { transport: deps.transport ?? null, env: deps.env, db: deps.db });
  let text = "";
  let error: string | null = null;
  let usage: any = null;
  try {
    await client.stream({
      model: target.model, systemPrompt, messages: [{ role: "user", content: userPrompt }], tools: [],
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") error = e.message;
        else if (e.type === "message_complete" && e.usage) usage = e.usage;
      },
    });
  } catch (err) {
    tracker.finish({ outcome: (err as Error)?.name === "AbortError" ? "aborted" : "failed", errorMessage: String((err as Error)?.message ?? err) });
    throw err;
  }
  if (error) {
    tracker.finish({ outcome: "failed", errorMessage: error });
    throw new Error(error);
  }
  await tracker.recordUsage(usage);
  tracker.finish();
  return text;
}

const SHAPE_RULES = [
  "Structured memory arrays must contain objects, never strings.",
  "facts, constraints and decisions items: {\"key\": string, \"value\": string, \"status\": \"current\" | \"candidate\" | \"superseded\" | \"resolved\" | \"archived\", \"note\": string | null}.",
  "open_tasks items: {\"title\": string, \"status\": \"open\" | \"in_progress\" | \"resolved\" | \"superseded\" | \"archived\", \"detail\": string | null}.",
  "open_questions items: {\"title\": string, \"status\": \"open\" | \"resolved\" | \"archived\", \"detail\": string | null}.",
  "artifacts items: {\"title\": string, \"status\": \"draft\" | \"current\" | \"superseded\" | \"archived\", \"detail\": string | null}.",
  "Content labeled Decision: belongs in decisions. Content labeled Open task: belongs in open_tasks.",
  "Do not put reusable facts, constraints, decisions, or tasks only in the summary. If the summary mentions one, include the matching structured item too.",
];

export const RECONCILE_SYSTEM_PROMPT = [
  "You reconcile live working state for an ongoing software conversation.",
  "Return JSON only. Do not wrap it in prose.",
  "Never copy transcript turns into the brief.",
  "Use distilled state only. Preserve the separation between summary, facts, constraints, decisions, open tasks, open questions, artifacts, changes_since_last_revision, and evidence_refs.",
  "When a user explicitly says something is durable, accepted, adopted, a rule, or something the folder should remember, capture the individual reusable items in facts, constraints, or decisions instead of only summarizing them.",
  "Rules with should/must/only/never belong in constraints. Settled choices and adopted policies belong in decisions.",
  ...SHAPE_RULES,
  "Evidence refs must only use the message ids that appear in the provided recent turns.",
  "If a recent turn is marked kept_for_memory, treat it as strong evidence that should be considered carefully.",
  "Attached memory packs and temporary retrieved context are background only. Do not add them as new state unless the recent turns explicitly adopt, revise, or act on that information.",
].join("\n");

const BRIEF_KEYS = ["summary", "facts", "constraints", "decisions", "open_tasks", "open_questions", "artifacts", "changes_since_last_revision", "evidence_refs"];

function excerpt(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > 220 ? `${t.slice(0, 217)}...` : t;
}

// ---- reconciling ----

export async function reconcileWorkingBriefNow(deps: MemoryDeps, input: { brief: WorkingBrief; conversationId: string } & ModelChoice): Promise<WorkingBrief> {
  const brief = input.brief;
  const rows = await deps.db.select<Json>(
    "SELECT id, role, content, tool_calls, metadata, sequence, created_at FROM messages WHERE conversation_id = $1 AND (sequence > $2 OR json_extract(metadata, '$.keepInMemoryPending') = 1) ORDER BY sequence",
    [input.conversationId, brief.lastReconciledMessageSequence],
  );
  if (!rows.length && !brief.legacySeed) return brief;
  const target = await chooseModel(deps, input.conversationId, input, "Choose a provider and model before reconciling memory.");
  const session = await deps.db.select<Json>("SELECT s.state_json FROM conversations c JOIN sessions s ON s.id = c.session_id WHERE c.id = $1", [input.conversationId]);
  const sessionState = parse(session[0]?.state_json);
  const context = await loadConversationMemoryContext(deps, { conversationId: input.conversationId });
  const lines = ["Reconcile the working brief using the current brief and recent conversation updates.", "Current Working Brief:", JSON.stringify(brief.state, null, 2)];
  if (brief.legacySeed) lines.push("", "Legacy seed:", JSON.stringify(brief.legacySeed));
  const summary = typeof sessionState.contextSummary === "string" && sessionState.contextSummary.trim() ? sessionState.contextSummary : brief.legacySeed?.compaction_summary;
  if (summary) lines.push("", "Conversation compaction summary:", summary);
  if (context.attachedPacks.length) lines.push("", "Attached Memory Packs:", JSON.stringify(context.attachedPacks.map((p) => p.prompt)));
  const recent = rows.map((r) => {
    const meta = parse(r.metadata);
    const calls = parse(r.tool_calls, []);
    return { kept_for_memory: meta.keepInMemoryPending === true || meta.keepInMemory === true, message_id: r.id, sequence: Number(r.sequence), role: r.role, created_at: r.created_at, excerpt: excerpt(String(r.content ?? "")), tool_calls: Array.isArray(calls) && calls.length > 0 };
  });
  lines.push("", "Recent turns:", JSON.stringify(recent, null, 2), "", "Return a JSON object with exactly these top-level keys:", BRIEF_KEYS.join(", "));
  const reply = await askModel(deps, "memory_reconcile", input.conversationId, target, RECONCILE_SYSTEM_PROMPT, lines.join("\n"));
  const state = normalizeBrief(parseModelJson(reply));
  const top = rows.length ? Math.max(...rows.map((r) => Number(r.sequence))) : brief.lastReconciledMessageSequence;
  const seq = Math.max(top, brief.lastReconciledMessageSequence);
  await deps.db.execute(
    "UPDATE working_briefs SET state_json = $1, dirty = 0, dirty_reason_json = '[]', last_reconciled_message_sequence = $2, dirty_message_sequence = $2, legacy_seed_json = NULL, updated_at = $3 WHERE id = $4",
    [JSON.stringify(state), seq, iso(deps.env), brief.id],
  );
  for (const r of rows) {
    const meta = parse(r.metadata);
    if (meta.keepInMemoryPending !== true) continue;
    const { keepInMemoryPending: _drop, ...rest } = meta;
    await deps.db.execute("UPDATE messages SET metadata = $1 WHERE id = $2", [JSON.stringify({ ...rest, keepInMemory: true }), r.id]);
  }
  const updated = (await getWorkingBrief(deps.db, input.conversationId))!;
  try {
    await collectFolderMemoryCandidates(deps, { conversationId: input.conversationId, brief: updated });
  } catch {
    /* folder suggestions are optional */
  }
  return updated;
}

// Runs the queue: the highest priority first, then the oldest request; one drain at a time.
let draining: Promise<number> | null = null;

export function drainMemoryReconcilerQueue(deps: MemoryDeps, choice: ModelChoice): Promise<number> {
  if (draining) return draining.then(() => drainMemoryReconcilerQueue(deps, choice));
  draining = (async () => {
    let done = 0;
    for (;;) {
      const now = iso(deps.env);
      const next = await deps.db.select<Json>(
        "SELECT * FROM memory_reconciler_jobs WHERE status = 'pending' AND available_at <= $1 ORDER BY priority DESC, requested_at ASC LIMIT 1", [now]);
      if (!next.length) break;
      const job = jobFrom(next[0]);
      const claim = await deps.db.execute(
        "UPDATE memory_reconciler_jobs SET status = 'running', attempt_count = attempt_count + 1, started_at = $1, updated_at = $1 WHERE id = $2 AND status = 'pending'", [now, job.id]);
      if (!claim.rowsAffected) break;
      const finish = (status: string, error: string | null) => deps.db.execute(
        "UPDATE memory_reconciler_jobs SET status = $1, error = $2, completed_at = $3, updated_at = $3 WHERE id = $4", [status, error, iso(deps.env), job.id]);
      try {
        const b = await deps.db.select(`SELECT ${BRIEF_COLUMNS} FROM working_briefs WHERE id = $1`, [job.briefId]);
        if (b.length) {
          const brief = briefFrom(b[0]);
          await reconcileWorkingBriefNow(deps, { ...choice, brief, conversationId: brief.conversationId });
        }
        await finish("completed", null);
      } catch (err) {
        await finish("failed", String((err as Error)?.message ?? err));
        void new Logger(deps.transport ?? null, "memory").warn("memory_reconcile_failed", "Memory reconciliation failed", { jobId: job.id, error: String((err as Error)?.message ?? err) });
      }
      done++;
    }
    return done;
  })().finally(() => {
    draining = null;
  });
  return draining;
}

// ---- packs ----

function packFrom(r: Json): MemoryPack {
  return {
    id: r.id, title: r.title, sourceConversationId: r.source_conversation_id ?? null, currentRevisionId: r.current_revision_id ?? null, archived: Number(r.archived) === 1,
    state: normalizePack(parse(r.state_json)), updatedAt: r.updated_at,
  };
}

const PACK_SELECT = "SELECT p.*, r.state_json FROM memory_packs p LEFT JOIN memory_pack_revisions r ON r.id = p.current_revision_id";

export async function getMemoryPackById(db: SqlRunner, id: string): Promise<MemoryPack | null> {
  const rows = await db.select(`${PACK_SELECT} WHERE p.id = $1`, [id]);
  return rows.length ? packFrom(rows[0]) : null;
}

export async function listMemoryBankPacks(db: SqlRunner, opts: { archived?: boolean } = {}): Promise<MemoryPack[]> {
  return (await db.select(`${PACK_SELECT} WHERE p.archived = $1 ORDER BY p.updated_at DESC`, [opts.archived ? 1 : 0])).map(packFrom);
}

async function refreshSearchDoc(tx: SqlRunner, packId: string, revisionId: string, title: string, state: PackState, now: string): Promise<void> {
  const doc = searchDocument(title, state);
  await tx.execute(
    `INSERT INTO memory_pack_search_docs (pack_id, revision_id, title, summary, tags_json, content_text, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)
     ON CONFLICT (pack_id) DO UPDATE SET revision_id = excluded.revision_id, title = excluded.title, summary = excluded.summary, tags_json = excluded.tags_json,
       content_text = excluded.content_text, updated_at = excluded.updated_at`,
    [packId, revisionId, doc.title, doc.summary, JSON.stringify(doc.tags), doc.content, now],
  );
  const id = (await tx.select<{ id: number }>("SELECT id FROM memory_pack_search_docs WHERE pack_id = $1", [packId]))[0].id;
  await tx.execute("DELETE FROM memory_pack_fts WHERE rowid = $1", [id]);
  await tx.execute("INSERT INTO memory_pack_fts (rowid, title, summary, tags, content_text) VALUES ($1, $2, $3, $4, $5)", [id, doc.title, doc.summary, doc.tags.join(" "), doc.content]);
}

async function reindexSemantic(deps: MemoryDeps): Promise<void> {
  try {
    await deps.transport?.invoke("semantic_memory_search_reindex", {});
  } catch {
    /* the semantic index is optional */
  }
}

export async function createPackRevision(deps: MemoryDeps, packId: string, state: PackState, reason: string, from: { briefId?: string | null; conversationId?: string | null } = {}): Promise<MemoryPack> {
  const now = iso(deps.env);
  const clean = normalizePack(state);
  await deps.db.transaction(async (tx) => {
    const pack = await tx.select<Json>("SELECT title FROM memory_packs WHERE id = $1", [packId]);
    if (!pack.length) throw new Error("Selected memory pack was not found.");
    const n = Number((await tx.select<{ n: number }>("SELECT COALESCE(MAX(revision_number), 0) AS n FROM memory_pack_revisions WHERE pack_id = $1", [packId]))[0].n) + 1;
    const revisionId = newId();
    await tx.execute(
      "INSERT INTO memory_pack_revisions (id, pack_id, revision_number, state_json, created_from_brief_id, source_conversation_id, revision_reason, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      [revisionId, packId, n, JSON.stringify(clean), from.briefId ?? null, from.conversationId ?? null, reason, now],
    );
    await tx.execute("UPDATE memory_packs SET current_revision_id = $1, updated_at = $2 WHERE id = $3", [revisionId, now, packId]);
    await refreshSearchDoc(tx, packId, revisionId, pack[0].title, clean, now);
  });
  await reindexSemantic(deps);
  return (await getMemoryPackById(deps.db, packId))!;
}

export async function createMemoryPack(deps: MemoryDeps, title: string, state: PackState, reason: string, from: { briefId?: string | null; conversationId?: string | null } = {}): Promise<MemoryPack> {
  const t = title.replace(/\s+/g, " ").trim();
  if (!t) throw new Error("Memory packs need a title.");
  const id = newId();
  const now = iso(deps.env);
  await deps.db.execute("INSERT INTO memory_packs (id, title, source_conversation_id, archived, created_at, updated_at) VALUES ($1, $2, $3, 0, $4, $4)", [id, t, from.conversationId ?? null, now]);
  return createPackRevision(deps, id, state, reason, from);
}

export async function listPackRevisionHistory(db: SqlRunner, packId: string): Promise<Array<{ id: string; revisionNumber: number; reason: string | null; createdAt: string; state: PackState }>> {
  const rows = await db.select<Json>("SELECT * FROM memory_pack_revisions WHERE pack_id = $1 ORDER BY revision_number DESC", [packId]);
  return rows.map((r) => ({ id: r.id, revisionNumber: Number(r.revision_number), reason: r.revision_reason ?? null, createdAt: r.created_at, state: normalizePack(parse(r.state_json)) }));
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

export async function updateMemoryPackTagsById(deps: MemoryDeps, input: { packId: string; tags: string[] }): Promise<MemoryPack> {
  const pack = await requirePack(deps.db, input.packId);
  const tags = normalizeTags(input.tags);
  if (JSON.stringify(tags) === JSON.stringify(pack.state.tags)) return pack;
  return createPackRevision(deps, pack.id, { ...pack.state, tags }, "edit-tags");
}

async function setArchived(deps: MemoryDeps, id: string, archived: boolean): Promise<MemoryPack> {
  await requirePack(deps.db, id);
  await deps.db.execute("UPDATE memory_packs SET archived = $1, updated_at = $2 WHERE id = $3", [archived ? 1 : 0, iso(deps.env), id]);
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
  const words = query.toLowerCase().replace(/[_/:.\-]/g, " ").replace(/[^\p{L}\p{N}\s]/gu, "").split(/\s+/).filter(Boolean);
  return [...new Set(words)];
}

export interface PackSearchHit { pack: MemoryPack; rank: number }

export async function runMemoryBankSearch(deps: MemoryDeps, query: string, opts: { archived?: boolean; limit?: number } = {}): Promise<PackSearchHit[]> {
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
    const fts = await deps.db.select<Json>(
      `SELECT d.pack_id, bm25(memory_pack_fts, 8.0, 3.0, 6.0, 1.0) AS rank FROM memory_pack_fts JOIN memory_pack_search_docs d ON d.id = memory_pack_fts.rowid
       JOIN memory_packs p ON p.id = d.pack_id WHERE memory_pack_fts MATCH $1 AND p.archived = $2 ORDER BY rank LIMIT $3`,
      [words.map((w) => `${w}*`).join(" AND "), archived, limit],
    );
    for (const r of fts) keep(r.pack_id, Number(r.rank));
    if (!fts.length) {
      const esc = (w: string) => w.replace(/[\\%_]/g, (c) => `\\${c}`);
      const conds = words.map((_, i) => `lower(d.title || ' ' || d.summary || ' ' || d.tags_json || ' ' || d.content_text) LIKE $${i + 3} ESCAPE '\\'`);
      const like = await deps.db.select<Json>(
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

export async function attachPackToOwner(deps: MemoryDeps, input: { ownerType: OwnerType; ownerId: string; packId: string }): Promise<void> {
  const ownerId = input.ownerId?.trim();
  if (!ownerId) throw new Error("Memory mounts need an owner id.");
  const [table, label] = OWNER_TABLES[input.ownerType] ?? [];
  if (!table) throw new Error(`Unknown memory mount owner: ${input.ownerType}`);
  const builtIn = input.ownerType === "working_style" && ownerId in WORKING_STYLES;
  if (!builtIn && !(await deps.db.select(`SELECT 1 FROM ${table} WHERE id = $1`, [ownerId])).length) throw new Error(`${label} ${ownerId} was not found.`);
  const pack = await requirePack(deps.db, input.packId);
  if (pack.archived) throw new Error("Restore the memory pack before attaching it.");
  await deps.db.execute("INSERT OR IGNORE INTO memory_mounts (owner_type, owner_id, pack_id, created_at) VALUES ($1, $2, $3, $4)", [input.ownerType, ownerId, pack.id, iso(deps.env)]);
}

// What a mount can be attached to, by name: the owners of one type, newest first for conversations
// and tasks, by name otherwise; working styles list the built-in ones before the user's own.
// Titles that repeat carry their last update so the user can tell them apart.
export interface MountOwnerChoice { id: string; label: string }
const OWNER_CHOICE_QUERIES: Record<OwnerType, string> = {
  conversation: "SELECT id, title AS label, updated_at AS at FROM conversations ORDER BY updated_at DESC, id",
  folder: "SELECT id, name AS label, updated_at AS at FROM chat_folders ORDER BY name COLLATE NOCASE, id",
  bot: "SELECT id, COALESCE(NULLIF(TRIM(name), ''), id) AS label, updated_at AS at FROM bots ORDER BY label COLLATE NOCASE, id",
  scheduled_job: "SELECT id, label, updated_at AS at FROM scheduled_jobs ORDER BY updated_at DESC, id",
  playbook: "SELECT id, name AS label, updated_at AS at FROM playbooks ORDER BY name COLLATE NOCASE, id",
  working_style: "SELECT id, name AS label, updated_at AS at FROM assistant_working_styles ORDER BY name COLLATE NOCASE, id",
};

export async function listMountOwnerChoices(db: SqlRunner, ownerType: OwnerType): Promise<MountOwnerChoice[]> {
  const sql = OWNER_CHOICE_QUERIES[ownerType];
  if (!sql) throw new Error(`Unknown memory mount owner: ${ownerType}`);
  const rows = (await db.select<Json>(sql)).map((r) => ({ id: String(r.id), label: String(r.label ?? ""), at: String(r.at ?? "") }));
  const builtIn = ownerType === "working_style" ? Object.values(WORKING_STYLES).map((w) => ({ id: w.id, label: w.label, at: "" })) : [];
  const all = [...builtIn, ...rows.filter((r) => !(r.id in WORKING_STYLES && ownerType === "working_style"))];
  const count = new Map<string, number>();
  for (const r of all) count.set(r.label, (count.get(r.label) ?? 0) + 1);
  return all.map((r) => ({ id: r.id, label: (count.get(r.label) ?? 0) > 1 && r.at ? `${r.label} · ${r.at.slice(0, 16).replace("T", " ")}` : r.label }));
}

export async function detachPackFromOwner(deps: MemoryDeps, input: { ownerType: OwnerType; ownerId: string; packId: string }): Promise<void> {
  await deps.db.execute("DELETE FROM memory_mounts WHERE owner_type = $1 AND owner_id = $2 AND pack_id = $3", [input.ownerType, input.ownerId, input.packId]);
}

export async function listOwnerMountedPacks(db: SqlRunner, ownerType: OwnerType, ownerId: string): Promise<MemoryPack[]> {
  const rows = await db.select(`${PACK_SELECT} JOIN memory_mounts m ON m.pack_id = p.id WHERE m.owner_type = $1 AND m.owner_id = $2 ORDER BY m.created_at`, [ownerType, ownerId]);
  return rows.map(packFrom);
}

export async function listMemoryBankMounts(db: SqlRunner): Promise<Array<{ ownerType: OwnerType; ownerId: string; packId: string; createdAt: string }>> {
  const rows = await db.select<Json>("SELECT owner_type, owner_id, pack_id, created_at FROM memory_mounts ORDER BY created_at");
  return rows.map((r) => ({ ownerType: r.owner_type, ownerId: r.owner_id, packId: r.pack_id, createdAt: r.created_at }));
}

// ---- a turn's memory ----

export interface AttachedPack { pack: MemoryPack; prompt: PackPromptItems; text: string }

export async function loadConversationMemoryContext(deps: MemoryDeps, input: { conversationId: string; additionalOwners?: Array<{ ownerType: OwnerType; ownerId: string }> }): Promise<{ workingBrief: WorkingBrief | null; attachedPacks: AttachedPack[]; workingBriefPrompt: string }> {
  const brief = await getWorkingBrief(deps.db, input.conversationId);
  const conv = (await deps.db.select<Json>("SELECT c.working_style, c.bot_id, c.folder_id, b.working_style AS bot_style FROM conversations c LEFT JOIN bots b ON b.id = c.bot_id WHERE c.id = $1", [input.conversationId]))[0];
  const owners: Array<[OwnerType, string]> = [];
  if (conv) {
    const style = conv.bot_id ? conv.bot_style : conv.working_style;
    if (style) owners.push(["working_style", style]);
    if (conv.bot_id) owners.push(["bot", conv.bot_id]);
    const chain: string[] = [];
    let folder: string | null = conv.folder_id ?? null;
    while (folder && !chain.includes(folder)) {
      chain.unshift(folder);
      folder = ((await deps.db.select<Json>("SELECT parent_id FROM chat_folders WHERE id = $1", [folder]))[0]?.parent_id as string | null) ?? null;
    }
    for (const f of chain) owners.push(["folder", f]);
  }
  owners.push(["conversation", input.conversationId]);
  for (const o of input.additionalOwners ?? []) owners.push([o.ownerType, o.ownerId]);
  const seen = new Set<string>();
  const attachedPacks: AttachedPack[] = [];
  for (const [type, id] of owners) {
    for (const pack of await listOwnerMountedPacks(deps.db, type, id)) {
      if (pack.archived || seen.has(pack.id)) continue;
      seen.add(pack.id);
      const prompt = packPromptItems(pack.title, pack.state);
      attachedPacks.push({ pack, prompt, text: packPromptText(prompt) });
    }
  }
  return { workingBrief: brief, attachedPacks, workingBriefPrompt: brief ? briefPromptText(brief.state) : "" };
}

// ---- saving a conversation into a pack ----

export const PACK_SYSTEM_PROMPT = [
  "You turn a live working brief into durable saved memory.",
  "Return JSON only.",
  "Never copy transcript turns into durable memory.",
  "Prefer current truth, mark superseded information clearly, and keep only reusable durable state.",
  ...SHAPE_RULES,
].join("\n");
const PACK_KEYS = ["durable_summary", "facts", "constraints", "decisions", "open_tasks", "artifacts", "tags", "evidence_refs"];

export async function saveConversationToMemory(
  deps: MemoryDeps,
  input: { conversationId: string; targetPackId?: string | null; forceNewPack?: boolean } & ModelChoice,
): Promise<{ brief: WorkingBrief; pack: MemoryPack }> {
  const conv = (await deps.db.select<Json>("SELECT c.id, c.title, s.state_json FROM conversations c LEFT JOIN sessions s ON s.id = c.session_id WHERE c.id = $1", [input.conversationId]))[0];
  if (!conv) throw new Error("Conversation not found.");
  let brief = (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await reconcileWorkingBriefNow(deps, { ...input, brief, conversationId: input.conversationId });
  const target = await chooseModel(deps, input.conversationId, input, "Choose a provider and model before saving memory.");
  let pack: MemoryPack | null = null;
  if (input.targetPackId) {
    pack = await getMemoryPackById(deps.db, input.targetPackId);
    if (!pack) throw new Error("Selected memory pack was not found.");
    if (pack.archived) throw new Error("Restore the selected memory pack before saving into it.");
  } else if (!input.forceNewPack && brief.linkedPackId) {
    const linked = await getMemoryPackById(deps.db, brief.linkedPackId);
    if (linked && !linked.archived) pack = linked;
  }
  const title = pack?.title ?? (conv.title && conv.title !== "New Conversation" ? conv.title : (/^[^.!?]+[.!?]?/.exec(brief.state.summary)?.[0].trim().slice(0, 80) || `Saved Memory ${new Date(deps.env.now()).toLocaleDateString()}`));
  const summary = parse(conv.state_json).contextSummary;
  const lines = [`Create the next durable memory revision for "${title}".`, "Current Working Brief:", JSON.stringify(brief.state, null, 2)];
  if (pack) lines.push("", "Existing latest durable revision:", JSON.stringify(pack.state, null, 2));
  if (typeof summary === "string" && summary.trim()) lines.push("", "Conversation compaction summary:", summary);
  lines.push("", "Return a JSON object with exactly these top-level keys:", PACK_KEYS.join(", "));
  const reply = await askModel(deps, "memory_pack_revision", input.conversationId, target, PACK_SYSTEM_PROMPT, lines.join("\n"));
  const merged = mergePackStates(pack ? pack.state : null, normalizePack(parseModelJson(reply)));
  const from = { briefId: brief.id, conversationId: input.conversationId };
  const saved = pack ? await createPackRevision(deps, pack.id, merged, "update-memory", from) : await createMemoryPack(deps, title, merged, "save-to-memory", from);
  await deps.db.execute("UPDATE working_briefs SET linked_pack_id = $1, last_saved_to_pack_message_sequence = last_reconciled_message_sequence, updated_at = $2 WHERE id = $3", [saved.id, iso(deps.env), brief.id]);
  await attachPackToOwner(deps, { ownerType: "conversation", ownerId: input.conversationId, packId: saved.id });
  return { brief: (await getWorkingBrief(deps.db, input.conversationId))!, pack: saved };
}

// Marks a message to keep and reconciles at once.
export async function keepMessageForMemory(deps: MemoryDeps, input: { conversationId: string; messageId: string } & ModelChoice): Promise<WorkingBrief> {
  const row = (await deps.db.select<Json>("SELECT metadata, sequence FROM messages WHERE id = $1 AND conversation_id = $2", [input.messageId, input.conversationId]))[0];
  if (!row) throw new Error("Message not found.");
  await deps.db.execute("UPDATE messages SET metadata = $1 WHERE id = $2", [JSON.stringify({ ...parse(row.metadata), keepInMemory: true, keepInMemoryPending: true }), input.messageId]);
  let brief = (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await markDirty(deps, brief, "message-keep", Number(row.sequence));
  return reconcileWorkingBriefNow(deps, { ...input, brief });
}

export async function refreshConversationWorkingBrief(deps: MemoryDeps, input: { conversationId: string } & ModelChoice): Promise<WorkingBrief> {
  const last = Number((await deps.db.select<Json>("SELECT COALESCE(MAX(sequence), 0) AS s FROM messages WHERE conversation_id = $1", [input.conversationId]))[0].s);
  let brief = (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await markDirty(deps, brief, "manual-refresh", last);
  return reconcileWorkingBriefNow(deps, { ...input, brief });
}

export { isEmptyBrief };
