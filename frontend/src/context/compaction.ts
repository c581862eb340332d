// Compaction: old history becomes a handoff summary stored as an excluded message and in the
// session state, and the compacted rows are marked excluded. Nothing is deleted; a failure after
// the summary was stored puts everything back as it was.
import { asList, isRecord, parseJson, textOf } from "../contract";
import type { SqlRunner } from "../db";
import { newId } from "../ids";
import { Logger } from "../log";
import type { Env, Transport } from "../platform";
import type { ModelProviderClient } from "../models";
import { textTokens } from "./estimate";
import type { CompactionHistoryEntry, CompactionResult, ContextRow, PromptBudget, StoredToolCall } from "./types";
import type { CompactedContext, CompactedToolActivity } from "../prompt";
import { charLength, firstChars, lastChars } from "../text";

type Json = Record<string, unknown>;

export interface StoredRow extends ContextRow {
  sequence: number;
}

// What compaction reads and writes; `sqlCompactionStore` is the application database's.
export interface CompactionStore {
  listRows(conversationId: string): Promise<StoredRow[]>;
  readSessionState(sessionId: string): Promise<Json>;
  writeSessionState(sessionId: string, state: Json): Promise<void>;
  insertMessage(row: {
    conversationId: string;
    role: "assistant";
    content: string;
    metadata: Json;
  }): Promise<StoredRow>;
  deleteMessage(id: string): Promise<void>;
  setMessageMetadata(id: string, metadata: Json | null): Promise<void>;
}

export interface SummaryRequest {
  systemPrompt: string;
  userPrompt: string;
  maxOutputTokens: number;
  signal?: AbortSignal;
}
export type Summarizer = (req: SummaryRequest) => Promise<string>;

export interface CompactionInput {
  conversationId: string;
  sessionId: string;
  budget: PromptBudget;
  fixedPromptTokens: number;
  trigger: "auto" | "manual";
  placement: "before_assistant" | "after_assistant" | "manual";
  force?: boolean;
  model: string;
  signal?: AbortSignal;
}

export interface CompactionDeps {
  store: CompactionStore;
  summarize: Summarizer;
  env: Env;
  transport?: Transport | null;
}

export const SUMMARY_SYSTEM_PROMPT =
  "You compress older coding-session context into a compact but practical handoff summary. Output markdown sections with bullets only.";
const MAX_ATTEMPTS = 3;
const SUMMARY_TOKENS = 2048;

// A stored JSON column: an object or list as it is, or parsed from its text; anything else is {}.
const parse = (v: unknown): Json => {
  if (v && typeof v === "object") return v as Json;
  if (typeof v === "string") {
    try {
      const p = parseJson(v);
      return p && typeof p === "object" ? (p as Json) : {};
    } catch {
      return {};
    }
  }
  return {};
};
const excluded = (r: ContextRow) => r.metadata?.excludeFromContext === true;
const collapse = (s: string) => s.replace(/\s+/g, " ").trim();

export function rowTokens(r: ContextRow): number {
  let n = textTokens(r.content) + 8;
  for (const c of r.toolCalls ?? [])
    n += Math.ceil(JSON.stringify(c.input ?? {}).length / 3) + 12 + Math.ceil(String(c.result ?? "").length / 3) + 8;
  return n;
}

export function shortenMiddle(text: string, limit: number): string {
  if (text.length <= limit || charLength(text) <= limit) return text;
  const room = Math.max(0, limit - 5);
  const head = Math.ceil(room * 0.7);
  return `${firstChars(text, head)} ... ${lastChars(text, room - head)}`;
}

const ERROR_WORDS = /\b(error|failed|failure|exception|panic|denied|traceback|cannot|fatal)\b/i;

export function buildExcerpt(rows: ContextRow[], promptBudgetTokens: number | null): string {
  const budget =
    promptBudgetTokens && promptBudgetTokens > 0
      ? Math.min(160_000, Math.max(24_000, (promptBudgetTokens - 1_500 - SUMMARY_TOKENS) * 4))
      : 24_000;
  const per = Math.min(6_000, Math.max(400, Math.floor(budget / Math.max(1, rows.length))));
  const label = (r: ContextRow) => (r.role === "user" ? "User" : r.role === "assistant" ? "Assistant" : "Tool");
  const lines = rows.map((r) => {
    const text = collapse(r.content);
    const limit = ERROR_WORDS.test(text) ? Math.min(6_000, per * 2) : per;
    const out = [`${label(r)}: ${shortenMiddle(text, limit)}`];
    const calls = r.toolCalls ?? [];
    if (calls.length) {
      out.push("Tool activity:");
      for (const c of calls) {
        const failed = c.status === "failed" || c.isError;
        const parts = [`input: ${shortenMiddle(collapse(JSON.stringify(c.input ?? {})), 220)}`];
        if (c.result) parts.push(`result: ${shortenMiddle(collapse(String(c.result)), failed ? 1_000 : 220)}`);
        out.push(`- ${c.name} (${c.status ?? "unknown"}); ${parts.join("; ")}`);
      }
    }
    return out.join("\n");
  });
  return shortenMiddle(lines.join("\n"), budget);
}

export function buildSummaryPrompt(existing: string | null, excerpt: string): string {
  const lines = [
    "Create a handoff summary for another coding assistant continuing the same work.",
    "Capture durable state only. The recent live context will remain in the prompt separately.",
    "Return markdown with concise bullet lists under these sections when relevant:",
    "## Current Progress",
    "## Decisions & Constraints",
    "## Open Work",
    "## Key Artifacts",
    "Rules:",
    "- Be factual and specific.",
    "- Mention file paths, commands, errors, or entities only if still relevant.",
    "- Keep bullets short.",
    "- Keep the whole summary under about 600 words.",
    "- Do not include a preamble, outro, or any text outside the sections.",
    "- Do not say that this is a summary or handoff.",
  ];
  if (existing?.trim()) lines.push("", "Existing handoff summary to preserve when still relevant:", existing.trim());
  lines.push("", "Earlier conversation excerpt:", excerpt);
  return lines.join("\n");
}

const FILE_TOOLS = new Set(["read_file", "write_file", "edit_file"]);

function newestUnique(items: string[], max: number): string[] {
  const out: string[] = [];
  for (let i = items.length - 1; i >= 0 && out.length < max; i--)
    if (items[i] && !out.includes(items[i])) out.unshift(items[i]);
  return out;
}

export function buildCompactedContext(
  prev: CompactedContext | null,
  compacted: ContextRow[],
  liveCount: number,
  state: Json,
  now: string,
): CompactedContext {
  const short = (s: string) => shortenMiddle(collapse(s), 180);
  const users = [
    ...(prev?.recentUserRequests ?? []),
    ...compacted
      .filter((r) => r.role === "user")
      .map((r) => short(r.content))
      .filter(Boolean),
  ];
  const notes = [
    ...(prev?.assistantNotes ?? []),
    ...compacted
      .filter((r) => r.role === "assistant")
      .map((r) => short(r.content))
      .filter(Boolean),
  ];
  const tools = new Map<string, CompactedToolActivity>();
  for (const t of prev?.toolActivity ?? []) tools.set(t.name, { ...t });
  const files = [...(prev?.filesTouched ?? [])];
  for (const r of compacted) {
    for (const c of r.toolCalls ?? []) {
      const t = tools.get(c.name) ?? { name: c.name, count: 0, lastStatus: "unknown" as const, lastResult: "" };
      t.count++;
      t.lastStatus = c.status === "completed" ? "completed" : c.status === "failed" ? "failed" : "unknown";
      t.lastResult = c.result ? shortenMiddle(collapse(String(c.result)), 180) : t.lastResult;
      tools.set(c.name, t);
      const path = c.input?.path ?? c.input?.file_path;
      if (FILE_TOOLS.has(c.name) && typeof path === "string") files.push(path);
      const changed = c.metadata?.changedFiles;
      if (Array.isArray(changed)) files.push(...changed.filter((f): f is string => typeof f === "string"));
    }
  }
  return {
    updatedAt: now,
    compactionCount: (prev?.compactionCount ?? 0) + 1,
    sourceMessageCount: liveCount,
    compactedMessageCount: (prev?.compactedMessageCount ?? 0) + compacted.length,
    retainedMessageCount: liveCount - compacted.length,
    recentUserRequests: newestUnique(users, 4),
    assistantNotes: newestUnique(notes, 4),
    toolActivity: [...tools.values()].sort((a, b) => b.count - a.count || a.name.localeCompare(b.name)).slice(0, 8),
    // The session state's own lists, which the turn writes in these shapes.
    recentActivity: (Array.isArray(state.recentActivity)
      ? (state.recentActivity as CompactedContext["recentActivity"])
      : (prev?.recentActivity ?? [])
    ).slice(-6),
    tasks: (Array.isArray(state.tasks) ? (state.tasks as CompactedContext["tasks"]) : (prev?.tasks ?? [])).slice(0, 8),
    shellCwd: typeof state.shellCwd === "string" ? state.shellCwd : (prev?.shellCwd ?? null),
    filesTouched: newestUnique(files, 30),
  };
}

function abortError(): Error {
  const e = new Error("Request cancelled");
  e.name = "AbortError";
  return e;
}

export async function compactConversationContext(
  input: CompactionInput,
  deps: CompactionDeps,
): Promise<CompactionResult & { estimatedPromptTokens: number; liveMessageCount: number }> {
  const log = new Logger(deps.transport ?? null, "assistant.context_compaction");
  const note = (event: string, level: "info" | "warn", fields: Json = {}) => {
    console[level === "warn" ? "warn" : "info"](`[context-compaction] ${event}`, input.conversationId);
    void log[level](event, `Context compaction ${event.replace(/_/g, " ")}`, {
      conversationId: input.conversationId,
      trigger: input.trigger,
      placement: input.placement,
      ...fields,
    });
  };
  const started = deps.env.now();
  const { store } = deps;
  const { budget } = input;
  const all = await store.listRows(input.conversationId);
  const live = all.filter((r) => !excluded(r));
  const liveTokens = live.reduce((n, r) => n + rowTokens(r), 0);
  const estimate = input.fixedPromptTokens + liveTokens;
  const result = (r: Partial<CompactionResult>) => ({
    summary: null,
    inlineMessage: null,
    historyEntry: null,
    skippedReason: null,
    estimatedPromptTokens: estimate,
    liveMessageCount: live.length,
    ...r,
  });
  if (!input.force && estimate < budget.compactAtTokens) return result({ skippedReason: "below_threshold" });
  note("started", "info", { estimatedPromptTokens: estimate });

  const userIdx = live.map((r, i) => (r.role === "user" ? i : -1)).filter((i) => i >= 0);
  const keepFrom = userIdx.length >= 2 ? userIdx[userIdx.length - 2] : 0;
  let candidates = live.slice(0, keepFrom);
  if (!input.force) {
    const goal = Math.max(512, budget.compactToTokens - input.fixedPromptTokens - 1_200);
    let remaining = liveTokens;
    let take = 0;
    while (take < candidates.length && remaining > goal) remaining -= rowTokens(candidates[take++]);
    candidates = candidates.slice(0, take);
  }
  if (!candidates.length) {
    note("skipped", "info", { reason: "no_eligible_messages" });
    return result({ skippedReason: "no_eligible_messages" });
  }

  const state0 = await store.readSessionState(input.sessionId);
  const existing = typeof state0.contextSummary === "string" ? state0.contextSummary : null;
  const prompt = buildSummaryPrompt(existing, buildExcerpt(candidates, budget.promptBudgetTokens));
  let summary = "";
  let lastError: unknown = null;
  for (let attempt = 1; attempt <= MAX_ATTEMPTS && !summary; attempt++) {
    if (input.signal?.aborted) throw abortError();
    try {
      const text = (
        await deps.summarize({
          systemPrompt: SUMMARY_SYSTEM_PROMPT,
          userPrompt: prompt,
          maxOutputTokens: SUMMARY_TOKENS,
          signal: input.signal,
        })
      ).trim();
      if (text) summary = text;
      else {
        lastError = new Error("Context compaction produced an empty summary.");
        note("empty_summary", "warn", { attempt });
      }
    } catch (err) {
      if ((err as Error)?.name === "AbortError" || input.signal?.aborted) throw err;
      lastError = err;
    }
  }
  if (!summary) {
    note("summary_failed", "warn", { error: String((lastError as Error)?.message ?? lastError) });
    throw lastError instanceof Error ? lastError : new Error(String(lastError));
  }

  const now = new Date(deps.env.now()).toISOString();
  const inline = await store.insertMessage({
    conversationId: input.conversationId,
    role: "assistant",
    content: summary,
    metadata: { excludeFromContext: true, messageType: "context_compaction" },
  });
  const entry: CompactionHistoryEntry = {
    id: inline.id,
    createdAt: now,
    trigger: input.trigger,
    placement: input.placement,
    summary,
    model: input.model,
    estimatedPromptTokens: estimate,
    promptBudgetTokens: budget.promptBudgetTokens,
    compactAtTokens: budget.compactAtTokens,
    compactToTokens: budget.compactToTokens,
    contextWindowTokens: budget.contextWindowTokens,
    sourceMessageCount: live.length,
    compactedMessageCount: candidates.length,
    retainedMessageCount: live.length - candidates.length,
    durationMs: deps.env.now() - started,
  };
  const previousFields = {
    contextSummary: state0.contextSummary,
    handoffSummary: state0.handoffSummary,
    compactedContext: state0.compactedContext,
    compactionHistory: state0.compactionHistory,
  };
  // The session state's compacted context is the one buildCompactedContext wrote last time.
  const prevContext = isRecord(state0.compactedContext)
    ? (state0.compactedContext as unknown as CompactedContext)
    : null;
  const compactedContext = buildCompactedContext(prevContext, candidates, live.length, state0, now);
  try {
    const fresh = await store.readSessionState(input.sessionId);
    await store.writeSessionState(input.sessionId, {
      ...fresh,
      contextSummary: summary,
      handoffSummary: {
        content: summary,
        updatedAt: now,
        sourceMessageCount: live.length,
        compactedMessageCount: candidates.length,
        retainedMessageCount: live.length - candidates.length,
      },
      compactedContext,
      compactionHistory: [...asList(fresh.compactionHistory), entry].slice(-25),
    });
  } catch (err) {
    note("session_update_failed", "warn", { error: String((err as Error)?.message ?? err) });
    try {
      await store.deleteMessage(inline.id);
    } catch {
      note("cleanup_incomplete", "warn");
      throw new Error("Context compaction failed and cleanup was incomplete.");
    }
    throw err;
  }

  const marked: StoredRow[] = [];
  try {
    for (const row of candidates) {
      await store.setMessageMetadata(row.id, { ...(row.metadata ?? {}), excludeFromContext: true });
      marked.push(row);
    }
  } catch (err) {
    note("exclude_failed", "warn", { error: String((err as Error)?.message ?? err), marked: marked.length });
    try {
      const fresh = await store.readSessionState(input.sessionId);
      const restored: Json = { ...fresh };
      for (const [k, v] of Object.entries(previousFields)) {
        if (v === undefined) delete restored[k];
        else restored[k] = v;
      }
      await store.writeSessionState(input.sessionId, restored);
      await store.deleteMessage(inline.id);
      for (const row of marked) await store.setMessageMetadata(row.id, row.metadata ?? null);
    } catch {
      note("rollback_incomplete", "warn");
      throw new Error("Context compaction failed and rollback was incomplete.");
    }
    throw err;
  }
  note("completed", "info", { compactedMessageCount: candidates.length, durationMs: entry.durationMs });
  return result({ summary, inlineMessage: inline, historyEntry: entry });
}

// The "/compact" command: forced, manual placement; the answer also carries the budget figures.
export async function runManualContextCompaction(
  input: Omit<CompactionInput, "force" | "trigger" | "placement">,
  deps: CompactionDeps,
) {
  const r = await compactConversationContext({ ...input, force: true, trigger: "manual", placement: "manual" }, deps);
  const b = input.budget;
  return {
    ...r,
    promptBudgetTokens: b.promptBudgetTokens,
    compactAtTokens: b.compactAtTokens,
    compactToTokens: b.compactToTokens,
    contextWindowTokens: b.contextWindowTokens,
  };
}

// A summarizer over a provider client: one streamed request without tools.
export function providerSummarizer(client: ModelProviderClient, model: string): Summarizer {
  return async (req) => {
    let text = "";
    let error: string | null = null;
    await client.stream({
      model,
      systemPrompt: req.systemPrompt,
      messages: [{ role: "user", content: req.userPrompt }],
      tools: [],
      maxOutputTokens: req.maxOutputTokens,
      signal: req.signal,
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") error = e.message;
      },
    });
    if (error) throw new Error(error);
    return text;
  };
}

// ---- the application database ----

function rowFrom(r: Json): StoredRow {
  return {
    id: String(r.id),
    role: r.role as StoredRow["role"],
    content: textOf(r.content ?? ""),
    toolCalls: r.tool_calls ? (parse(r.tool_calls) as unknown as StoredToolCall[]) : null,
    metadata: r.metadata ? parse(r.metadata) : null,
    createdAt: typeof r.created_at === "string" ? r.created_at : undefined,
    sequence: Number(r.sequence),
  };
}

export function sqlCompactionStore(db: SqlRunner): CompactionStore {
  return {
    async listRows(conversationId) {
      const rows = await db.select(
        "SELECT id, role, content, tool_calls, metadata, sequence, created_at FROM messages WHERE conversation_id = $1 ORDER BY sequence",
        [conversationId],
      );
      return rows.map(rowFrom);
    },
    async readSessionState(sessionId) {
      const rows = await db.select<{ state_json: string }>("SELECT state_json FROM sessions WHERE id = $1", [
        sessionId,
      ]);
      if (!rows.length) throw new Error(`Session ${sessionId} was not found.`);
      return parse(rows[0].state_json);
    },
    async writeSessionState(sessionId, state) {
      const r = await db.execute(
        "UPDATE sessions SET state_json = $1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $2",
        [JSON.stringify(state), sessionId],
      );
      if (!r.rowsAffected) throw new Error(`Session ${sessionId} was not found.`);
    },
    async insertMessage(row) {
      const id = newId();
      await db.execute(
        "INSERT INTO messages (id, conversation_id, role, content, metadata, sequence) VALUES ($1, $2, $3, $4, $5, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE conversation_id = $2))",
        [id, row.conversationId, row.role, row.content, JSON.stringify(row.metadata)],
      );
      const back = await db.select(
        "SELECT id, role, content, tool_calls, metadata, sequence, created_at FROM messages WHERE id = $1",
        [id],
      );
      return rowFrom(back[0]);
    },
    async deleteMessage(id) {
      await db.execute("DELETE FROM messages WHERE id = $1", [id]);
    },
    async setMessageMetadata(id, metadata) {
      const r = await db.execute("UPDATE messages SET metadata = $1 WHERE id = $2", [
        metadata ? JSON.stringify(metadata) : null,
        id,
      ]);
      if (!r.rowsAffected) throw new Error(`Message ${id} was not found.`);
    },
  };
}
