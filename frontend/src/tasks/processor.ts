// Runs queued scheduled-task dispatches: claim, run by kind (`run-kinds.ts`), store the artifact,
// deliver it, and record the outcome on the dispatch and the task. Nothing here waits on timers or
// animation frames, so runs go on while the window is hidden.
import { asRecord, parseJson } from "../contract";
import { NOW_SQL, type SqlRunner } from "../db";
import type { Transport, Unlisten } from "../platform";
import { DispatchStore, type ScheduledJobDispatch } from "./dispatches";
import { ScheduledJobStore, type RunOrigin } from "./jobs";
import type { JsonObject } from "./records";
import { RunKinds } from "./run-kinds";
import { RunFailure, type ProcessorDeps, type RunConversations } from "./run-ports";

export const SCHEDULED_JOB_DISPATCH_EVENT = "scheduled-jobs:dispatch-ready";

export class ScheduledRunProcessor {
  readonly dispatches: DispatchStore;
  readonly jobs: ScheduledJobStore;
  private readonly inFlight = new Set<string>();
  private readonly now: () => Date;
  private readonly newId: () => string;
  private passAgain = false;
  private passing: Promise<void> | null = null;
  private readonly settled = new Set<Promise<void>>();
  private readonly kinds: RunKinds;

  constructor(private readonly deps: ProcessorDeps) {
    this.now = deps.store.now ?? (() => new Date());
    this.newId = deps.store.newId ?? (() => crypto.randomUUID());
    this.dispatches = new DispatchStore(deps.store.db, { now: this.now, newId: this.newId });
    this.jobs = new ScheduledJobStore(deps.store.db, { now: this.now, newId: this.newId });
    this.kinds = new RunKinds(deps, this.now, this.newId);
  }

  // Resolves when every run started so far has settled (tests and quitting wait on it).
  async idle(): Promise<void> {
    while (this.passing || this.settled.size) {
      await this.passing;
      await Promise.all([...this.settled]);
    }
  }

  // Listens for queued runs; the first pass also recovers runs an ended session left behind.
  async start(transport: Transport): Promise<Unlisten> {
    const unlisten = await transport.listen(
      SCHEDULED_JOB_DISPATCH_EVENT,
      () => void this.process({ recoverStale: false }),
    );
    void this.process({ recoverStale: true });
    transport.invoke("scheduled_jobs_refresh").catch(() => {});
    return unlisten;
  }

  // One pass over the runnable dispatches. A pass asked for while one runs starts right after it.
  process(opts: { recoverStale?: boolean } = {}): Promise<void> {
    if (this.passing) {
      this.passAgain = true;
      return this.passing;
    }
    this.passing = (async () => {
      do {
        this.passAgain = false;
        await this.onePass(opts.recoverStale === true);
        opts = {};
      } while (this.passAgain);
    })().finally(() => {
      this.passing = null;
    });
    return this.passing;
  }

  private async onePass(recoverStale: boolean): Promise<void> {
    if (recoverStale) await this.dispatches.recoverStale().catch(() => 0);
    const runnable = await this.dispatches.listRunnable(this.now()).catch(() => [] as ScheduledJobDispatch[]);
    for (const d of runnable) {
      if (this.inFlight.has(d.id)) continue;
      this.inFlight.add(d.id);
      const run: Promise<void> = this.runDispatch(d.id)
        .catch(() => ({ claimed: false, artifactCreated: false }))
        .then(async (outcome) => {
          this.inFlight.delete(d.id);
          if (outcome.claimed) {
            try {
              await this.deps.outcomes.onRunSettled?.({ dispatchId: d.id, artifactCreated: outcome.artifactCreated });
            } catch {
              // A failed reload of the view is not a failed run.
            }
            // A run that settles frees its task for the next queued one.
            void this.process();
          }
        })
        .finally(() => this.settled.delete(run));
      this.settled.add(run);
    }
  }

  private async maxConcurrentRuns(jobId: string): Promise<number> {
    const rows = await this.deps.store.db.select<{ policy_json: string }>(
      "SELECT policy_json FROM scheduled_jobs WHERE id = $1",
      [jobId],
    );
    const policy = rows.length ? asRecord(parseJson(rows[0].policy_json || "{}")) : {};
    const n = Number(policy.maxConcurrentRuns);
    return Number.isInteger(n) && n > 0 ? n : 1;
  }

  async runDispatch(id: string): Promise<{ claimed: boolean; artifactCreated: boolean }> {
    const pending = await this.dispatches.get(id);
    if (!pending) return { claimed: false, artifactCreated: false };
    if (!(await this.dispatches.claim(id, await this.maxConcurrentRuns(pending.jobId))))
      return { claimed: false, artifactCreated: false };
    const dispatch = (await this.dispatches.get(id))!;
    const job = await this.jobs.getScheduledJob(dispatch.jobId).catch(() => null);
    if (!job) {
      await this.dispatches.complete({ id, status: "failed", error: "The scheduled job could not be loaded." });
      return { claimed: true, artifactCreated: false };
    }
    const origin = (dispatch.originKind || "scheduled") as RunOrigin;
    const finalize = async (status: "completed" | "failed", error: string | null, state?: JsonObject) => {
      await this.dispatches.complete({ id, status, error });
      await this.jobs.recordScheduledJobRunResult({ id: job.id, error, state: state ?? job.state, originKind: origin });
    };
    let artifactCreated = false;
    try {
      const outcome = await this.kinds.run(job, dispatch);
      if (outcome.finalized) return { claimed: true, artifactCreated: false };
      if (outcome.artifact) {
        artifactCreated = true;
        await this.dispatches.updateResult(id, outcome.artifact);
        const results = await this.deps.outcomes.deliver({ job, dispatch, artifact: outcome.artifact });
        if (!results) throw new RunFailure("This scheduled job has no destinations configured.");
        const failed = results.filter((r) => r.status === "failed");
        if (failed.length) throw new RunFailure(failed.map((r) => r.error ?? "Delivery failed.").join(" | "));
      }
      await finalize("completed", null, outcome.state);
    } catch (err) {
      await finalize("failed", err instanceof Error ? err.message : String(err)).catch(() => {});
    }
    return { claimed: true, artifactCreated };
  }
}

// Conversation rows written straight to the application database.
export function sqlRunConversations(db: SqlRunner, newId: () => string = () => crypto.randomUUID()): RunConversations {
  return {
    async create(id, f) {
      await db.execute(
        `INSERT INTO conversations (id, title, provider_id, model, workspace_path, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, ${NOW_SQL}, ${NOW_SQL})`,
        [id, f.title, f.providerId, f.model, f.workspacePath],
      );
    },
    async addMessage(m) {
      await db.execute(
        `INSERT INTO messages (id, conversation_id, role, content, metadata, sequence, created_at)
         VALUES ($1, $2, $3, $4, $5, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE conversation_id = $2), ${NOW_SQL})`,
        [newId(), m.conversationId, m.role, m.content, m.metadata ? JSON.stringify(m.metadata) : null],
      );
    },
    async touch(id) {
      await db.execute(`UPDATE conversations SET updated_at = ${NOW_SQL} WHERE id = $1`, [id]);
    },
  };
}
