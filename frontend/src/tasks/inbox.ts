// What the Scheduled Tasks page shows of the deliveries: the attempts per run, and the in-app inbox.
import type { SqlRunner } from "../db";
import { parseScheduledJobArtifact, type ScheduledJobArtifact } from "./artifact";

export interface InboxItem {
  id: string;
  at: string;
  result: ScheduledJobArtifact;
}

// The delivery attempts of each run, by dispatch id.
export async function deliveryAttemptCounts(db: SqlRunner): Promise<Record<string, number>> {
  const counts = await db.select<{ dispatch_id: string; n: number }>(
    "SELECT dispatch_id, count(*) AS n FROM scheduled_job_delivery_attempts GROUP BY dispatch_id",
  );
  return Object.fromEntries(counts.map((c) => [c.dispatch_id, Number(c.n)]));
}

// The latest results delivered in the app, newest first; a result that no longer reads is left out.
export async function inAppInbox(db: SqlRunner, limit = 50): Promise<InboxItem[]> {
  const items = await db.select<{ id: string; result_json: string | null; created_at: string }>(
    `SELECT a.id, d.result_json, a.created_at FROM scheduled_job_delivery_attempts a JOIN scheduled_job_dispatches d ON d.id = a.dispatch_id
     WHERE a.destination_kind = 'in_app' AND a.status = 'delivered' ORDER BY a.created_at DESC LIMIT $1`,
    [limit],
  );
  return items.flatMap((i) => {
    try {
      const result = parseScheduledJobArtifact(JSON.parse(i.result_json ?? "null") as unknown);
      return result ? [{ id: i.id, at: i.created_at, result }] : [];
    } catch {
      return [];
    }
  });
}
