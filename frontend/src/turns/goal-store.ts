// A standing goal and where it lives: one goal per conversation session, kept in the session's
// state (every change a compare-and-set on `sessions.state_json`), its marker on continuation
// prompts, the `/goal` arguments and the status texts.
import { parseJsonOr } from "../contract";
import type { SqlRunner } from "../db";
import type { ModelProviderClient, ProviderConfig } from "../models";
import type { Env, Transport } from "../platform";
import { getConversation } from "./conversation-db";
import { newId } from "./ids";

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

// A goal continuation is still wanted while the session's goal is the same active goal: status
// "active", the same creation time and text as the queued item's goal marker carries.
export async function goalStillActive(db: SqlRunner, conversationId: string, marker: unknown): Promise<boolean> {
  const conv = await getConversation(db, conversationId);
  if (!conv?.session_id) return false;
  const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
    conv.session_id,
  ]);
  return markerMatchesGoal(
    marker,
    goalFromState(parseJsonOr<Record<string, unknown>>(rows[0]?.state_json ?? null, {})),
    conv.session_id,
  );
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
  return { raw, state: parseJsonOr<Record<string, unknown>>(raw, {}) ?? {} };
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

export const sameGoal = (a: Goal | null, b: Goal | null) =>
  !!a && !!b && a.createdAt === b.createdAt && a.goal === b.goal;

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
