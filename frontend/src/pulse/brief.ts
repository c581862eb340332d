// The Pulse brief: a short snapshot of what is coming up and what happened lately (scheduled runs,
// their failures and inbox results, recently used playbooks), built from the local database, kept
// in the settings and announced to the window.
import { asRecord, parseJson } from "../contract";
import { signal } from "@preact/signals";
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env } from "../platform";

export const PULSE_SNAPSHOT_EVENT = "pulse:snapshot-updated";
export const PULSE_SNAPSHOT_SETTING = "pulse_snapshot";
// A refresh without force reuses a snapshot younger than this.
export const PULSE_FRESH_MS = 10 * 60_000;
const RECENT_MS = 24 * 60 * 60_000;

export interface PulseSnapshot {
  generatedAt: string;
  upcoming: Array<{ jobId: string; label: string; nextRunAt: string }>;
  recentRuns: Array<{
    dispatchId: string;
    label: string;
    status: string;
    at: string;
    title: string | null;
    summary: string | null;
    error: string | null;
  }>;
  failedRuns: number;
  playbooks: { saved: number; recentlyUsed: Array<{ id: string; name: string; lastUsedAt: string }> };
}

export const pulseSnapshot = signal<PulseSnapshot | null>(null);

export interface PulseDeps {
  db: SqlRunner;
  env?: Pick<Env, "dispatch">;
  now?: () => Date;
}

function isSnapshot(v: unknown): v is PulseSnapshot {
  return (
    !!v &&
    typeof v === "object" &&
    typeof (v as PulseSnapshot).generatedAt === "string" &&
    Array.isArray((v as PulseSnapshot).upcoming)
  );
}

export async function buildPulseSnapshot(db: SqlRunner, now: Date): Promise<PulseSnapshot> {
  const since = new Date(now.getTime() - RECENT_MS).toISOString();
  const upcoming = await db.select<{ id: string; label: string; next_run_at: string }>(
    `SELECT id, label, next_run_at FROM scheduled_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at > $1
       AND id <> 'system:pulse-refresh' AND NOT (resource_kind IS 'pulse' AND resource_id IS 'refresh')
     ORDER BY next_run_at ASC LIMIT 5`,
    [now.toISOString()],
  );
  const runs = await db.select<{
    id: string;
    label: string;
    status: string;
    completed_at: string;
    result_json: string | null;
    error: string | null;
  }>(
    `SELECT id, label, status, completed_at, result_json, error FROM scheduled_job_dispatches
     WHERE status IN ('completed', 'failed') AND completed_at IS NOT NULL AND completed_at >= $1
       AND NOT (resource_kind IS 'pulse' AND resource_id IS 'refresh')
     ORDER BY completed_at DESC LIMIT 10`,
    [since],
  );
  const saved = await db.select<{ n: number }>("SELECT count(*) AS n FROM playbooks");
  const used = await db.select<{ id: string; name: string; used: string }>(
    `SELECT id, name, max(COALESCE(last_run_at, ''), COALESCE(last_dry_run_at, '')) AS used FROM playbooks
     WHERE COALESCE(last_run_at, last_dry_run_at) IS NOT NULL ORDER BY used DESC LIMIT 5`,
  );
  return {
    generatedAt: now.toISOString(),
    upcoming: upcoming.map((r) => ({ jobId: r.id, label: r.label, nextRunAt: r.next_run_at })),
    recentRuns: runs.map((r) => {
      let artifact: { title?: unknown; summary?: unknown } = {};
      try {
        artifact = asRecord(parseJson(r.result_json ?? "{}"));
      } catch {
        // A result that cannot be read shows without title and summary.
      }
      return {
        dispatchId: r.id,
        label: r.label,
        status: r.status,
        at: r.completed_at,
        title: typeof artifact.title === "string" ? artifact.title : null,
        summary: typeof artifact.summary === "string" ? artifact.summary : null,
        error: r.error,
      };
    }),
    failedRuns: runs.filter((r) => r.status === "failed").length,
    playbooks: {
      saved: Number(saved[0]?.n ?? 0),
      recentlyUsed: used.map((u) => ({ id: u.id, name: u.name, lastUsedAt: u.used })),
    },
  };
}

// Rebuilds the brief (or, without force, reuses a fresh one), stores it and announces it.
export async function refreshPulseBrief(deps: PulseDeps, opts: { force?: boolean } = {}): Promise<PulseSnapshot> {
  const now = (deps.now ?? (() => new Date()))();
  if (!opts.force) {
    const stored =
      pulseSnapshot.value ?? (await getSetting<unknown>(deps.db, PULSE_SNAPSHOT_SETTING).catch(() => null));
    if (isSnapshot(stored) && now.getTime() - Date.parse(stored.generatedAt) < PULSE_FRESH_MS) {
      pulseSnapshot.value = stored;
      return stored;
    }
  }
  const snapshot = await buildPulseSnapshot(deps.db, now);
  await setSetting(deps.db, undefined, PULSE_SNAPSHOT_SETTING, snapshot);
  pulseSnapshot.value = snapshot;
  deps.env?.dispatch(PULSE_SNAPSHOT_EVENT, { snapshot });
  return snapshot;
}
