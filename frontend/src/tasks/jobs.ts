// Scheduled task rows (`scheduled_jobs`): save, delete, enable/pause, read, list, and the update
// after a run. The back-end scheduler queues a run only once `next_run_at` has moved on, which
// happens here.
import { textOf } from "../contract";
import type { Row, SqlRunner } from "../db";
import { nextCronRun, normalizeCronExpression } from "./cron";
import {
  isObject,
  normalizePayload,
  parseJsonObject,
  shapeTrigger,
  type JobKind,
  type JsonObject,
  type ScheduledJob,
  type ScheduledJobTrigger,
} from "./records";

export class ScheduledJobError extends Error {}

export interface SaveScheduledJobInput {
  id?: string;
  label: string;
  jobKind: JobKind;
  resourceKind?: string | null;
  resourceId?: string | null;
  trigger: unknown;
  payload?: unknown;
  policy?: JsonObject;
  state?: JsonObject;
  enabled?: boolean;
}

export type RunOrigin = "scheduled" | "manual" | "retry" | "folder.changed" | "extension.trigger";

export interface JobStoreOptions {
  now?: () => Date;
  newId?: () => string;
  // Wakes the back-end scheduler and folder watcher after a change (best effort); given the task as
  // it now stands, none after a delete.
  notify?: (job?: ScheduledJob) => Promise<void>;
}

export const CANCEL_UPDATED = "The task was updated before the queued run started.";
export const CANCEL_DELETED = "The task was deleted before the queued run started.";
export const CANCEL_PAUSED = "The task was paused before the queued run started.";

function iso(d: Date): string {
  return d.toISOString();
}

// Checks what saving refuses and finishes the trigger (normalised cron expression).
export function validateTrigger(trigger: ScheduledJobTrigger): ScheduledJobTrigger {
  switch (trigger.kind) {
    case "once": {
      const d = new Date(trigger.runAt);
      if (!trigger.runAt || Number.isNaN(d.getTime()))
        throw new ScheduledJobError("One-time schedules need a valid timestamp.");
      return { kind: "once", runAt: iso(d) };
    }
    case "folder.changed":
      if (!trigger.folderPath) throw new ScheduledJobError("Folder change tasks need a folder.");
      if (trigger.include.length === 0)
        throw new ScheduledJobError("Folder change tasks need at least one file pattern.");
      return trigger;
    case "extension.trigger":
      if (!trigger.subscriptionId || !trigger.extensionId || !trigger.providerId || !trigger.triggerId) {
        throw new ScheduledJobError("Connected app triggers need a provider and event.");
      }
      if (trigger.delivery !== "polling")
        throw new ScheduledJobError("Connected app triggers need a supported delivery mode.");
      return trigger;
    case "cron":
      return { ...trigger, expression: normalizeCronExpression(trigger.expression || "0 0 * * *") };
    default:
      return trigger;
  }
}

export function nextRunFrom(trigger: ScheduledJobTrigger, now: Date): string | null {
  if (trigger.kind === "once") {
    const d = new Date(trigger.runAt);
    return d.getTime() > now.getTime() ? iso(d) : null;
  }
  if (trigger.kind === "cron") {
    try {
      return iso(nextCronRun(trigger.expression, now));
    } catch {
      return null;
    }
  }
  return null;
}

function rowToTrigger(r: Row): ScheduledJobTrigger {
  const kind = r.trigger_kind;
  if (kind === "manual") return { kind: "manual" };
  if (kind === "folder.changed" || kind === "extension.trigger") {
    return shapeTrigger({ ...parseJsonObject(r.trigger_json), kind });
  }
  if (kind === "once") {
    const at = typeof r.run_at === "string" && r.run_at ? r.run_at : new Date(0).toISOString();
    return { kind: "once", runAt: at };
  }
  return shapeTrigger({ kind: "cron", expression: (r.cron_expression as string) || "0 0 * * *", timezone: r.timezone });
}

export function rowToJob(r: Row): ScheduledJob {
  const jobKind: JobKind = r.job_kind === "playbook" ? "playbook" : "prompt";
  return {
    id: String(r.id),
    label: textOf(r.label ?? ""),
    jobKind,
    resourceKind: (r.resource_kind as string | null) ?? null,
    resourceId: (r.resource_id as string | null) ?? null,
    trigger: rowToTrigger(r),
    payload: normalizePayload(jobKind, parseJsonObject(r.payload_json)),
    policy: parseJsonObject(r.policy_json),
    state: parseJsonObject(r.state_json),
    enabled: Number(r.enabled) === 1,
    lastRunAt: (r.last_run_at as string | null) ?? null,
    nextRunAt: (r.next_run_at as string | null) ?? null,
    lastError: (r.last_error as string | null) ?? null,
    createdAt: textOf(r.created_at ?? ""),
    updatedAt: textOf(r.updated_at ?? ""),
  };
}

export class ScheduledJobStore {
  private readonly now: () => Date;
  private readonly newId: () => string;
  constructor(
    private readonly db: SqlRunner & { transaction?: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> },
    private readonly opts: JobStoreOptions = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => crypto.randomUUID());
  }

  private async notify(job?: ScheduledJob): Promise<void> {
    try {
      await this.opts.notify?.(job);
    } catch {
      // The scheduler re-reads on its own within a minute.
    }
  }

  private async cancelPending(db: SqlRunner, jobId: string, reason: string): Promise<void> {
    await db.execute(
      "UPDATE scheduled_job_dispatches SET status = 'cancelled', error = $2, completed_at = $3, updated_at = $3 " +
        "WHERE job_id = $1 AND status = 'pending'",
      [jobId, reason, iso(this.now())],
    );
  }

  async getScheduledJob(id: string): Promise<ScheduledJob | null> {
    const rows = await this.db.select("SELECT * FROM scheduled_jobs WHERE id = $1", [id]);
    return rows.length ? rowToJob(rows[0]) : null;
  }

  async saveScheduledJob(input: SaveScheduledJobInput): Promise<ScheduledJob> {
    const label = String(input.label ?? "").trim();
    if (!label) throw new ScheduledJobError("Scheduled jobs need a label.");
    const trigger = validateTrigger(shapeTrigger(input.trigger));
    const now = this.now();
    const enabled = input.enabled !== false;
    const nextRunAt = nextRunFrom(trigger, now);
    if (enabled && (trigger.kind === "cron" || trigger.kind === "once") && !nextRunAt) {
      throw new ScheduledJobError("The scheduled run time must be in the future.");
    }
    const jobKind: JobKind = input.jobKind === "playbook" ? "playbook" : "prompt";
    const payload = normalizePayload(jobKind, input.payload);
    const id = input.id?.trim() || this.newId();
    const existing = Boolean(input.id?.trim());
    const nowText = iso(now);
    const triggerJson =
      trigger.kind === "folder.changed" || trigger.kind === "extension.trigger" ? JSON.stringify(trigger) : null;
    const write = async (tx: SqlRunner) => {
      await tx.execute(
        `INSERT INTO scheduled_jobs (id, label, job_kind, resource_kind, resource_id, trigger_kind, cron_expression, run_at,
           timezone, trigger_json, payload_json, policy_json, state_json, enabled, next_run_at, created_at, updated_at)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $16)
         ON CONFLICT(id) DO UPDATE SET label = excluded.label, job_kind = excluded.job_kind,
           resource_kind = excluded.resource_kind, resource_id = excluded.resource_id, trigger_kind = excluded.trigger_kind,
           cron_expression = excluded.cron_expression, run_at = excluded.run_at, timezone = excluded.timezone,
           trigger_json = excluded.trigger_json, payload_json = excluded.payload_json, policy_json = excluded.policy_json,
           state_json = excluded.state_json, enabled = excluded.enabled, next_run_at = excluded.next_run_at,
           updated_at = excluded.updated_at`,
        [
          id,
          label,
          jobKind,
          input.resourceKind ?? null,
          input.resourceId ?? null,
          trigger.kind,
          trigger.kind === "cron" ? trigger.expression : null,
          trigger.kind === "once" ? trigger.runAt : null,
          trigger.kind === "cron" ? trigger.timezone : null,
          triggerJson,
          JSON.stringify(payload),
          JSON.stringify(isObject(input.policy) ? input.policy : {}),
          JSON.stringify(isObject(input.state) ? input.state : {}),
          enabled ? 1 : 0,
          nextRunAt,
          nowText,
        ],
      );
      if (trigger.kind === "extension.trigger") {
        await tx.execute("DELETE FROM extension_trigger_subscriptions WHERE task_id = $1 AND id <> $2", [
          id,
          trigger.subscriptionId,
        ]);
        await tx.execute(
          `INSERT INTO extension_trigger_subscriptions (id, task_id, extension_id, provider_id, trigger_id, delivery, config_json, enabled, created_at, updated_at)
           VALUES ($1, $2, $3, $4, $5, 'polling', $6, $7, $8, $8)
           ON CONFLICT(id) DO UPDATE SET task_id = excluded.task_id, extension_id = excluded.extension_id,
             provider_id = excluded.provider_id, trigger_id = excluded.trigger_id, delivery = excluded.delivery,
             config_json = excluded.config_json, enabled = excluded.enabled, updated_at = excluded.updated_at`,
          [
            trigger.subscriptionId,
            id,
            trigger.extensionId,
            trigger.providerId,
            trigger.triggerId,
            JSON.stringify(trigger.config),
            enabled ? 1 : 0,
            nowText,
          ],
        );
      } else {
        await tx.execute("DELETE FROM extension_trigger_subscriptions WHERE task_id = $1", [id]);
      }
      if (existing) await this.cancelPending(tx, id, CANCEL_UPDATED);
    };
    if (this.db.transaction) await this.db.transaction(write);
    else await write(this.db);
    const saved = await this.getScheduledJob(id);
    if (!saved) throw new ScheduledJobError("Failed to load the saved scheduled job.");
    await this.notify(saved);
    return saved;
  }

  async deleteScheduledJob(id: string): Promise<void> {
    await this.cancelPending(this.db, id, CANCEL_DELETED);
    await this.db.execute("DELETE FROM extension_trigger_subscriptions WHERE task_id = $1", [id]);
    await this.db.execute("DELETE FROM scheduled_jobs WHERE id = $1", [id]);
    await this.notify();
  }

  async setScheduledJobEnabled(input: { id: string; enabled: boolean }): Promise<ScheduledJob> {
    const job = await this.getScheduledJob(input.id);
    if (!job) throw new ScheduledJobError("Scheduled job not found.");
    const nowText = iso(this.now());
    if (input.enabled) {
      const next = nextRunFrom(job.trigger, this.now());
      if ((job.trigger.kind === "cron" || job.trigger.kind === "once") && !next) {
        throw new ScheduledJobError("This task's scheduled time has already passed.");
      }
      await this.db.execute("UPDATE scheduled_jobs SET enabled = 1, next_run_at = $2, updated_at = $3 WHERE id = $1", [
        job.id,
        next,
        nowText,
      ]);
    } else {
      await this.db.execute("UPDATE scheduled_jobs SET enabled = 0, updated_at = $2 WHERE id = $1", [job.id, nowText]);
      await this.cancelPending(this.db, job.id, CANCEL_PAUSED);
    }
    await this.db.execute(
      "UPDATE extension_trigger_subscriptions SET enabled = $2, updated_at = $3 WHERE task_id = $1",
      [job.id, input.enabled ? 1 : 0, nowText],
    );
    const changed = (await this.getScheduledJob(job.id))!;
    await this.notify(changed);
    return changed;
  }

  async listScheduledJobs(
    filter: { jobKind?: JobKind; resourceKind?: string | null; resourceId?: string | null } = {},
  ): Promise<ScheduledJob[]> {
    const where: string[] = [];
    const values: unknown[] = [];
    if (filter.jobKind !== undefined) {
      values.push(filter.jobKind);
      where.push(`job_kind = $${values.length}`);
    }
    if (filter.resourceKind !== undefined) {
      values.push(filter.resourceKind);
      where.push(`resource_kind IS $${values.length}`);
    }
    if (filter.resourceId !== undefined) {
      values.push(filter.resourceId);
      where.push(`resource_id IS $${values.length}`);
    }
    const rows = await this.db.select(
      `SELECT * FROM scheduled_jobs ${where.length ? "WHERE " + where.join(" AND ") : ""}
       ORDER BY enabled DESC, COALESCE(next_run_at, last_run_at, created_at) ASC, created_at ASC`,
      values,
    );
    return rows.map(rowToJob);
  }

  async listDueScheduledJobs(now: Date): Promise<ScheduledJob[]> {
    const rows = await this.db.select(
      `SELECT * FROM scheduled_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at <= $1
       ORDER BY next_run_at ASC, created_at ASC`,
      [iso(now)],
    );
    return rows.map(rowToJob);
  }

  async recordScheduledJobRunResult(input: {
    id: string;
    error?: string | null;
    state?: JsonObject;
    originKind: RunOrigin;
    completedAt?: Date;
  }): Promise<ScheduledJob> {
    const job = await this.getScheduledJob(input.id);
    if (!job) throw new ScheduledJobError("Scheduled job not found.");
    const completed = input.completedAt ?? this.now();
    const state = JSON.stringify(isObject(input.state) ? input.state : job.state);
    const error = input.error ?? null;
    if (input.originKind !== "scheduled") {
      await this.db.execute(
        "UPDATE scheduled_jobs SET last_run_at = $2, last_error = $3, state_json = $4, updated_at = $5 WHERE id = $1",
        [job.id, iso(completed), error, state, iso(this.now())],
      );
    } else {
      const next = job.trigger.kind === "cron" ? nextRunFrom(job.trigger, completed) : null;
      const enabled = job.trigger.kind === "once" ? 0 : job.enabled ? 1 : 0;
      await this.db.execute(
        "UPDATE scheduled_jobs SET last_run_at = $2, last_error = $3, state_json = $4, next_run_at = $5, enabled = $6, updated_at = $7 WHERE id = $1",
        [job.id, iso(completed), error, state, next, enabled, iso(this.now())],
      );
    }
    return (await this.getScheduledJob(job.id))!;
  }
}
