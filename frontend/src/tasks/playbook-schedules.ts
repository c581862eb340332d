// Playbook schedules: scheduled jobs of kind "playbook" for one playbook, run by the scheduled-run
// processor and delivered to the in-app inbox.
import { textOf } from "../contract";
import type { SqlRunner } from "../db";
import { DeliveryStore } from "./delivery";
import { describeTrigger } from "./describe";
import { ScheduledJobStore } from "./jobs";
import type { JsonObject, ScheduledJob } from "./records";
import { isBuiltinPlaybookId, PlaybookStore } from "../playbooks";

export const PLAYBOOK_RESOURCE = "playbook";

export interface PlaybookSchedule {
  id: string;
  playbookId: string;
  label: string;
  runKind: "run" | "dry_run";
  cron: string;
  enabled: boolean;
  workspacePath: string | null;
  providerId: string;
  model: string;
  inputValues: Record<string, string>;
  nextRunAt: string | null;
  lastRunAt: string | null;
  lastError: string | null;
}

export interface SavePlaybookScheduleInput {
  id?: string | null;
  playbookId: string;
  cron: string;
  enabled?: boolean;
  runKind?: "run" | "dry_run";
  label?: string | null;
  workspacePath?: string | null;
  providerId?: string | null;
  model?: string | null;
  inputValues?: Record<string, unknown>;
}

export class PlaybookScheduleError extends Error {}

type TxRunner = SqlRunner & { transaction?: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> };

export function scheduleFromJob(job: ScheduledJob): PlaybookSchedule {
  const p = job.payload;
  return {
    id: job.id,
    playbookId: textOf(p.playbookId ?? job.resourceId ?? ""),
    label: job.label,
    runKind: p.runKind === "run" ? "run" : "dry_run",
    cron: job.trigger.kind === "cron" ? job.trigger.expression : "",
    enabled: job.enabled,
    workspacePath: (p.workspacePath as string | null) ?? null,
    providerId: textOf(p.providerId ?? ""),
    model: textOf(p.model ?? ""),
    inputValues: (p.inputValues as Record<string, string>) ?? {},
    nextRunAt: job.nextRunAt,
    lastRunAt: job.lastRunAt,
    lastError: job.lastError,
  };
}

// The record list_scheduled_tasks and configure_playbook_schedule answer with.
export function scheduleRecord(s: PlaybookSchedule, trigger?: ScheduledJob["trigger"]): JsonObject {
  return {
    id: s.id,
    playbook_id: s.playbookId,
    label: s.label,
    run_kind: s.runKind,
    cron_expression: s.cron,
    trigger_summary: trigger ? describeTrigger(trigger) : null,
    enabled: s.enabled,
    workspace_path: s.workspacePath,
    provider_id: s.providerId,
    model: s.model,
    input_values: s.inputValues,
    next_run_at: s.nextRunAt,
    last_run_at: s.lastRunAt,
    last_error: s.lastError,
  };
}

export class PlaybookSchedules {
  private readonly jobs: ScheduledJobStore;
  constructor(
    readonly db: TxRunner,
    opts: { now?: () => Date; notify?: () => Promise<void> } = {},
  ) {
    this.jobs = new ScheduledJobStore(db, opts);
  }

  async listJobs(playbookId?: string): Promise<ScheduledJob[]> {
    const all = await this.jobs.listScheduledJobs({ jobKind: "playbook" });
    return playbookId ? all.filter((j) => j.payload.playbookId === playbookId) : all;
  }

  async list(playbookId?: string): Promise<PlaybookSchedule[]> {
    return (await this.listJobs(playbookId)).map(scheduleFromJob);
  }

  // Creates or changes a schedule. Built-in playbooks are scheduled through a saved copy, since a
  // schedule must be removed with the playbook it runs.
  async save(input: SavePlaybookScheduleInput): Promise<ScheduledJob> {
    const existing = input.id ? await this.jobs.getScheduledJob(input.id) : null;
    if (input.id && (!existing || existing.jobKind !== "playbook"))
      throw new PlaybookScheduleError(`Playbook schedule ${input.id} not found.`);
    const playbookId = input.playbookId || textOf(existing?.payload.playbookId ?? "");
    if (isBuiltinPlaybookId(playbookId))
      throw new PlaybookScheduleError("Save a copy of this built-in Playbook before scheduling it.");
    const playbook = await new PlaybookStore(this.db).getSaved(playbookId);
    if (!playbook) throw new PlaybookScheduleError("Playbook not found.");
    const cron = (input.cron || (existing?.trigger.kind === "cron" ? existing.trigger.expression : "")).trim();
    if (!cron) throw new PlaybookScheduleError("A Playbook schedule needs a cron expression.");
    const old = existing?.payload ?? {};
    // Secret values are never written into a schedule (it is stored and synced as plain data).
    const secretKeys = new Set(playbook.manifest.inputs.filter((i) => i.type === "secret").map((i) => i.key));
    const values = Object.fromEntries(
      Object.entries((input.inputValues ?? old.inputValues ?? {}) as Record<string, unknown>).filter(
        ([k]) => !secretKeys.has(k),
      ),
    );
    const providerId = (input.providerId ?? (old.providerId as string) ?? "") || playbook.providerId || "";
    const model = (input.model ?? (old.model as string) ?? "") || playbook.model || "";
    if (!providerId || !model)
      throw new PlaybookScheduleError("No provider or model is configured for this scheduled playbook.");
    const job = await this.jobs.saveScheduledJob({
      id: existing?.id,
      label: input.label?.trim() || existing?.label || playbook.name,
      jobKind: "playbook",
      resourceKind: PLAYBOOK_RESOURCE,
      resourceId: playbook.id,
      trigger: { kind: "cron", expression: cron },
      enabled: input.enabled ?? existing?.enabled ?? true,
      payload: {
        playbookId: playbook.id,
        runKind: input.runKind ?? old.runKind ?? "dry_run",
        workspacePath:
          input.workspacePath !== undefined ? input.workspacePath : (old.workspacePath ?? playbook.workspacePath),
        providerId,
        model,
        inputValues: values,
      },
      policy: existing?.policy,
      state: existing?.state,
    });
    const delivery = new DeliveryStore(this.db);
    if (!(await delivery.list(job.id)).length) await delivery.replace(job.id, [{ kind: "in_app" }]);
    return job;
  }

  async delete(id: string): Promise<void> {
    const job = await this.jobs.getScheduledJob(id);
    if (!job || job.jobKind !== "playbook") throw new PlaybookScheduleError(`Playbook schedule ${id} not found.`);
    await this.jobs.deleteScheduledJob(id);
  }

  async setEnabled(id: string, enabled: boolean): Promise<ScheduledJob> {
    return this.jobs.setScheduledJobEnabled({ id, enabled });
  }
}

// configure_playbook_schedule: save (create or change) or delete a playbook's schedule.
export async function configurePlaybookSchedule(schedules: PlaybookSchedules, i: JsonObject): Promise<JsonObject> {
  const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const scheduleId = str(i.schedule_id);
  if (i.action === "delete") {
    if (!scheduleId) throw new PlaybookScheduleError("configure_playbook_schedule delete requires schedule_id.");
    await schedules.delete(scheduleId);
    return { id: scheduleId, deleted: true };
  }
  if (!scheduleId && !str(i.playbook_id))
    throw new PlaybookScheduleError("configure_playbook_schedule requires playbook_id or schedule_id.");
  if (!scheduleId && !str(i.cron)) throw new PlaybookScheduleError("A Playbook schedule needs a cron expression.");
  const values: Record<string, unknown> | undefined =
    typeof i.input_values === "object" && i.input_values !== null
      ? (i.input_values as Record<string, unknown>)
      : undefined;
  const job = await schedules.save({
    id: scheduleId || null,
    playbookId: str(i.playbook_id),
    cron: str(i.cron),
    enabled: typeof i.enabled === "boolean" ? i.enabled : undefined,
    runKind: i.run_kind === "run" || i.run_kind === "dry_run" ? i.run_kind : undefined,
    label: str(i.label) || null,
    workspacePath: i.workspace_path === undefined ? undefined : str(i.workspace_path) || null,
    providerId: str(i.provider_id) || undefined,
    model: str(i.model) || undefined,
    inputValues: values,
  });
  const playbook = await new PlaybookStore(schedules.db).getSaved(String(job.payload.playbookId));
  const dropped = Object.keys(values ?? {}).filter((k) =>
    playbook?.manifest.inputs.some((x) => x.key === k && x.type === "secret"),
  );
  return {
    schedule: scheduleRecord(scheduleFromJob(job), job.trigger),
    saved: true,
    ...(dropped.length ? { secret_inputs_not_saved: dropped } : {}),
  };
}
