// Queued runs of scheduled tasks (`scheduled_job_dispatches`): claiming, completing, recovery
// and the lists the processor and the Tasks view read.
import { textOf, tryParseJson } from "../contract";
import { NOW_SQL, type Row, type SqlRunner } from "../db";
import { isObject, parseJsonObject, type JsonObject } from "./records";

export type DispatchStatus = "pending" | "running" | "completed" | "failed" | "cancelled";

export interface ScheduledJobDispatch {
  id: string;
  jobId: string;
  label: string;
  jobKind: string;
  resourceKind: string | null;
  resourceId: string | null;
  payload: JsonObject;
  result: JsonObject | null;
  originKind: string;
  triggerKind: string | null;
  triggerEvent: JsonObject | null;
  summary: string | null;
  scheduledFor: string;
  status: DispatchStatus;
  attemptCount: number;
  claimedAt: string | null;
  completedAt: string | null;
  error: string | null;
  createdAt: string;
  updatedAt: string;
}

export const STALE_CLAIM_MS = 15 * 60_000;

function parseMaybeObject(raw: unknown): JsonObject | null {
  if (typeof raw !== "string" || !raw) return null;
  const v = tryParseJson(raw);
  return isObject(v) ? v : null;
}

export function rowToDispatch(r: Row): ScheduledJobDispatch {
  return {
    id: String(r.id),
    jobId: String(r.job_id),
    label: textOf(r.label ?? ""),
    jobKind: textOf(r.job_kind ?? ""),
    resourceKind: (r.resource_kind as string | null) ?? null,
    resourceId: (r.resource_id as string | null) ?? null,
    payload: parseJsonObject(r.payload_json),
    result: parseMaybeObject(r.result_json),
    originKind: (r.origin_kind as string) || "scheduled",
    triggerKind: (r.trigger_kind as string | null) ?? null,
    triggerEvent: parseMaybeObject(r.trigger_event_json),
    summary: (r.summary as string | null) ?? null,
    scheduledFor: String(r.scheduled_for),
    status: r.status as DispatchStatus,
    attemptCount: Number(r.attempt_count ?? 0),
    claimedAt: (r.claimed_at as string | null) ?? null,
    completedAt: (r.completed_at as string | null) ?? null,
    error: (r.error as string | null) ?? null,
    createdAt: textOf(r.created_at ?? ""),
    updatedAt: textOf(r.updated_at ?? ""),
  };
}

export class DispatchStore {
  private readonly now: () => Date;
  private readonly newId: () => string;
  constructor(
    private readonly db: SqlRunner,
    opts: { now?: () => Date; newId?: () => string } = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => crypto.randomUUID());
  }

  // Takes a pending run. The claim also fails while the task already has `maxConcurrent` runs
  // going, so two processors (or two windows) never exceed it.
  async claim(id: string, maxConcurrent = 1): Promise<boolean> {
    const res = await this.db.execute(
      `UPDATE scheduled_job_dispatches SET status = 'running', claimed_at = $2, updated_at = ${NOW_SQL}, attempt_count = attempt_count + 1
       WHERE id = $1 AND status = 'pending'
         AND (SELECT count(*) FROM scheduled_job_dispatches d WHERE d.job_id = scheduled_job_dispatches.job_id AND d.status = 'running') < $3`,
      [id, this.now().toISOString(), Math.max(1, maxConcurrent)],
    );
    return res.rowsAffected === 1;
  }

  async complete(input: {
    id: string;
    status: DispatchStatus;
    error?: string | null;
    completedAt?: Date;
  }): Promise<void> {
    await this.db.execute(
      `UPDATE scheduled_job_dispatches SET status = $2, error = $3, completed_at = $4, updated_at = ${NOW_SQL} WHERE id = $1`,
      [input.id, input.status, input.error ?? null, (input.completedAt ?? this.now()).toISOString()],
    );
  }

  async updateResult(id: string, result: unknown): Promise<void> {
    await this.db.execute(
      `UPDATE scheduled_job_dispatches SET result_json = $2, updated_at = ${NOW_SQL} WHERE id = $1`,
      [id, JSON.stringify(result)],
    );
  }

  async recoverStale(before: Date = new Date(this.now().getTime() - STALE_CLAIM_MS)): Promise<number> {
    const res = await this.db.execute(
      `UPDATE scheduled_job_dispatches SET status = 'pending', claimed_at = NULL, updated_at = ${NOW_SQL}
       WHERE status = 'running' AND claimed_at IS NOT NULL AND claimed_at <= $1`,
      [before.toISOString()],
    );
    return res.rowsAffected;
  }

  async listRunnable(now: Date = this.now()): Promise<ScheduledJobDispatch[]> {
    const rows = await this.db.select(
      "SELECT * FROM scheduled_job_dispatches WHERE status = 'pending' AND scheduled_for <= $1 ORDER BY scheduled_for ASC, created_at ASC",
      [now.toISOString()],
    );
    return rows.map(rowToDispatch);
  }

  async create(fields: {
    id?: string;
    jobId: string;
    label: string;
    jobKind: string;
    resourceKind?: string | null;
    resourceId?: string | null;
    payload?: JsonObject;
    originKind?: string;
    triggerKind?: string | null;
    triggerEvent?: JsonObject | null;
    summary?: string | null;
    scheduledFor?: string;
    status?: DispatchStatus;
    attemptCount?: number;
  }): Promise<ScheduledJobDispatch> {
    const id = fields.id || this.newId();
    const now = this.now().toISOString();
    await this.db.execute(
      `INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, origin_kind, trigger_kind,
         trigger_event_json, summary, scheduled_for, status, attempt_count, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $15)`,
      [
        id,
        fields.jobId,
        fields.label,
        fields.jobKind,
        fields.resourceKind ?? null,
        fields.resourceId ?? null,
        JSON.stringify(fields.payload ?? {}),
        fields.originKind ?? "scheduled",
        fields.triggerKind ?? null,
        fields.triggerEvent ? JSON.stringify(fields.triggerEvent) : null,
        fields.summary ?? null,
        fields.scheduledFor ?? now,
        fields.status ?? "pending",
        fields.attemptCount ?? 0,
        now,
      ],
    );
    const row = await this.get(id);
    if (!row) throw new Error("Failed to load scheduled dispatch.");
    return row;
  }

  async get(id: string): Promise<ScheduledJobDispatch | null> {
    const rows = await this.db.select("SELECT * FROM scheduled_job_dispatches WHERE id = $1", [id]);
    return rows.length ? rowToDispatch(rows[0]) : null;
  }

  async listRecent(
    opts: {
      limit?: number;
      jobKind?: string;
      resourceKind?: string | null;
      resourceId?: string | null;
      jobId?: string;
    } = {},
  ): Promise<ScheduledJobDispatch[]> {
    const where: string[] = [];
    const values: unknown[] = [];
    const add = (sql: string, v: unknown) => {
      values.push(v);
      where.push(sql.replace("?", `$${values.length}`));
    };
    if (opts.jobKind !== undefined) add("job_kind = ?", opts.jobKind);
    if (opts.resourceKind !== undefined) add("resource_kind IS ?", opts.resourceKind);
    if (opts.resourceId !== undefined) add("resource_id IS ?", opts.resourceId);
    if (opts.jobId !== undefined) add("job_id = ?", opts.jobId);
    values.push(opts.limit ?? 100);
    const rows = await this.db.select(
      `SELECT * FROM scheduled_job_dispatches ${where.length ? "WHERE " + where.join(" AND ") : ""}
       ORDER BY MAX(COALESCE(completed_at, ''), COALESCE(claimed_at, ''), scheduled_for) DESC, created_at DESC LIMIT $${values.length}`,
      values,
    );
    return rows.map(rowToDispatch);
  }

  async cancel(id: string, reason?: string): Promise<boolean> {
    const res = await this.db.execute(
      `UPDATE scheduled_job_dispatches SET status = 'cancelled', error = COALESCE($2, error), completed_at = COALESCE(completed_at, $3), updated_at = ${NOW_SQL}
       WHERE id = $1 AND status = 'pending'`,
      [id, reason ?? null, this.now().toISOString()],
    );
    return res.rowsAffected === 1;
  }

  async cancelPendingForJob(jobId: string, reason?: string): Promise<number> {
    const res = await this.db.execute(
      `UPDATE scheduled_job_dispatches SET status = 'cancelled', error = COALESCE($2, error), completed_at = COALESCE(completed_at, $3), updated_at = ${NOW_SQL}
       WHERE job_id = $1 AND status = 'pending'`,
      [jobId, reason ?? null, this.now().toISOString()],
    );
    return res.rowsAffected;
  }
}
