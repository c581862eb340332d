// The agent tools that list, create, change, pause, resume and delete scheduled tasks and that
// inspect, retry and cancel their runs (`run-tools.ts`). Each answers a JSON text, or an error
// text with the flag.
import type { SqlRunner } from "../db";
import { describeTrigger } from "./describe";
import { DeliveryStore } from "./delivery";
import { ScheduledJobStore } from "./jobs";
import { isObject, type JsonObject, type ScheduledJob, type TaskType } from "./records";
import { ScheduledRunTools, type RunToolContext } from "./run-tools";
import { saveScheduledTask, type TaskInput } from "./save-task";
import { configurePlaybookSchedule, PlaybookSchedules, scheduleFromJob, scheduleRecord } from "./playbook-schedules";
import { taskInputFrom } from "./task-tool-input";
import { bool, KNOWN_TYPES, labelFromText, str, taskTypeOf, ToolError, toolTask } from "./task-tool-records";

export const SCHEDULED_TASK_TOOL_NAMES = [
  "list_scheduled_tasks",
  "configure_scheduled_task",
  "configure_reminder",
  "list_scheduled_runs",
  "get_scheduled_run",
  "list_scheduled_run_deliveries",
  "configure_scheduled_run",
  "configure_playbook_schedule",
] as const;

export interface ToolResult {
  content: string;
  isError?: boolean;
}

// What the tools work with, by what each part is.
export interface TaskToolContext {
  store: TaskToolStore;
  // The calling conversation's provider and model.
  session?: { providerId?: string; model?: string };
  // The live sources a reminder or watcher may read, and the MCP tools a destination may call.
  sources?: {
    available?: (serverId: string, toolName: string) => boolean;
    mcpTools?: Array<{ serverId: string; toolName: string }>;
  };
  scheduler?: RunToolContext["scheduler"] & {
    // Wakes the back-end scheduler (`scheduled_jobs_refresh`); given the task as it now stands.
    wake?: (job?: ScheduledJob) => Promise<void>;
  };
  // The view: reloads, notices and the reminder review draft.
  view?: RunToolContext["view"] & {
    notice?: (title: string, detail: string) => void;
    openReminderDraft?: (draft: TaskInput) => void;
    listPlaybookSchedules?: () => Promise<JsonObject[]>;
  };
}

export interface TaskToolStore {
  db: SqlRunner & { transaction: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> };
  now?: () => Date;
}

export class ScheduledTaskTools {
  private readonly jobs: ScheduledJobStore;
  private readonly runs: ScheduledRunTools;
  private readonly delivery: DeliveryStore;
  constructor(private readonly ctx: TaskToolContext) {
    this.jobs = new ScheduledJobStore(ctx.store.db, { now: ctx.store.now });
    this.runs = new ScheduledRunTools(ctx);
    this.delivery = new DeliveryStore(ctx.store.db, { now: ctx.store.now });
  }

  handles(name: string): boolean {
    return (SCHEDULED_TASK_TOOL_NAMES as readonly string[]).includes(name);
  }

  async call(name: string, input: unknown): Promise<ToolResult> {
    const i = isObject(input) ? input : {};
    try {
      let value: unknown;
      switch (name) {
        case "list_scheduled_tasks":
          value = await this.listTasks(i);
          break;
        case "configure_reminder":
          value = await this.configureReminder(i);
          break;
        case "configure_scheduled_task":
          value = await this.configureTask(i);
          break;
        case "list_scheduled_runs":
          value = await this.runs.listRuns(i);
          break;
        case "get_scheduled_run":
          value = await this.runs.getRun(i);
          break;
        case "list_scheduled_run_deliveries":
          value = await this.runs.listDeliveries(i);
          break;
        case "configure_scheduled_run":
          value = await this.runs.configureRun(i);
          break;
        case "configure_playbook_schedule":
          value = await configurePlaybookSchedule(
            new PlaybookSchedules(this.ctx.store.db, { now: this.ctx.store.now }),
            i,
          );
          await this.after("Playbook schedule saved");
          break;
        default:
          return { content: `Unknown tool ${name}.`, isError: true };
      }
      return { content: typeof value === "string" ? value : JSON.stringify(value) };
    } catch (err) {
      return { content: err instanceof Error ? err.message : String(err), isError: true };
    }
  }

  // `job` is the task as it now stands; the wake-up after a delete is not given it.
  private async after(title: string, job?: ScheduledJob, deleted = false): Promise<void> {
    this.ctx.view?.reload?.();
    await this.ctx.scheduler?.wake?.(deleted ? undefined : job).catch(() => {});
    this.ctx.view?.notice?.(title, job ? `${job.label} · ${describeTrigger(job.trigger)}` : "");
  }

  private async playbookSchedules(): Promise<JsonObject[]> {
    const jobs = await new PlaybookSchedules(this.ctx.store.db, { now: this.ctx.store.now }).listJobs();
    return jobs.map((j) => scheduleRecord(scheduleFromJob(j), j.trigger));
  }

  private async tasks(): Promise<ScheduledJob[]> {
    return (await this.jobs.listScheduledJobs({ jobKind: "prompt", resourceKind: "task" })).filter(
      (j) => taskTypeOf(j) !== null,
    );
  }

  private async listTasks(i: JsonObject) {
    const scope = str(i.scope) || "all";
    const enabled = bool(i.enabled);
    const type = str(i.task_type);
    const routes = await this.delivery.routes();
    const tasks =
      scope === "playbook_schedules"
        ? []
        : await Promise.all(
            (await this.tasks())
              .filter((j) => (enabled === undefined || j.enabled === enabled) && (!type || taskTypeOf(j) === type))
              .map(async (j) => toolTask(j, await this.delivery.list(j.id), routes)),
          );
    const schedules =
      scope === "tasks"
        ? []
        : ((await (this.ctx.view?.listPlaybookSchedules ?? (() => this.playbookSchedules()))()) ?? []).filter(
            (s) => enabled === undefined || s.enabled === enabled,
          );
    return {
      counts: { tasks: tasks.length, playbook_schedules: schedules.length },
      tasks,
      playbook_schedules: schedules,
    };
  }

  private async configureReminder(i: JsonObject) {
    const mode = str(i.mode);
    if (mode !== "save" && mode !== "review") throw new ToolError("configure_reminder requires mode=save or review.");
    const message = str(i.message);
    if (!message) throw new ToolError("configure_reminder requires a reminder message.");
    const cronExpression = str(i.cron_expression);
    const runAt = str(i.run_at);
    const kind = str(i.trigger_kind) || (cronExpression ? "cron" : "once");
    const label = str(i.label) || labelFromText(message, "Reminder");
    const base = { taskType: "reminder" as const, label, reminderMode: "plain", message, details: str(i.details) };
    if (mode === "review") {
      const trigger =
        kind === "cron" ? { kind: "cron", expression: cronExpression || "0 9 * * *" } : { kind: "once", runAt };
      this.ctx.view?.openReminderDraft?.({ ...base, trigger });
      const reason = str(i.review_reason);
      return reason
        ? `Opened a reminder draft in Scheduled Tasks because ${reason}.`
        : "Opened a reminder draft in Scheduled Tasks for review.";
    }
    if (kind === "cron" && !cronExpression)
      throw new ToolError("configure_reminder save requires cron_expression when trigger_kind=cron.");
    if (kind === "once" && !runAt)
      throw new ToolError("configure_reminder save requires run_at when trigger_kind=once.");
    const trigger = kind === "cron" ? { kind: "cron", expression: cronExpression } : { kind: "once", runAt };
    const { job } = await saveScheduledTask(
      this.ctx.store.db,
      { ...base, trigger, destinations: [{ kind: "in_app" }] },
      {},
      { now: this.ctx.store.now },
    );
    await this.after("Reminder saved", job);
    return { id: job.id, label: job.label, trigger: job.trigger, destination: "veldra_inbox", saved: true };
  }

  private async findTask(i: JsonObject): Promise<ScheduledJob> {
    const type = str(i.task_type);
    const id = str(i.task_id);
    if (id) {
      const job = await this.jobs.getScheduledJob(id);
      if (!job || job.jobKind !== "prompt" || job.resourceKind !== "task")
        throw new ToolError("Could not find that scheduled task.");
      if (type && taskTypeOf(job) !== type) throw new ToolError(`Task ${id} is not a ${type} task.`);
      return job;
    }
    const label = str(i.label).toLowerCase();
    const matches = (await this.tasks()).filter(
      (j) => (!type || taskTypeOf(j) === type) && j.label.trim().toLowerCase() === label && label,
    );
    if (matches.length > 1)
      throw new ToolError(`Multiple scheduled tasks share the label '${str(i.label)}'. Use task_id instead.`);
    if (!matches.length) throw new ToolError("Could not find that scheduled task.");
    return matches[0];
  }

  private async configureTask(i: JsonObject) {
    const action = str(i.action);
    if (!["create", "update", "delete", "pause", "resume"].includes(action)) {
      throw new ToolError("configure_scheduled_task requires action=create|update|delete|pause|resume.");
    }
    const existing = action === "create" ? null : await this.findTask(i);
    if (existing && action === "delete") {
      await this.jobs.deleteScheduledJob(existing.id);
      await this.after("Task deleted", existing, true);
      return { id: existing.id, label: existing.label, task_type: taskTypeOf(existing), deleted: true };
    }
    if (existing && (action === "pause" || action === "resume")) {
      const job = await this.jobs.setScheduledJobEnabled({ id: existing.id, enabled: action === "resume" });
      await this.after(action === "pause" ? "Task paused" : "Task resumed", job);
      return { id: job.id, label: job.label, task_type: taskTypeOf(job), enabled: job.enabled };
    }
    const type = (existing ? taskTypeOf(existing) : str(i.task_type)) as TaskType;
    if (!existing && !type) throw new ToolError("configure_scheduled_task needs task_type for create.");
    if (existing && str(i.task_type) && str(i.task_type) !== type)
      throw new ToolError("Scheduled tasks cannot change type. Create a new task instead.");
    if (!existing && !KNOWN_TYPES.includes(type))
      throw new ToolError("configure_scheduled_task needs task_type for create.");
    const existingDestinations = existing ? await this.delivery.list(existing.id) : null;
    const { input, destinations } = taskInputFrom(i, type, existing, existingDestinations, this.ctx.session);
    const needsRoutes = destinations.some((d) => d.enabled !== false && d.kind === "channel");
    const { job, destinations: saved } = await saveScheduledTask(
      this.ctx.store.db,
      input,
      {
        existingTask: existing,
        providerId: this.ctx.session?.providerId,
        model: this.ctx.session?.model,
        sourceAvailable:
          this.ctx.sources?.available ??
          ((s, t) => !!this.ctx.sources?.mcpTools?.some((x) => x.serverId === s && x.toolName === t)),
        routes: needsRoutes ? await this.delivery.routes() : undefined,
        tools: destinations.some((d) => d.enabled !== false && d.kind === "mcp_tool")
          ? (this.ctx.sources?.mcpTools ?? [])
          : undefined,
      },
      { now: this.ctx.store.now },
    );
    await this.after(existing ? "Task updated" : "Task saved", job);
    return { task: toolTask(job, saved, await this.delivery.routes()), saved: true };
  }
}
