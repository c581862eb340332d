// What an accepted trigger event leaves behind: its de-duplication key (kept for a week), the
// task's rate of event-started runs, and the queued dispatch of the run it starts.
import type { Row, SqlRunner } from "../db";

export const DEDUPE_MINUTES = 10_080;
export const DEFAULT_MAX_RUNS_PER_HOUR = 20;

export class TriggerRunQueue {
  constructor(
    private readonly db: SqlRunner,
    private readonly now: () => Date,
  ) {}

  // The task row an event would start, as stored.
  async task(taskId: string): Promise<Row | undefined> {
    const rows = await this.db.select("SELECT * FROM scheduled_jobs WHERE id = $1", [taskId]);
    return rows[0];
  }

  // Event-started runs of the task in the last hour (cancelled ones do not count).
  async countRecentRuns(taskId: string): Promise<number> {
    const since = new Date(this.now().getTime() - 60 * 60_000).toISOString();
    const rows = await this.db.select<{ n: number }>(
      `SELECT count(*) AS n FROM scheduled_job_dispatches
       WHERE job_id = $1 AND origin_kind = 'extension.trigger' AND status <> 'cancelled' AND created_at >= $2`,
      [taskId, since],
    );
    return Number(rows[0]?.n ?? 0);
  }

  // Whether the subscription reported this event before (expired keys are dropped first).
  async seen(subscriptionId: string, dedupeKey: string): Promise<boolean> {
    await this.db.execute("DELETE FROM extension_trigger_dedupe WHERE expires_at <= $1", [this.now().toISOString()]);
    const known = await this.db.select(
      "SELECT 1 FROM extension_trigger_dedupe WHERE subscription_id = $1 AND dedupe_key = $2",
      [subscriptionId, dedupeKey],
    );
    return known.length > 0;
  }

  // Keeps the event's key; false when another report of the same event got there first.
  async remember(subscriptionId: string, dedupeKey: string, now: Date): Promise<boolean> {
    const remembered = await this.db.execute(
      "INSERT OR IGNORE INTO extension_trigger_dedupe (subscription_id, dedupe_key, received_at, expires_at) VALUES ($1, $2, $3, $4)",
      [subscriptionId, dedupeKey, now.toISOString(), new Date(now.getTime() + DEDUPE_MINUTES * 60_000).toISOString()],
    );
    return remembered.rowsAffected !== 0;
  }

  // Queues the run of one remembered event. Should the row not be written, the key is forgotten
  // so the provider's next report of this event is not lost.
  async queue(input: {
    runId: string;
    job: Row;
    triggerEvent: Record<string, unknown>;
    summary: string;
    dedupe: { subscriptionId: string; dedupeKey: string };
    now: Date;
  }): Promise<void> {
    const { job, now } = input;
    // One dispatch per task and slot: events of the same instant take the following milliseconds.
    const latest = await this.db.select<{ at: string | null }>(
      "SELECT MAX(scheduled_for) AS at FROM scheduled_job_dispatches WHERE job_id = $1 AND scheduled_for >= $2",
      [job.id, now.toISOString()],
    );
    const slot = latest[0]?.at ? new Date(Date.parse(latest[0].at) + 1).toISOString() : now.toISOString();
    try {
      await this.db.execute(
        `INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, origin_kind,
           trigger_kind, trigger_event_json, summary, scheduled_for, status, created_at, updated_at)
         VALUES ($1, $2, $3, $4, $5, $6, $7, 'extension.trigger', 'extension.trigger', $8, $9, $10, 'pending', $11, $11)`,
        [
          input.runId,
          job.id,
          job.label,
          job.job_kind,
          job.resource_kind ?? null,
          job.resource_id ?? null,
          job.payload_json ?? "{}",
          JSON.stringify(input.triggerEvent),
          input.summary,
          slot,
          now.toISOString(),
        ],
      );
    } catch (err) {
      await this.db
        .execute("DELETE FROM extension_trigger_dedupe WHERE subscription_id = $1 AND dedupe_key = $2", [
          input.dedupe.subscriptionId,
          input.dedupe.dedupeKey,
        ])
        .catch(() => {});
      throw err;
    }
  }
}
