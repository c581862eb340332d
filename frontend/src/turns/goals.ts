// Standing goals: one goal per conversation session that the assistant keeps working on across
// turns. After each turn a judge decides whether the goal is met; while it is not and the turn
// budget allows, a continuation prompt carrying a goal marker is queued. The goal lives in the
// session's state and every change to it is a compare-and-set on `sessions.state_json`.
import type { SqlRunner } from "../db";
import { Logger } from "../log";
import { createModelProvider, type ModelProviderClient, type ProviderConfig, trackModelRequest } from "../models";
import { type Env, errorText, type Transport } from "../platform";
import { getConversation, loadOrCreateSession, parseJson } from "./conversation-db";
import { newId } from "./ids";
import { isAbort } from "./model-types";
import type { QueueItem } from "./queue";

export const DEFAULT_GOAL_MAX_TURNS = 42;
export const GOAL_JUDGE_TASK = "goal_judge";
export const APP_NAME = "Veldra Fenn";

export type GoalStatus = "active" | "paused" | "done";

export interface Goal {
  goal: string;
  status: GoalStatus;
  turnsUsed: number;
  maxTurns: number;
  createdAt: string;
  updatedAt: string;
  lastTurnAt: string | null;
  lastVerdict: string | null;
  lastReason: string | null;
  pausedReason: string | null;
}

// Carried by queued prompts of the goal loop (agent queue and chat turn queue alike).
export interface GoalMarker {
  kind: "goal";
  sessionId: string;
  goalCreatedAt: string;
  goal: string;
}

export type GoalVerdict = "done" | "continue" | "skipped";
export interface GoalJudgement {
  verdict: GoalVerdict;
  reason: string;
}

export interface GoalEvaluation {
  status: "inactive" | "done" | "paused" | "active";
  goal: Goal | null;
  shouldContinue: boolean;
  continuationPrompt: string | null;
  verdict: GoalVerdict | null;
  reason: string | null;
  message: string;
}

export type GoalCommand =
  | { kind: "status" | "pause" | "resume" | "clear" }
  | { kind: "limit"; maxTurns: number }
  | { kind: "set"; goalText: string }
  | { kind: "invalid"; error: string };

export interface GoalDeps {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlRunner>;
  // Builds the judge's client; defaults to the provider clients of the models module.
  createProvider?: (config: ProviderConfig) => ModelProviderClient;
}

// ---- parsing and texts ----

export function parseGoalArgs(args: string): GoalCommand {
  const text = (args ?? "").trim();
  const lower = text.toLowerCase();
  if (!text || lower === "status") return { kind: "status" };
  if (lower === "pause") return { kind: "pause" };
  if (lower === "resume") return { kind: "resume" };
  if (lower === "clear" || lower === "stop" || lower === "done") return { kind: "clear" };
  const limit = /^limit(?:\s+([\s\S]*))?$/i.exec(text);
  if (limit) {
    const value = (limit[1] ?? "").trim();
    if (!value) return { kind: "invalid", error: "Use /goal limit <turns>." };
    if (!/^\d+$/.test(value)) return { kind: "invalid", error: "Goal limit must be a positive whole number." };
    const n = Number(value);
    if (n < 1) return { kind: "invalid", error: "Goal limit must be at least 1 turn." };
    return { kind: "limit", maxTurns: n };
  }
  return { kind: "set", goalText: text };
}

export function normalizeGoalBudget(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(n) || n === 0) return DEFAULT_GOAL_MAX_TURNS;
  return Math.max(1, Math.trunc(n));
}

export function budgetReason(used: number, max: number): string {
  return `turn budget exhausted (${used}/${max})`;
}

export function goalStatusTitle(goal: Goal | null): string {
  if (!goal) return "No active goal";
  return goal.status === "active" ? "Active goal" : goal.status === "paused" ? "Paused goal" : "Done goal";
}

export function goalStatus(goal: Goal | null): { title: string; content: string } {
  if (!goal) return { title: goalStatusTitle(null), content: "Set one with /goal <text>." };
  let line = `${goal.turnsUsed}/${goal.maxTurns} turns`;
  if (goal.status === "paused" && goal.pausedReason) line += ` - ${goal.pausedReason}`;
  return { title: goalStatusTitle(goal), content: `${goal.goal}\n${line}` };
}

// The goal line of an agent's status text.
export function goalStatusLine(goal: Goal | null): string | null {
  if (!goal) return null;
  const turns = `(${goal.turnsUsed}/${goal.maxTurns})`;
  if (goal.status === "active") return `Goal: Active ${turns} - ${goal.goal}`;
  if (goal.status === "paused")
    return `Goal: Paused ${turns} - ${goal.pausedReason ? `${goal.pausedReason} - ` : ""}${goal.goal}`;
  return `Goal: Done ${turns} - ${goal.goal}`;
}

export function continuationPrompt(goalText: string): string {
  return [
    "[Continuing toward your standing goal]",
    `Goal: ${goalText}`,
    "",
    "Continue working toward this goal. Take the next concrete step.",
    "If you believe the goal is complete, state that clearly and stop.",
    "If you are blocked and need input from the user, say so clearly and stop.",
  ].join("\n");
}

export function goalMarker(sessionId: string, goal: Goal): GoalMarker {
  return { kind: "goal", sessionId, goalCreatedAt: goal.createdAt, goal: goal.goal };
}

export function isGoalMarker(meta: unknown): meta is GoalMarker {
  return !!meta && typeof meta === "object" && (meta as { kind?: unknown }).kind === "goal";
}

// A marker is valid only while the session's goal is active with the same creation time and text.
export function markerMatchesGoal(marker: unknown, goal: Goal | null, sessionId?: string): boolean {
  if (!isGoalMarker(marker) || !goal || goal.status !== "active") return false;
  if (sessionId && marker.sessionId && marker.sessionId !== sessionId) return false;
  return marker.goalCreatedAt === goal.createdAt && marker.goal === goal.goal;
}

// ---- the record in the session state ----

export function goalFromState(state: Record<string, unknown> | null | undefined): Goal | null {
  const g = state?.goal as Record<string, unknown> | null | undefined;
  if (!g || typeof g !== "object" || typeof g.goal !== "string") return null;
  const status = g.status === "active" || g.status === "paused" || g.status === "done" ? g.status : null;
  if (!status) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  const used = Number(g.turnsUsed);
  return {
    goal: g.goal,
    status,
    turnsUsed: Number.isFinite(used) && used > 0 ? Math.trunc(used) : 0,
    maxTurns: normalizeGoalBudget(g.maxTurns),
    createdAt: text(g.createdAt) ?? "",
    updatedAt: text(g.updatedAt) ?? text(g.createdAt) ?? "",
    lastTurnAt: text(g.lastTurnAt),
    lastVerdict: text(g.lastVerdict),
    lastReason: text(g.lastReason),
    pausedReason: text(g.pausedReason),
  };
}

async function readSessionRow(
  db: SqlRunner,
  sessionId: string,
): Promise<{ raw: string; state: Record<string, unknown> } | null> {
  const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
    sessionId,
  ]);
  if (!rows[0]) return null;
  const raw = rows[0].state_json ?? "{}";
  return { raw, state: parseJson<Record<string, unknown>>(raw, {}) ?? {} };
}

// Compare-and-set on a session's state: `change` sees the stored state and answers the next one
// (`undefined` leaves it alone). Retries while another writer got there first.
export async function updateSessionState<T>(
  db: SqlRunner,
  sessionId: string,
  change: (state: Record<string, unknown>) => { state?: Record<string, unknown>; result: T },
): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    const row = await readSessionRow(db, sessionId);
    if (!row) throw new Error("The conversation session was not found.");
    const { state, result } = change(row.state);
    if (state === undefined) return result;
    const done = await db.execute(
      "UPDATE sessions SET state_json = $2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $1 AND state_json = $3",
      [sessionId, JSON.stringify(state), row.raw],
    );
    if (done.rowsAffected === 1) return result;
    if (attempt >= 8) throw new Error("The session changed too often to be updated.");
  }
}

// Adds an entry to a session's activity list (the last 24 entries are kept beside the new one).
export async function appendSessionActivity(
  db: SqlRunner,
  env: Env,
  sessionId: string,
  entry: {
    kind?: string;
    commandName?: string | null;
    title: string;
    detail?: string | null;
    status: "completed" | "failed";
    tone?: string;
  },
): Promise<void> {
  const record = {
    id: newId(),
    kind: "command",
    tone: "conversation",
    detail: null,
    ...entry,
    createdAt: new Date(env.now()).toISOString(),
  };
  await updateSessionState(db, sessionId, (state) => {
    const list = Array.isArray(state.activity) ? (state.activity as unknown[]).slice(-24) : [];
    return { state: { ...state, activity: [...list, record] }, result: undefined };
  });
}

const sameGoal = (a: Goal | null, b: Goal | null) => !!a && !!b && a.createdAt === b.createdAt && a.goal === b.goal;

export class GoalStore {
  constructor(
    private readonly db: () => Promise<SqlRunner>,
    private readonly env: Env,
  ) {}

  private now(): string {
    return new Date(this.env.now()).toISOString();
  }

  async read(sessionId: string): Promise<Goal | null> {
    return goalFromState((await readSessionRow(await this.db(), sessionId))?.state);
  }

  // Compare-and-set on the session's goal: `change` sees the current goal and answers the next
  // one (`undefined` leaves the state alone).
  async update<T>(sessionId: string, change: (goal: Goal | null) => { next?: Goal | null; result: T }): Promise<T> {
    return updateSessionState(await this.db(), sessionId, (state) => {
      const { next, result } = change(goalFromState(state));
      return { state: next === undefined ? undefined : { ...state, goal: next }, result };
    });
  }

  async set(sessionId: string, text: string, maxTurns: number = DEFAULT_GOAL_MAX_TURNS): Promise<Goal> {
    if (!text.trim()) throw new Error("Goal text is empty.");
    const now = this.now();
    const goal: Goal = {
      goal: text,
      status: "active",
      turnsUsed: 0,
      maxTurns: normalizeGoalBudget(maxTurns),
      createdAt: now,
      updatedAt: now,
      lastTurnAt: null,
      lastVerdict: null,
      lastReason: null,
      pausedReason: null,
    };
    return this.update(sessionId, () => ({ next: goal, result: goal }));
  }

  async pause(sessionId: string, reason = "user-paused"): Promise<Goal | null> {
    return this.update(sessionId, (g) => {
      if (!g) return { result: null };
      const next: Goal = { ...g, status: "paused", pausedReason: reason, updatedAt: this.now() };
      return { next, result: next };
    });
  }

  async resume(sessionId: string): Promise<Goal | null> {
    return this.update(sessionId, (g) => {
      if (!g) return { result: null };
      const next: Goal = { ...g, status: "active", turnsUsed: 0, pausedReason: null, updatedAt: this.now() };
      return { next, result: next };
    });
  }

  // Answers the changed goal (null when there is none or it is done) and whether the new budget
  // paused it.
  async limit(sessionId: string, maxTurns: number): Promise<{ goal: Goal | null; pausedByBudget: boolean }> {
    const max = normalizeGoalBudget(maxTurns);
    return this.update<{ goal: Goal | null; pausedByBudget: boolean }>(sessionId, (g) => {
      if (!g || g.status === "done") return { result: { goal: null, pausedByBudget: false } };
      const next: Goal = { ...g, maxTurns: max, updatedAt: this.now() };
      let pausedByBudget = false;
      if (g.status === "active" && g.turnsUsed >= max) {
        next.status = "paused";
        next.pausedReason = budgetReason(g.turnsUsed, max);
        pausedByBudget = true;
      } else if (g.status === "paused" && g.pausedReason?.startsWith("turn budget exhausted") && g.turnsUsed < max) {
        next.pausedReason = null;
      }
      return { next, result: { goal: next, pausedByBudget } };
    });
  }

  async clear(sessionId: string): Promise<boolean> {
    return this.update(sessionId, (g) => ({ next: null, result: !!g }));
  }

  async markerIsCurrent(marker: unknown): Promise<boolean> {
    if (!isGoalMarker(marker) || !marker.sessionId) return false;
    return markerMatchesGoal(marker, await this.read(marker.sessionId), marker.sessionId);
  }
}

// ---- judging ----

const NOT_FINISHED =
  /\b(?:incomplete|not\s+complete|not\s+completed|not\s+done|not\s+finished|not\s+satisfied|still\s+incomplete|still\s+not\s+done|still\s+unfinished|more\s+work\s+remains)\b/i;
const COMPLETED = /\b(?:(?:the|this)\s+)?goal\s+(?:is\s+)?(?:complete|completed|done|finished|achieved|satisfied)\b/i;

export function saysGoalComplete(response: string): boolean {
  return !NOT_FINISHED.test(response) && COMPLETED.test(response);
}

export const JUDGE_SYSTEM_PROMPT = [
  "You are judging whether an assistant has fully satisfied a user's standing goal.",
  "Use only the goal and the assistant's most recent response.",
  "",
  "Mark done only when the response explicitly confirms completion, clearly provides the final deliverable, or explains that the goal is blocked, impossible, or waiting on user input.",
  "Otherwise mark it not done.",
  "",
  'Reply with only one JSON object: {"done": true|false, "reason": "one short reason"}',
].join("\n");

const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max)}... [truncated]` : text);

export function judgeUserMessage(goalText: string, response: string): string {
  return [
    "Goal:",
    cut(goalText, 2000),
    "",
    "Assistant response:",
    cut(response, 4000),
    "",
    "Is the standing goal satisfied?",
  ].join("\n");
}

export function readJudgeReply(reply: string): GoalJudgement {
  let text = reply.trim();
  const fenced = /^```[a-zA-Z0-9_-]*\s*\n?([\s\S]*?)\n?```$/.exec(text);
  if (fenced) text = fenced[1].trim();
  if (!text) return { verdict: "continue", reason: "Judge returned an empty response." };
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end < start)
    return { verdict: "continue", reason: `Judge reply was not JSON: ${text.slice(0, 160)}` };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(start, end + 1));
  } catch {
    return { verdict: "continue", reason: `Judge reply was not valid JSON: ${text.slice(0, 160)}` };
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed))
    return { verdict: "continue", reason: `Judge reply was not valid JSON: ${text.slice(0, 160)}` };
  const obj = parsed as { done?: unknown; reason?: unknown };
  const done =
    obj.done === true ||
    (typeof obj.done === "string" && ["true", "yes", "1", "done"].includes(obj.done.trim().toLowerCase()));
  const reason = typeof obj.reason === "string" && obj.reason.trim() ? obj.reason.trim() : "No reason provided.";
  return { verdict: done ? "done" : "continue", reason };
}

export interface JudgeInput {
  goal: string;
  response: string;
  providerConfig: ProviderConfig;
  model: string;
  sessionId?: string | null;
  signal?: AbortSignal;
}

export async function judgeGoal(input: JudgeInput, deps: GoalDeps): Promise<GoalJudgement> {
  if (!input.goal.trim()) return { verdict: "skipped", reason: "Empty goal." };
  if (!input.response.trim()) return { verdict: "continue", reason: "The assistant response was empty." };
  if (saysGoalComplete(input.response))
    return { verdict: "done", reason: "Assistant explicitly stated that the goal is complete." };
  const db = await deps.db().catch(() => null);
  const tracker = trackModelRequest(
    {
      task: GOAL_JUDGE_TASK,
      providerConfig: input.providerConfig,
      model: input.model,
      sessionId: input.sessionId ?? null,
    },
    { transport: deps.transport, env: deps.env, db },
  );
  let text = "";
  let failure: string | null = null;
  try {
    const client = (
      deps.createProvider ?? ((c) => createModelProvider(c, { transport: deps.transport, env: deps.env }))
    )(input.providerConfig);
    await client.stream({
      model: input.model,
      systemPrompt: JUDGE_SYSTEM_PROMPT,
      messages: [{ role: "user", content: judgeUserMessage(input.goal, input.response) }],
      tools: [],
      signal: input.signal,
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") failure ??= e.message;
        else if (e.type === "message_complete") void tracker.recordUsage(e.usage);
      },
    });
  } catch (err) {
    // A stop by the user is not a verdict: it ends the evaluation without counting a turn.
    if (isAbort(err)) {
      tracker.finish({ outcome: "aborted" });
      throw err;
    }
    failure = errorText(err);
  }
  if (failure !== null) {
    tracker.finish({ outcome: "failed", errorMessage: failure });
    return { verdict: "continue", reason: `Judge error: ${failure}` };
  }
  tracker.finish();
  return readJudgeReply(text);
}

// The goal after one judged turn, and what the loop does next.
export function applyJudgement(
  goal: Goal,
  judgement: GoalJudgement,
  now: string,
): { next: Goal; evaluation: GoalEvaluation } {
  const used = goal.turnsUsed + 1;
  const next: Goal = {
    ...goal,
    turnsUsed: used,
    lastTurnAt: now,
    updatedAt: now,
    lastVerdict: judgement.verdict,
    lastReason: judgement.reason,
  };
  const base = { verdict: judgement.verdict, reason: judgement.reason };
  if (judgement.verdict === "done") {
    next.status = "done";
    return {
      next,
      evaluation: {
        ...base,
        status: "done",
        goal: next,
        shouldContinue: false,
        continuationPrompt: null,
        message: `Goal achieved: ${judgement.reason}`,
      },
    };
  }
  if (used >= goal.maxTurns) {
    next.status = "paused";
    next.pausedReason = budgetReason(used, goal.maxTurns);
    return {
      next,
      evaluation: {
        ...base,
        status: "paused",
        goal: next,
        shouldContinue: false,
        continuationPrompt: null,
        message: `Goal paused after ${used}/${goal.maxTurns} turns. Use /goal resume to keep going, or /goal clear to stop.`,
      },
    };
  }
  next.status = "active";
  return {
    next,
    evaluation: {
      ...base,
      status: "active",
      goal: next,
      shouldContinue: true,
      continuationPrompt: continuationPrompt(goal.goal),
      message: `Continuing toward goal (${used}/${goal.maxTurns}): ${judgement.reason}`,
    },
  };
}

const inactive = (message: string, extra: Partial<GoalEvaluation> = {}): GoalEvaluation => ({
  status: "inactive",
  goal: null,
  shouldContinue: false,
  continuationPrompt: null,
  verdict: null,
  reason: null,
  message,
  ...extra,
});

export interface EvaluateInput {
  sessionId: string;
  lastResponse: string;
  providerConfig: ProviderConfig;
  model: string;
  signal?: AbortSignal;
}

export async function evaluateGoalAfterTurn(input: EvaluateInput, deps: GoalDeps): Promise<GoalEvaluation> {
  const store = new GoalStore(deps.db, deps.env);
  const before = await store.read(input.sessionId);
  if (!before || before.status !== "active") return inactive("No active goal.");
  const judgement = await judgeGoal(
    {
      goal: before.goal,
      response: input.lastResponse,
      providerConfig: input.providerConfig,
      model: input.model,
      sessionId: input.sessionId,
      signal: input.signal,
    },
    deps,
  );
  const now = new Date(deps.env.now()).toISOString();
  return store.update(input.sessionId, (current) => {
    if (!current || current.status !== "active" || !sameGoal(current, before))
      return {
        result: inactive("Goal changed before the judge finished.", {
          verdict: judgement.verdict,
          reason: judgement.reason,
        }),
      };
    const { next, evaluation } = applyJudgement(current, judgement, now);
    return { next: next.status === "done" ? null : next, result: evaluation };
  });
}

// ---- the agent loop (agent prompt queue in the back-end) ----

export interface AgentTurnInfo {
  agentId: string;
  sessionId: string;
  conversationId: string;
  reply: string;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  providerConfig: ProviderConfig;
  model: string;
  signal?: AbortSignal;
}

export interface AgentGoalDeps extends GoalDeps {
  // Shows the changed session in the open conversation.
  onSessionChanged?: (sessionId: string, conversationId: string) => void;
}

const botLog = (deps: GoalDeps) => new Logger(deps.transport, "bot-processor");

async function hasPendingUserPrompt(deps: GoalDeps, agentId: string): Promise<boolean> {
  return !!(await deps.transport.invoke("bot_has_pending_user_prompt", { botId: agentId }));
}

// After an agent's turn: judges the reply and queues the next goal prompt when the goal goes on.
// Answers null when the loop was skipped (blank reply, or a user prompt waits). The caller drains
// the agent's queue afterwards.
export async function continueAgentGoal(
  input: AgentTurnInfo,
  deps: AgentGoalDeps,
): Promise<(GoalEvaluation & { queued: boolean }) | null> {
  if (!input.reply.trim()) return null;
  let evaluation: GoalEvaluation;
  try {
    if (await hasPendingUserPrompt(deps, input.agentId)) return null;
    evaluation = await evaluateGoalAfterTurn(
      {
        sessionId: input.sessionId,
        lastResponse: input.reply,
        providerConfig: input.providerConfig,
        model: input.model,
        signal: input.signal,
      },
      deps,
    );
  } catch (err) {
    if (isAbort(err)) throw err;
    // The agent's reply is already delivered; a failed evaluation only ends the loop for now.
    void botLog(deps).warn("goal_evaluation_failed", "[bot-processor] failed to evaluate the standing goal", {
      error: errorText(err),
    });
    return null;
  }
  deps.onSessionChanged?.(input.sessionId, input.conversationId);
  let queued = false;
  if (evaluation.shouldContinue && evaluation.goal && evaluation.continuationPrompt) {
    try {
      if (!(await hasPendingUserPrompt(deps, input.agentId))) {
        const res = await deps.transport.invoke("enqueue_bot_prompt", {
          botId: input.agentId,
          prompt: evaluation.continuationPrompt,
          sender: input.sender ?? null,
          senderName: input.senderName ?? null,
          channelId: input.channelId ?? null,
          chatId: input.chatId ?? null,
          conversationId: input.conversationId,
          metadata: goalMarker(input.sessionId, evaluation.goal),
        });
        queued = res?.queued !== false;
      }
    } catch (err) {
      void botLog(deps).warn("goal_continuation_failed", "[bot-processor] failed to queue goal continuation", {
        error: errorText(err),
      });
    }
  }
  return { ...evaluation, queued };
}

// Before a dequeued agent prompt runs: a goal prompt whose goal was paused, cleared, replaced or
// finished is stale, and the caller drops it (complete_bot_processing).
// With `agentId`, a goal prompt also yields to a user prompt that arrived after it was queued: it
// is dropped, the user's prompt runs first, and the turn after it queues the next continuation.
export async function goalPromptIsStale(
  metadata: unknown,
  deps: GoalDeps,
  opts: { agentId?: string } = {},
): Promise<boolean> {
  if (!isGoalMarker(metadata)) return false;
  if (!(await new GoalStore(deps.db, deps.env).markerIsCurrent(metadata))) return true;
  return !!opts.agentId && (await hasPendingUserPrompt(deps, opts.agentId).catch(() => false));
}

export async function purgeAgentGoalPrompts(
  deps: GoalDeps,
  agentId: string,
  conversationId: string | null,
  sessionId: string | null,
): Promise<void> {
  try {
    await deps.transport.invoke("purge_bot_goal_prompts", { botId: agentId, conversationId, sessionId });
  } catch (err) {
    void botLog(deps).warn("goal_purge_failed", "[bot-processor] failed to purge goal prompts", {
      error: errorText(err),
    });
  }
}

// ---- the chat loop (the back-end turn queue of a conversation) ----

export async function purgeChatGoalPrompts(
  deps: GoalDeps,
  conversationId: string,
  sessionId: string | null,
): Promise<number> {
  const snap = await deps.transport.invoke("turn_queue_snapshot", { conversationId });
  let removed = 0;
  for (const item of snap?.queued ?? []) {
    const meta = item.metadata as Partial<GoalMarker> | null | undefined;
    if (meta?.kind !== "goal" || (sessionId && meta.sessionId && meta.sessionId !== sessionId)) continue;
    await deps.transport.invoke("turn_queue_delete", { conversationId, itemId: item.id });
    removed++;
  }
  return removed;
}

async function queueChatGoalPrompt(
  deps: GoalDeps,
  conversationId: string,
  content: string,
  marker: GoalMarker,
): Promise<QueueItem | null> {
  const res = await deps.transport.invoke("turn_queue_submit", {
    conversationId,
    content,
    mode: "queue",
    metadata: marker,
  });
  return res?.queued_item ?? null;
}

// After a chat turn: judges the reply and, when the goal goes on and no prompt of the user waits,
// queues the continuation in the conversation's turn queue (the chat's drainer sends it).
export async function continueChatGoal(
  input: {
    conversationId: string;
    sessionId: string;
    reply: string;
    providerConfig: ProviderConfig;
    model: string;
    signal?: AbortSignal;
  },
  deps: GoalDeps,
): Promise<(GoalEvaluation & { queued: boolean }) | null> {
  if (!input.reply.trim()) return null;
  const userWaiting = async () => {
    const snap = await deps.transport.invoke("turn_queue_snapshot", { conversationId: input.conversationId });
    return (snap?.queued ?? []).some((i) => i.metadata?.kind !== "goal");
  };
  if (await userWaiting()) return null;
  const evaluation = await evaluateGoalAfterTurn(
    {
      sessionId: input.sessionId,
      lastResponse: input.reply,
      providerConfig: input.providerConfig,
      model: input.model,
      signal: input.signal,
    },
    deps,
  );
  let queued = false;
  if (evaluation.shouldContinue && evaluation.goal && evaluation.continuationPrompt && !(await userWaiting())) {
    await queueChatGoalPrompt(
      deps,
      input.conversationId,
      evaluation.continuationPrompt,
      goalMarker(input.sessionId, evaluation.goal),
    );
    queued = true;
  }
  return { ...evaluation, queued };
}

// ---- the /goal command ----

export type QuickActionOrigin = "local" | "channel" | "remote";

export interface CommandReply {
  content: string;
  title?: string;
  conversationId?: string;
  localReply?: { title: string; content: string };
}

export interface GoalCommandContext {
  args: string;
  origin: QuickActionOrigin;
  // The agent the command was sent to; absent in the plain local chat.
  agentId?: string | null;
  // The working conversation (or the scope's existing one).
  conversationId: string | null;
  // Creates the scope's conversation for a new goal (title seed); agents only.
  ensureConversation?: (titleSeed: string) => Promise<string>;
  selection: { providerId: string; model: string } | null;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  // Local chat: whether a turn runs in the conversation now.
  turnRunning?: boolean;
}

export const NO_MODEL_TEXT = "This agent does not have a model yet. Use /model use <model_id> or /model list first.";
const KEEP_WORKING = `${APP_NAME} will keep working after each turn until the goal is done, paused, cleared, blocked, or the budget runs out.`;

function reply(content: string, title: string, local?: string): CommandReply {
  return { content, title, localReply: { title, content: local ?? content } };
}

async function sessionOf(deps: GoalDeps, conversationId: string): Promise<string> {
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (!conv) throw new Error("The conversation was not found.");
  return (await loadOrCreateSession(db, conv, () => newId())).id;
}

async function purge(
  deps: GoalDeps,
  ctx: GoalCommandContext,
  conversationId: string,
  sessionId: string,
): Promise<void> {
  if (ctx.agentId) await purgeAgentGoalPrompts(deps, ctx.agentId, conversationId, sessionId);
  else await purgeChatGoalPrompts(deps, conversationId, sessionId).catch(() => 0);
}

export async function runGoalCommand(ctx: GoalCommandContext, deps: GoalDeps): Promise<CommandReply> {
  const cmd = parseGoalArgs(ctx.args);
  const store = new GoalStore(deps.db, deps.env);
  const local = ctx.origin === "local";
  if (cmd.kind === "invalid") return reply(cmd.error, "Goal");
  if (cmd.kind === "status") {
    let goal: Goal | null = null;
    if (ctx.conversationId) {
      const db = await deps.db();
      const conv = await getConversation(db, ctx.conversationId);
      if (conv?.session_id) goal = await store.read(conv.session_id);
    }
    const s = goalStatus(goal);
    return reply(s.content, s.title);
  }
  if (cmd.kind === "set") {
    if (local && !ctx.agentId && ctx.turnRunning)
      return reply(`${APP_NAME} is already running. Stop the current turn before setting a new goal.`, "Goal");
    if (!ctx.selection) return reply(NO_MODEL_TEXT, "Goal");
    let conversationId = ctx.conversationId;
    if (!conversationId) {
      if (!ctx.ensureConversation) return reply("Start or open a chat before using /goal.", "Goal");
      conversationId = await ctx.ensureConversation(cmd.goalText.trim() || "Goal");
    }
    const sessionId = await sessionOf(deps, conversationId);
    await purge(deps, ctx, conversationId, sessionId);
    const goal = await store.set(sessionId, cmd.goalText);
    const marker = goalMarker(sessionId, goal);
    if (ctx.agentId) {
      await deps.transport.invoke("enqueue_bot_prompt", {
        botId: ctx.agentId,
        prompt: goal.goal,
        sender: ctx.sender ?? null,
        senderName: ctx.senderName ?? null,
        channelId: ctx.channelId ?? null,
        chatId: ctx.chatId ?? null,
        conversationId,
        metadata: marker,
      });
    } else {
      await queueChatGoalPrompt(deps, conversationId, goal.goal, marker);
    }
    return {
      content: `Goal set (${goal.maxTurns}-turn budget): ${goal.goal}\n${KEEP_WORKING}`,
      title: "Goal set",
      conversationId,
      localReply: { title: "Goal set", content: `${goal.goal}\n${goal.maxTurns}-turn budget. ${KEEP_WORKING}` },
    };
  }
  if (!ctx.conversationId)
    return reply(
      local && !ctx.agentId ? "Open a chat before using /goal." : "No active conversation is available for /goal yet.",
      "Goal",
    );
  const conversationId = ctx.conversationId;
  const sessionId = await sessionOf(deps, conversationId);
  const withConv = (r: CommandReply): CommandReply => ({ ...r, conversationId });
  switch (cmd.kind) {
    case "limit": {
      const { goal, pausedByBudget } = await store.limit(sessionId, cmd.maxTurns);
      if (!goal) return withConv(reply("No active goal.", "No active goal", local ? "Nothing to update." : undefined));
      if (goal.status !== "active") await purge(deps, ctx, conversationId, sessionId);
      const turns = `${goal.turnsUsed}/${goal.maxTurns} turns - ${goal.goal}`;
      return withConv(
        pausedByBudget
          ? reply(`Goal paused: ${turns}`, "Goal paused")
          : reply(`Goal limit updated: ${turns}`, "Goal limit updated"),
      );
    }
    case "pause": {
      const goal = await store.pause(sessionId);
      await purge(deps, ctx, conversationId, sessionId);
      if (!goal) return withConv(reply("No goal set.", "No active goal", local ? "Nothing to pause." : undefined));
      return withConv(reply(`Goal paused: ${goal.goal}`, "Goal paused"));
    }
    case "resume": {
      const goal = await store.resume(sessionId);
      if (!goal)
        return withConv(reply("No goal to resume.", "No active goal", local ? "Nothing to resume." : undefined));
      return withConv(reply(`Goal resumed: ${goal.goal}\nSend a prompt to continue the loop.`, "Goal resumed"));
    }
    case "clear": {
      const existed = await store.clear(sessionId);
      await purge(deps, ctx, conversationId, sessionId);
      if (!existed)
        return withConv(reply("No active goal.", "No active goal", local ? "Nothing to clear." : undefined));
      return withConv(reply("Goal cleared.", "Goal cleared"));
    }
  }
}
