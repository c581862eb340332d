// Conversation memory in the application database: working briefs kept up to date by a background
// reconciler, a turn's memory context and saving a conversation into a pack. The packs, their search
// and mounts are in packs.ts; folder suggestions in folders.ts.
import { isRecord, str } from "../contract";
import { getSetting, type SqlRunner } from "../db";
import { newId } from "../ids";
import { Logger } from "../log";
import { trackModelRequest, type ModelUsage, type ProviderConfig } from "../models";
import { collectFolderMemoryCandidates } from "./folders";
import { type DrainReport, MEMORY_JOB_QUEUED } from "./scheduler";
import {
  attachPackToOwner,
  createMemoryPack,
  createPackRevision,
  getMemoryPackById,
  listOwnerMountedPacks,
  type OwnerType,
} from "./packs";
import {
  iso,
  parse,
  parseObject,
  parseTexts,
  type Json,
  type MemoryDeps,
  type MemoryPack,
  type ModelChoice,
  type ReconcilerJob,
  type WorkingBrief,
} from "./records";
import {
  briefPromptText,
  mergePackStates,
  normalizeBrief,
  normalizePack,
  packPromptItems,
  packPromptText,
  parseModelJson,
  type PackPromptItems,
} from "./state";
import { localeDate } from "../intl";
import { resolvePromptBudget } from "../context";
import { cutChars, firstChars } from "../text";

// ---- turn signals ----

export function isMeaningfulText(text: string): boolean {
  const t = text.trim();
  if (t.length < 16 || t.startsWith("/")) return false;
  return t.split(/\s+/).length >= 4 || t.length >= 28;
}

const SIGNAL = /\b(remember this|save to memory|save this to memory|keep this|remember that|please remember)\b/i;
export const hasExplicitMemorySignal = (text: string) => SIGNAL.test(text);

// ---- briefs ----

const BRIEF_COLUMNS =
  "id, conversation_id, linked_pack_id, state_json, dirty, dirty_reason_json, dirty_message_sequence, last_reconciled_message_sequence, last_saved_to_pack_message_sequence, legacy_seed_json";

// The columns of BRIEF_COLUMNS as SQLite gives them.
type BriefRow = {
  id: string;
  conversation_id: string;
  linked_pack_id: string | null;
  state_json: string | null;
  dirty: number | null;
  dirty_reason_json: string | null;
  dirty_message_sequence: number | null;
  last_reconciled_message_sequence: number | null;
  last_saved_to_pack_message_sequence: number | null;
  legacy_seed_json: string | null;
};

function briefFrom(r: BriefRow): WorkingBrief {
  const seed = r.legacy_seed_json ? parse(r.legacy_seed_json, null) : null;
  return {
    id: r.id,
    conversationId: r.conversation_id,
    linkedPackId: r.linked_pack_id ?? null,
    state: normalizeBrief(parse(r.state_json)),
    dirty: Number(r.dirty) === 1,
    dirtyReasons: parseTexts(r.dirty_reason_json),
    dirtyMessageSequence: Number(r.dirty_message_sequence) || 0,
    lastReconciledMessageSequence: Number(r.last_reconciled_message_sequence) || 0,
    lastSavedToPackMessageSequence: Number(r.last_saved_to_pack_message_sequence) || 0,
    legacySeed: isRecord(seed) ? seed : null,
  };
}

export async function getWorkingBrief(db: SqlRunner, conversationId: string): Promise<WorkingBrief | null> {
  const rows = await db.select<BriefRow>(`SELECT ${BRIEF_COLUMNS} FROM working_briefs WHERE conversation_id = $1`, [
    conversationId,
  ]);
  return rows.length ? briefFrom(rows[0]) : null;
}

async function createBrief(deps: MemoryDeps, conversationId: string, seed: Json | null): Promise<WorkingBrief> {
  await deps.db.execute(
    "INSERT OR IGNORE INTO working_briefs (id, conversation_id, state_json, legacy_seed_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
    [newId(), conversationId, JSON.stringify(normalizeBrief({})), seed ? JSON.stringify(seed) : null, iso(deps.env)],
  );
  return (await getWorkingBrief(deps.db, conversationId))!;
}

async function markDirty(
  deps: MemoryDeps,
  brief: WorkingBrief,
  reason: string,
  sequence: number,
): Promise<WorkingBrief> {
  const reasons = brief.dirtyReasons.includes(reason) ? brief.dirtyReasons : [...brief.dirtyReasons, reason];
  await deps.db.execute(
    "UPDATE working_briefs SET dirty = 1, dirty_reason_json = $1, dirty_message_sequence = MAX(dirty_message_sequence, $2), updated_at = $3 WHERE id = $4",
    [JSON.stringify(reasons), sequence, iso(deps.env), brief.id],
  );
  return (await getWorkingBrief(deps.db, brief.conversationId))!;
}

// ---- the reconciler queue ----

// A row of memory_reconciler_jobs (the columns jobFrom reads).
type JobRow = {
  id: string;
  brief_id: string;
  status: string;
  priority: number;
  reason_json: string | null;
  available_at: string;
  requested_at: string;
  attempt_count: number | null;
  error: string | null;
};

function jobFrom(r: JobRow): ReconcilerJob {
  return {
    id: r.id,
    briefId: r.brief_id,
    status: r.status,
    priority: Number(r.priority),
    reasons: parseTexts(r.reason_json),
    availableAt: r.available_at,
    requestedAt: r.requested_at,
    attemptCount: Number(r.attempt_count) || 0,
    error: r.error ?? null,
  };
}

export async function enqueueReconcilerJob(
  deps: MemoryDeps,
  briefId: string,
  priority: number,
  reason: string,
  availableAt: string,
): Promise<ReconcilerJob> {
  const now = iso(deps.env);
  const job = await deps.db.transaction(async (tx) => {
    const open = await tx.select<JobRow>(
      "SELECT * FROM memory_reconciler_jobs WHERE brief_id = $1 AND status IN ('pending', 'running') ORDER BY created_at LIMIT 1",
      [briefId],
    );
    if (open.length) {
      const job = jobFrom(open[0]);
      const reasons = job.reasons.includes(reason) ? job.reasons : [...job.reasons, reason];
      await tx.execute(
        "UPDATE memory_reconciler_jobs SET priority = MAX(priority, $1), reason_json = $2, available_at = MIN(available_at, $3), requested_at = $4, updated_at = $4 WHERE id = $5",
        [priority, JSON.stringify(reasons), availableAt, now, job.id],
      );
      const back = await tx.select<JobRow>("SELECT * FROM memory_reconciler_jobs WHERE id = $1", [job.id]);
      if (!back.length) throw new Error("Failed to reload open reconciler job.");
      return jobFrom(back[0]);
    }
    const id = newId();
    await tx.execute(
      "INSERT INTO memory_reconciler_jobs (id, brief_id, status, priority, reason_json, available_at, requested_at, created_at, updated_at) VALUES ($1, $2, 'pending', $3, $4, $5, $6, $6, $6)",
      [id, briefId, priority, JSON.stringify([reason]), availableAt, now],
    );
    const back = await tx.select<JobRow>("SELECT * FROM memory_reconciler_jobs WHERE id = $1", [id]);
    if (!back.length) throw new Error("Failed to load created reconciler job.");
    return jobFrom(back[0]);
  });
  // The window's drain waits for this rather than looking on a timer.
  deps.env.dispatch(MEMORY_JOB_QUEUED, job.availableAt);
  return job;
}

export async function listPendingMemoryReconcilerJobsCount(db: SqlRunner): Promise<number> {
  const rows = await db.select<{ n: number }>(
    "SELECT count(*) AS n FROM memory_reconciler_jobs WHERE status IN ('pending', 'running')",
  );
  return Number(rows[0]?.n ?? 0);
}

export async function forceEnqueueConversationReconcile(
  deps: MemoryDeps,
  conversationId: string,
  reason: string,
): Promise<ReconcilerJob | null> {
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

export async function maybeCreateOrUpdateWorkingBriefForTurn(
  deps: MemoryDeps,
  turn: TurnInfo,
): Promise<WorkingBrief | null> {
  const meaningful = isMeaningfulText(turn.userContent);
  const explicit = hasExplicitMemorySignal(turn.userContent);
  const folder = await deps.db.select<{ learning_enabled: number }>(
    "SELECT f.learning_enabled FROM conversations c JOIN chat_folders f ON f.id = c.folder_id WHERE c.id = $1",
    [turn.conversationId],
  );
  const folderLearning = meaningful && Number(folder[0]?.learning_enabled) === 1;
  const users = await deps.db.select<{ content: string; sequence: number }>(
    "SELECT content, sequence FROM messages WHERE conversation_id = $1 AND role = 'user' ORDER BY sequence",
    [turn.conversationId],
  );
  let brief = await getWorkingBrief(deps.db, turn.conversationId);
  if (!brief) {
    const meaningfulCount = users.filter((u) => isMeaningfulText(u.content)).length;
    const create =
      explicit ||
      turn.toolCallCount > 0 ||
      folderLearning ||
      (!!turn.isBotConversation && meaningful) ||
      meaningfulCount >= 2;
    if (!create) return null;
    const s = turn.sessionState ?? {};
    const seed: Json = {};
    if (typeof s.contextSummary === "string" && s.contextSummary.trim()) seed.compaction_summary = s.contextSummary;
    const prefs = s.durablePreferences ?? s.preferences;
    if (prefs) seed.legacy_preferences = prefs;
    brief = await createBrief(deps, turn.conversationId, Object.keys(seed).length ? seed : null);
  }
  const reason = explicit
    ? "explicit-memory-signal"
    : turn.toolCallCount > 0
      ? "tool-milestone"
      : folderLearning
        ? "folder-learning"
        : "meaningful-turn";
  brief = await markDirty(deps, brief, reason, turn.assistantSequence);
  const sinceLast = users.filter(
    (u) => Number(u.sequence) > brief.lastReconciledMessageSequence && isMeaningfulText(u.content),
  ).length;
  if (explicit) await enqueueReconcilerJob(deps, brief.id, 80, reason, iso(deps.env));
  else if (folderLearning || turn.toolCallCount > 0 || sinceLast >= 4)
    await enqueueReconcilerJob(deps, brief.id, 40, reason, iso(deps.env));
  else await enqueueReconcilerJob(deps, brief.id, 10, reason, iso(deps.env, RECONCILE_DELAY_MS));
  return brief;
}

// ---- model requests ----

// The model assignments (setting `model_assignments`: assignment id -> {providerId, model}); the
// memory reconciler and pack revisions use the "memory" one.
export const MODEL_ASSIGNMENTS_SETTING = "model_assignments";
export const MEMORY_ASSIGNMENT_ID = "memory";

export async function readModelAssignment(
  db: SqlRunner,
  id: string,
): Promise<{ providerId: string; model: string } | null> {
  const all = await getSetting<Record<string, unknown>>(db, MODEL_ASSIGNMENTS_SETTING).catch(() => null);
  const a = all && typeof all === "object" ? all[id] : null;
  if (!a || typeof a !== "object") return null;
  const { providerId, model } = a as { providerId?: unknown; model?: unknown };
  return typeof providerId === "string" && typeof model === "string" && providerId && model.trim()
    ? { providerId, model: model.trim() }
    : null;
}

async function chooseModel(
  deps: MemoryDeps,
  conversationId: string,
  choice: ModelChoice,
  missing: string,
): Promise<{ provider: ProviderConfig; model: string }> {
  const byId = (id: unknown) => choice.providers.find((p) => p.id === id);
  const candidates: Array<[unknown, unknown]> = [];
  // The caller's assignment, else the one saved for the memory task.
  const assignment =
    choice.assignment !== undefined ? choice.assignment : await readModelAssignment(deps.db, MEMORY_ASSIGNMENT_ID);
  if (assignment) candidates.push([assignment.providerId, assignment.model]);
  const conv = await deps.db.select<{ provider_id: string | null; model: string | null; state_json: string | null }>(
    "SELECT c.provider_id, c.model, s.state_json FROM conversations c LEFT JOIN sessions s ON s.id = c.session_id WHERE c.id = $1",
    [conversationId],
  );
  if (conv.length) {
    candidates.push([conv[0].provider_id, conv[0].model]);
    const st = parseObject(conv[0].state_json);
    candidates.push([st.lastProviderId ?? st.providerId, st.lastModel ?? st.model]);
  }
  candidates.push([choice.fallbackProviderId, choice.fallbackModel]);
  for (const [pid, model] of candidates) {
    const provider = byId(pid);
    if (provider && typeof model === "string" && model.trim()) return { provider, model: model.trim() };
  }
  throw new Error(missing);
}

async function askModel(
  deps: MemoryDeps,
  task: string,
  conversationId: string,
  target: { provider: ProviderConfig; model: string },
  systemPrompt: string,
  userPrompt: string,
): Promise<string> {
  if (!deps.clientFor) throw new Error("No model client is available for memory.");
  const client = deps.clientFor(target.provider);
  const tracker = trackModelRequest(
    { task, providerConfig: target.provider, model: target.model, conversationId },
    { transport: deps.transport ?? null, env: deps.env, db: deps.db },
  );
  let text = "";
  let error: string | null = null;
  let usage: ModelUsage | null = null;
  try {
    await client.stream({
      model: target.model,
      systemPrompt,
      messages: [{ role: "user", content: userPrompt }],
      tools: [],
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") error = e.message;
        else if (e.type === "message_complete" && e.usage) usage = e.usage;
      },
    });
  } catch (err) {
    tracker.finish({
      outcome: (err as Error)?.name === "AbortError" ? "aborted" : "failed",
      errorMessage: String((err as Error)?.message ?? err),
    });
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
  'facts, constraints and decisions items: {"key": string, "value": string, "status": "current" | "candidate" | "superseded" | "resolved" | "archived", "note": string | null}.',
  'open_tasks items: {"title": string, "status": "open" | "in_progress" | "resolved" | "superseded" | "archived", "detail": string | null}.',
  'open_questions items: {"title": string, "status": "open" | "resolved" | "archived", "detail": string | null}.',
  'artifacts items: {"title": string, "status": "draft" | "current" | "superseded" | "archived", "detail": string | null}.',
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

const BRIEF_KEYS = [
  "summary",
  "facts",
  "constraints",
  "decisions",
  "open_tasks",
  "open_questions",
  "artifacts",
  "changes_since_last_revision",
  "evidence_refs",
];

function excerpt(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  return cutChars(t, 220, "...", 217);
}

// ---- reconciling ----

type MessageRow = {
  id: string;
  role: string;
  content: string | null;
  tool_calls: string | null;
  metadata: string | null;
  sequence: number;
  created_at: string;
};

type RecentTurn = {
  kept_for_memory: boolean;
  message_id: string;
  sequence: number;
  role: string;
  created_at: string;
  excerpt: string;
  tool_calls: boolean;
};

function recentTurn(r: MessageRow): RecentTurn {
  const meta = parseObject(r.metadata);
  const calls = parse(r.tool_calls, []);
  return {
    kept_for_memory: meta.keepInMemoryPending === true || meta.keepInMemory === true,
    message_id: r.id,
    sequence: Number(r.sequence),
    role: r.role,
    created_at: r.created_at,
    excerpt: excerpt(r.content ?? ""),
    tool_calls: Array.isArray(calls) && calls.length > 0,
  };
}

// Tokens a text of the prompt takes, counted as JSON is (about three characters a token), which
// errs on the large side for prose.
const promptTokens = (text: string) => Math.ceil(text.length / 3);
// The least a recent turn takes in the prompt (its keys and indentation alone), to bound the read.
const MIN_TURN_TOKENS = 50;
// Room kept for the wording around the turns and the estimate's own error.
const PROMPT_SLACK_TOKENS = 256;

// The turns the reconciler sends, within the memory model's prompt budget: the kept messages still
// pending first, then the newest turns back to the last reconciliation as far as they fit; the
// earlier ones are already carried by the brief and the compaction summary. The newest turn always
// goes.
async function recentTurnsWithin(
  deps: MemoryDeps,
  conversationId: string,
  after: number,
  roomTokens: number,
): Promise<MessageRow[]> {
  const columns = "id, role, content, tool_calls, metadata, sequence, created_at";
  const kept = await deps.db.select<MessageRow>(
    `SELECT ${columns} FROM messages WHERE conversation_id = $1 AND json_extract(metadata, '$.keepInMemoryPending') = 1 ORDER BY sequence`,
    [conversationId],
  );
  const most = Math.max(1, Math.ceil(Math.max(0, roomTokens) / MIN_TURN_TOKENS)) + 1;
  const newest = await deps.db.select<MessageRow>(
    `SELECT ${columns} FROM messages WHERE conversation_id = $1 AND sequence > $2 ORDER BY sequence DESC LIMIT $3`,
    [conversationId, after, most],
  );
  // A turn as it stands in the list: its lines indented once more, and the comma and line break after it.
  const cost = (r: MessageRow) => {
    const text = JSON.stringify(recentTurn(r), null, 2);
    return Math.ceil((text.length + 2 * text.split("\n").length + 2) / 3);
  };
  const chosen = new Map<string, MessageRow>();
  let left = roomTokens;
  for (const r of kept) {
    const c = cost(r);
    if (c > left) break;
    left -= c;
    chosen.set(r.id, r);
  }
  for (const r of newest) {
    if (chosen.has(r.id)) continue;
    const c = cost(r);
    if (c > left && chosen.size > 0) break;
    left -= c;
    chosen.set(r.id, r);
  }
  return [...chosen.values()].sort((a, b) => Number(a.sequence) - Number(b.sequence));
}

// The prompt budget of the memory model (its context window less the room for its answer).
async function memoryPromptBudget(deps: MemoryDeps, target: { provider: ProviderConfig; model: string }) {
  const budget = await resolvePromptBudget(target, { transport: deps.transport ?? null, env: deps.env }).catch(
    () => null,
  );
  return budget?.promptBudgetTokens ?? FALLBACK_PROMPT_BUDGET_TOKENS;
}
const FALLBACK_PROMPT_BUDGET_TOKENS = 28_672;

export async function reconcileWorkingBriefNow(
  deps: MemoryDeps,
  input: { brief: WorkingBrief; conversationId: string } & ModelChoice,
): Promise<WorkingBrief> {
  const brief = input.brief;
  const waiting = await deps.db.select<{ n: number }>(
    "SELECT COUNT(*) AS n FROM messages WHERE conversation_id = $1 AND (sequence > $2 OR json_extract(metadata, '$.keepInMemoryPending') = 1)",
    [input.conversationId, brief.lastReconciledMessageSequence],
  );
  if (!Number(waiting[0]?.n) && !brief.legacySeed) return brief;
  const target = await chooseModel(
    deps,
    input.conversationId,
    input,
    "Choose a provider and model before reconciling memory.",
  );
  const session = await deps.db.select<{ state_json: string | null }>(
    "SELECT s.state_json FROM conversations c JOIN sessions s ON s.id = c.session_id WHERE c.id = $1",
    [input.conversationId],
  );
  const sessionState = parseObject(session[0]?.state_json);
  const context = await loadConversationMemoryContext(deps, { conversationId: input.conversationId });
  const lines = [
    "Reconcile the working brief using the current brief and recent conversation updates.",
    "Current Working Brief:",
    JSON.stringify(brief.state, null, 2),
  ];
  if (brief.legacySeed) lines.push("", "Legacy seed:", JSON.stringify(brief.legacySeed));
  const summary =
    typeof sessionState.contextSummary === "string" && sessionState.contextSummary.trim()
      ? sessionState.contextSummary
      : str(brief.legacySeed?.compaction_summary);
  if (summary) lines.push("", "Conversation compaction summary:", summary);
  if (context.attachedPacks.length)
    lines.push("", "Attached Memory Packs:", JSON.stringify(context.attachedPacks.map((p) => p.prompt)));
  const closing = ["", "Return a JSON object with exactly these top-level keys:", BRIEF_KEYS.join(", ")];
  const fixed =
    promptTokens(RECONCILE_SYSTEM_PROMPT) + promptTokens([...lines, "", "Recent turns:", ...closing].join("\n"));
  const room = (await memoryPromptBudget(deps, target)) - fixed - PROMPT_SLACK_TOKENS;
  const rows = await recentTurnsWithin(deps, input.conversationId, brief.lastReconciledMessageSequence, room);
  lines.push("", "Recent turns:", JSON.stringify(rows.map(recentTurn), null, 2), ...closing);
  const reply = await askModel(
    deps,
    "memory_reconcile",
    input.conversationId,
    target,
    RECONCILE_SYSTEM_PROMPT,
    lines.join("\n"),
  );
  const state = normalizeBrief(parseModelJson(reply));
  const top = rows.length ? Math.max(...rows.map((r) => Number(r.sequence))) : brief.lastReconciledMessageSequence;
  const seq = Math.max(top, brief.lastReconciledMessageSequence);
  await deps.db.execute(
    "UPDATE working_briefs SET state_json = $1, dirty = 0, dirty_reason_json = '[]', last_reconciled_message_sequence = $2, dirty_message_sequence = $2, legacy_seed_json = NULL, updated_at = $3 WHERE id = $4",
    [JSON.stringify(state), seq, iso(deps.env), brief.id],
  );
  for (const r of rows) {
    const meta = parseObject(r.metadata);
    if (meta.keepInMemoryPending !== true) continue;
    const { keepInMemoryPending: _drop, ...rest } = meta;
    await deps.db.execute("UPDATE messages SET metadata = $1 WHERE id = $2", [
      JSON.stringify({ ...rest, keepInMemory: true }),
      r.id,
    ]);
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
let draining: Promise<DrainReport> | null = null;
// The page is the queue's only drainer. A job still "running" when a page first drains was left by
// a page that closed or reloaded mid-job; left so, it would hold its brief's one open job for good
// (every later request merges into it) and the brief would never be reconciled again.
const recoveredDatabases = new WeakSet<object>();

export function drainMemoryReconcilerQueue(deps: MemoryDeps, choice: ModelChoice): Promise<DrainReport> {
  if (draining) return draining.then(() => drainMemoryReconcilerQueue(deps, choice));
  draining = (async () => {
    if (!recoveredDatabases.has(deps.db)) {
      await deps.db.execute(
        "UPDATE memory_reconciler_jobs SET status = 'pending', started_at = NULL, updated_at = $1 WHERE status = 'running'",
        [iso(deps.env)],
      );
      recoveredDatabases.add(deps.db);
    }
    let done = 0;
    for (;;) {
      const now = iso(deps.env);
      const next = await deps.db.select<JobRow>(
        "SELECT * FROM memory_reconciler_jobs WHERE status = 'pending' AND available_at <= $1 ORDER BY priority DESC, requested_at ASC LIMIT 1",
        [now],
      );
      if (!next.length) break;
      const job = jobFrom(next[0]);
      const claim = await deps.db.execute(
        "UPDATE memory_reconciler_jobs SET status = 'running', attempt_count = attempt_count + 1, started_at = $1, updated_at = $1 WHERE id = $2 AND status = 'pending'",
        [now, job.id],
      );
      if (!claim.rowsAffected) break;
      const finish = (status: string, error: string | null) =>
        deps.db.execute(
          "UPDATE memory_reconciler_jobs SET status = $1, error = $2, completed_at = $3, updated_at = $3 WHERE id = $4",
          [status, error, iso(deps.env), job.id],
        );
      try {
        const b = await deps.db.select<BriefRow>(`SELECT ${BRIEF_COLUMNS} FROM working_briefs WHERE id = $1`, [
          job.briefId,
        ]);
        if (b.length) {
          const brief = briefFrom(b[0]);
          await reconcileWorkingBriefNow(deps, { ...choice, brief, conversationId: brief.conversationId });
        }
        await finish("completed", null);
      } catch (err) {
        await finish("failed", String((err as Error)?.message ?? err));
        void new Logger(deps.transport ?? null, "memory").warn(
          "memory_reconcile_failed",
          "Memory reconciliation failed",
          { jobId: job.id, error: String((err as Error)?.message ?? err) },
        );
      }
      done++;
    }
    // Read after the last job: a job queued while this drain ran is seen here or by its own event.
    const next = await deps.db.select<{ due: string | null }>(
      "SELECT MIN(available_at) AS due FROM memory_reconciler_jobs WHERE status = 'pending'",
    );
    const due = next[0]?.due;
    return { ran: done, nextDueAt: typeof due === "string" ? due : null };
  })().finally(() => {
    draining = null;
  });
  return draining;
}

// ---- a turn's memory ----

export interface AttachedPack {
  pack: MemoryPack;
  prompt: PackPromptItems;
  text: string;
}

export async function loadConversationMemoryContext(
  deps: MemoryDeps,
  input: { conversationId: string; additionalOwners?: Array<{ ownerType: OwnerType; ownerId: string }> },
): Promise<{ workingBrief: WorkingBrief | null; attachedPacks: AttachedPack[]; workingBriefPrompt: string }> {
  const brief = await getWorkingBrief(deps.db, input.conversationId);
  const conv = (
    await deps.db.select<{
      working_style: string | null;
      bot_id: string | null;
      folder_id: string | null;
      bot_style: string | null;
    }>(
      "SELECT c.working_style, c.bot_id, c.folder_id, b.working_style AS bot_style FROM conversations c LEFT JOIN bots b ON b.id = c.bot_id WHERE c.id = $1",
      [input.conversationId],
    )
  )[0];
  const owners: Array<[OwnerType, string]> = [];
  if (conv) {
    const style = conv.bot_id ? conv.bot_style : conv.working_style;
    if (style) owners.push(["working_style", style]);
    if (conv.bot_id) owners.push(["bot", conv.bot_id]);
    const chain: string[] = [];
    let folder: string | null = conv.folder_id ?? null;
    while (folder && !chain.includes(folder)) {
      chain.unshift(folder);
      folder =
        (
          await deps.db.select<{ parent_id: string | null }>("SELECT parent_id FROM chat_folders WHERE id = $1", [
            folder,
          ])
        )[0]?.parent_id ?? null;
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
const PACK_KEYS = [
  "durable_summary",
  "facts",
  "constraints",
  "decisions",
  "open_tasks",
  "artifacts",
  "tags",
  "evidence_refs",
];

export async function saveConversationToMemory(
  deps: MemoryDeps,
  input: { conversationId: string; targetPackId?: string | null; forceNewPack?: boolean } & ModelChoice,
): Promise<{ brief: WorkingBrief; pack: MemoryPack }> {
  const conv = (
    await deps.db.select<{ id: string; title: string | null; state_json: string | null }>(
      "SELECT c.id, c.title, s.state_json FROM conversations c LEFT JOIN sessions s ON s.id = c.session_id WHERE c.id = $1",
      [input.conversationId],
    )
  )[0];
  if (!conv) throw new Error("Conversation not found.");
  let brief =
    (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await reconcileWorkingBriefNow(deps, { ...input, brief, conversationId: input.conversationId });
  const target = await chooseModel(
    deps,
    input.conversationId,
    input,
    "Choose a provider and model before saving memory.",
  );
  let pack: MemoryPack | null = null;
  if (input.targetPackId) {
    pack = await getMemoryPackById(deps.db, input.targetPackId);
    if (!pack) throw new Error("Selected memory pack was not found.");
    if (pack.archived) throw new Error("Restore the selected memory pack before saving into it.");
  } else if (!input.forceNewPack && brief.linkedPackId) {
    const linked = await getMemoryPackById(deps.db, brief.linkedPackId);
    if (linked && !linked.archived) pack = linked;
  }
  const title =
    pack?.title ??
    (conv.title && conv.title !== "New Conversation"
      ? conv.title
      : firstChars(/^[^.!?]+[.!?]?/.exec(brief.state.summary)?.[0].trim() ?? "", 80) ||
        `Saved Memory ${localeDate(new Date(deps.env.now()))}`);
  const summary = parseObject(conv.state_json).contextSummary;
  const lines = [
    `Create the next durable memory revision for "${title}".`,
    "Current Working Brief:",
    JSON.stringify(brief.state, null, 2),
  ];
  if (pack) lines.push("", "Existing latest durable revision:", JSON.stringify(pack.state, null, 2));
  if (typeof summary === "string" && summary.trim()) lines.push("", "Conversation compaction summary:", summary);
  lines.push("", "Return a JSON object with exactly these top-level keys:", PACK_KEYS.join(", "));
  const reply = await askModel(
    deps,
    "memory_pack_revision",
    input.conversationId,
    target,
    PACK_SYSTEM_PROMPT,
    lines.join("\n"),
  );
  const merged = mergePackStates(pack ? pack.state : null, normalizePack(parseModelJson(reply)));
  const from = { briefId: brief.id, conversationId: input.conversationId };
  const saved = pack
    ? await createPackRevision(deps, pack.id, merged, "update-memory", from)
    : await createMemoryPack(deps, title, merged, "save-to-memory", from);
  await deps.db.execute(
    "UPDATE working_briefs SET linked_pack_id = $1, last_saved_to_pack_message_sequence = last_reconciled_message_sequence, updated_at = $2 WHERE id = $3",
    [saved.id, iso(deps.env), brief.id],
  );
  await attachPackToOwner(deps, { ownerType: "conversation", ownerId: input.conversationId, packId: saved.id });
  return { brief: (await getWorkingBrief(deps.db, input.conversationId))!, pack: saved };
}

// Marks a message to keep and reconciles at once.
export async function keepMessageForMemory(
  deps: MemoryDeps,
  input: { conversationId: string; messageId: string } & ModelChoice,
): Promise<WorkingBrief> {
  const row = (
    await deps.db.select<{ metadata: string | null; sequence: number }>(
      "SELECT metadata, sequence FROM messages WHERE id = $1 AND conversation_id = $2",
      [input.messageId, input.conversationId],
    )
  )[0];
  if (!row) throw new Error("Message not found.");
  await deps.db.execute("UPDATE messages SET metadata = $1 WHERE id = $2", [
    JSON.stringify({ ...parseObject(row.metadata), keepInMemory: true, keepInMemoryPending: true }),
    input.messageId,
  ]);
  let brief =
    (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await markDirty(deps, brief, "message-keep", Number(row.sequence));
  return reconcileWorkingBriefNow(deps, { ...input, brief });
}

export async function refreshConversationWorkingBrief(
  deps: MemoryDeps,
  input: { conversationId: string } & ModelChoice,
): Promise<WorkingBrief> {
  const last = Number(
    (
      await deps.db.select<Json>("SELECT COALESCE(MAX(sequence), 0) AS s FROM messages WHERE conversation_id = $1", [
        input.conversationId,
      ])
    )[0].s,
  );
  let brief =
    (await getWorkingBrief(deps.db, input.conversationId)) ?? (await createBrief(deps, input.conversationId, null));
  brief = await markDirty(deps, brief, "manual-refresh", last);
  return reconcileWorkingBriefNow(deps, { ...input, brief });
}
