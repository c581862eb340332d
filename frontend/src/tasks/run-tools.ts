// The agent tools over scheduled runs: list them, read one with its delivery attempts, retry a
// finished run or cancel a pending one.
import type { SqlRunner } from "../db";
import { DispatchStore, type ScheduledJobDispatch } from "./dispatches";
import type { JsonObject } from "./records";
import { str, ToolError } from "./task-tool-records";

export interface RunToolContext {
  store: { db: SqlRunner; now?: () => Date };
  scheduler?: {
    // Hands a queued run to the processor (`scheduled-jobs:dispatch-ready`).
    announceDispatch?: (dispatchId: string) => Promise<void>;
  };
  view?: { reload?: () => void };
}

function toolRun(d: ScheduledJobDispatch): JsonObject {
  const t = d.payload.taskType;
  return {
    id: d.id,
    job_id: d.jobId,
    label: d.label,
    job_kind: d.jobKind,
    resource_kind: d.resourceKind,
    resource_id: d.resourceId,
    task_type:
      d.jobKind === "prompt" && d.resourceKind === "task" && (t === "prompt" || t === "reminder" || t === "watcher")
        ? t
        : null,
    scheduled_for: d.scheduledFor,
    status: d.status,
    attempt_count: d.attemptCount,
    claimed_at: d.claimedAt,
    completed_at: d.completedAt,
    error: d.error,
    result: d.result,
    created_at: d.createdAt,
    updated_at: d.updatedAt,
  };
}

export class ScheduledRunTools {
  private readonly dispatches: DispatchStore;
  constructor(private readonly ctx: RunToolContext) {
    this.dispatches = new DispatchStore(ctx.store.db, { now: ctx.store.now });
  }

  async listRuns(i: JsonObject) {
    const limit = Math.min(
      200,
      Math.max(1, Number.isFinite(Number(i.limit)) && i.limit !== undefined ? Math.trunc(Number(i.limit)) : 25),
    );
    const status = str(i.status);
    const rows = await this.dispatches.listRecent({
      limit: status ? Math.max(4 * limit, 100) : limit,
      jobKind: str(i.job_kind) || undefined,
      resourceKind: i.resource_kind === undefined ? undefined : (i.resource_kind as string | null),
      resourceId: i.resource_id === undefined ? undefined : (i.resource_id as string | null),
    });
    const runs = rows
      .filter((r) => !status || r.status === status)
      .slice(0, limit)
      .map(toolRun);
    return { count: runs.length, runs };
  }

  private async deliveriesOf(dispatchId: string, destinationId?: string) {
    const rows = await this.ctx.store.db.select(
      `SELECT id, dispatch_id, destination_id, destination_kind, status, error, response_json, delivered_at, created_at
       FROM scheduled_job_delivery_attempts WHERE dispatch_id = $1 ${destinationId ? "AND destination_id = $2" : ""} ORDER BY created_at DESC, rowid DESC`,
      destinationId ? [dispatchId, destinationId] : [dispatchId],
    );
    return rows;
  }

  async getRun(i: JsonObject) {
    const id = str(i.dispatch_id);
    if (!id) throw new ToolError("get_scheduled_run requires dispatch_id.");
    const run = await this.dispatches.get(id);
    if (!run) throw new ToolError(`Scheduled run ${id} not found.`);
    return { run: toolRun(run), deliveries: await this.deliveriesOf(id) };
  }

  async listDeliveries(i: JsonObject) {
    const id = str(i.dispatch_id);
    if (!id) throw new ToolError("list_scheduled_run_deliveries requires dispatch_id.");
    return this.deliveriesOf(id, str(i.destination_id) || undefined);
  }

  async configureRun(i: JsonObject) {
    const action = str(i.action);
    const id = str(i.dispatch_id);
    if ((action !== "retry" && action !== "cancel") || !id)
      throw new ToolError("configure_scheduled_run requires action=retry|cancel and dispatch_id.");
    const run = await this.dispatches.get(id);
    if (!run) throw new ToolError(`Scheduled run ${id} not found.`);
    if (action === "cancel") {
      if (run.status !== "pending") throw new ToolError("Only pending scheduled runs can be cancelled right now.");
      if (!(await this.dispatches.cancel(id, "Cancelled from chat.")))
        throw new ToolError("That run was no longer pending, so it could not be cancelled.");
      this.ctx.view?.reload?.();
      return { id, status: "cancelled", cancelled: true };
    }
    if (run.status === "pending" || run.status === "running")
      throw new ToolError("Retry is only available after a run finishes or is cancelled.");
    const retry = await this.dispatches.create({
      jobId: run.jobId,
      label: run.label,
      jobKind: run.jobKind,
      resourceKind: run.resourceKind,
      resourceId: run.resourceId,
      payload: run.payload,
      originKind: "retry",
      triggerKind: run.triggerKind,
      // The retry keeps the event it answers; the processor keeps such runs unattended.
      triggerEvent: run.triggerEvent,
    });
    this.ctx.view?.reload?.();
    await this.ctx.scheduler?.announceDispatch?.(retry.id).catch(() => {});
    return { original_dispatch_id: id, retry_dispatch_id: retry.id, retry_queued: true };
  }
}
