// The agent tools that list, create, change, pause, resume and delete scheduled tasks and that
// inspect, retry and cancel their runs. Each answers a JSON text, or an error text with the flag.
import type { SqlRunner } from "../db";
import { describeTrigger } from "./describe";
import {
  DeliveryStore,
  destinationLabel,
  normalizeDestinationConfig,
  type ChannelRoute,
  type Destination,
  type DestinationKind,
} from "./delivery";
import { DispatchStore, type ScheduledJobDispatch } from "./dispatches";
import { ScheduledJobStore } from "./jobs";
import {
  describeLiveSource,
  isObject,
  shapeTrigger,
  type JsonObject,
  type ScheduledJob,
  type ScheduledJobTrigger,
  type TaskType,
} from "./records";
import { saveScheduledTask, type TaskInput } from "./save-task";
import { configurePlaybookSchedule, PlaybookSchedules, scheduleFromJob, scheduleRecord } from "./playbook-schedules";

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

export interface TaskToolContext {
  db: SqlRunner & { transaction: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> };
  now?: () => Date;
  // The calling conversation's provider and model.
  session?: { providerId?: string; model?: string };
  sourceAvailable?: (serverId: string, toolName: string) => boolean;
  mcpTools?: Array<{ serverId: string; toolName: string }>;
  // Wakes the back-end scheduler (`scheduled_jobs_refresh`).
  wakeScheduler?: () => Promise<void>;
  // Hands a queued run to the processor (`scheduled-jobs:dispatch-ready`).
  announceDispatch?: (dispatchId: string) => Promise<void>;
  // The view: reloads, notices and the reminder review draft.
  reload?: () => void;
  notice?: (title: string, detail: string) => void;
  openReminderDraft?: (draft: TaskInput) => void;
  listPlaybookSchedules?: () => Promise<JsonObject[]>;
}

class ToolError extends Error {}
const KNOWN_TYPES: TaskType[] = ["prompt", "reminder", "watcher", "extension"];
const DEST_KINDS: DestinationKind[] = ["in_app", "desktop_notification", "channel", "mcp_tool"];

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const bool = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);

export function labelFromText(text: string, empty: string): string {
  const first = text.trim().split("\n")[0]?.trim() ?? "";
  if (!first) return empty;
  return first.length > 56 ? `${first.slice(0, 53)}...` : first;
}

function taskTypeOf(job: ScheduledJob): TaskType | null {
  const t = job.payload.taskType;
  return job.jobKind === "prompt" && job.resourceKind === "task" && KNOWN_TYPES.includes(t as TaskType)
    ? (t as TaskType)
    : null;
}

function toolTask(job: ScheduledJob, destinations: Destination[], routes: ChannelRoute[]): JsonObject {
  const p = job.payload;
  const type = taskTypeOf(job);
  const out: JsonObject = {
    id: job.id,
    label: job.label,
    task_type: type,
    enabled: job.enabled,
    trigger: job.trigger,
    trigger_summary: describeTrigger(job.trigger),
    state: job.state,
    destinations: destinations.map((d) => ({
      id: d.id,
      kind: d.kind,
      enabled: d.enabled,
      position: d.position,
      description: destinationLabel(d, routes),
      config: d.config,
    })),
    last_run_at: job.lastRunAt,
    next_run_at: job.nextRunAt,
    last_error: job.lastError,
    created_at: job.createdAt,
    updated_at: job.updatedAt,
  };
  const access = {
    allow_shell_access: p.allowShellAccess,
    allow_web_access: p.allowWebAccess,
    allow_web_search: p.allowWebSearch,
  };
  if (type === "prompt") {
    Object.assign(out, {
      prompt: p.prompt,
      workspace_path: p.workspacePath,
      provider_id: p.providerId,
      model: p.model,
      ...access,
      data_protection_enabled: p.dataProtectionEnabled,
    });
  } else if (type === "reminder") {
    const hasSource = !!(p.contextSourceServerId && p.contextSourceToolName);
    Object.assign(out, {
      reminder_mode: p.reminderMode,
      message: p.message,
      details: p.details,
      workspace_path: p.workspacePath,
      provider_id: p.providerId || null,
      model: p.model || null,
      has_connected_context: hasSource,
      has_live_context: hasSource,
      context_source_server_id: p.contextSourceServerId,
      context_source_tool_name: p.contextSourceToolName,
      context_source_label: hasSource
        ? describeLiveSource(String(p.contextSourceServerId), String(p.contextSourceToolName))
        : null,
      context_source_arguments: p.contextSourceArguments,
      context_instructions: p.contextInstructions,
      agent_instructions: p.agentInstructions,
      ...access,
      data_protection_enabled: p.dataProtectionEnabled,
    });
  } else if (type === "watcher") {
    Object.assign(out, {
      workspace_path: p.workspacePath,
      provider_id: p.providerId,
      model: p.model,
      source_server_id: p.sourceServerId,
      source_tool_name: p.sourceToolName,
      source_label: describeLiveSource(String(p.sourceServerId), String(p.sourceToolName)),
      source_arguments: p.sourceArguments,
      watch_instructions: p.watchInstructions,
      data_protection_enabled: p.dataProtectionEnabled,
    });
  }
  return out;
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

export class ScheduledTaskTools {
  private readonly jobs: ScheduledJobStore;
  private readonly dispatches: DispatchStore;
  private readonly delivery: DeliveryStore;
  constructor(private readonly ctx: TaskToolContext) {
    this.jobs = new ScheduledJobStore(ctx.db, { now: ctx.now });
    this.dispatches = new DispatchStore(ctx.db, { now: ctx.now });
    this.delivery = new DeliveryStore(ctx.db, { now: ctx.now });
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
          value = await this.listRuns(i);
          break;
        case "get_scheduled_run":
          value = await this.getRun(i);
          break;
        case "list_scheduled_run_deliveries":
          value = await this.listDeliveries(i);
          break;
        case "configure_scheduled_run":
          value = await this.configureRun(i);
          break;
        case "configure_playbook_schedule":
          value = await configurePlaybookSchedule(new PlaybookSchedules(this.ctx.db, { now: this.ctx.now }), i);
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

  private async after(title: string, job?: ScheduledJob): Promise<void> {
    this.ctx.reload?.();
    await this.ctx.wakeScheduler?.().catch(() => {});
    this.ctx.notice?.(title, job ? `${job.label} · ${describeTrigger(job.trigger)}` : "");
  }

  private async playbookSchedules(): Promise<JsonObject[]> {
    const jobs = await new PlaybookSchedules(this.ctx.db, { now: this.ctx.now }).listJobs();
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
        : ((await (this.ctx.listPlaybookSchedules ?? (() => this.playbookSchedules()))()) ?? []).filter(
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
      this.ctx.openReminderDraft?.({ ...base, trigger });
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
      this.ctx.db,
      { ...base, trigger, destinations: [{ kind: "in_app" }] },
      {},
      { now: this.ctx.now },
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

  private destinationsFrom(
    i: JsonObject,
    existing: Destination[] | null,
  ): Array<Partial<Destination> & { kind: DestinationKind }> {
    if (i.destinations === undefined) return existing ?? [{ kind: "in_app", enabled: true, config: {} }];
    if (!Array.isArray(i.destinations)) throw new ToolError("destinations must be an array.");
    return i.destinations.map((d, n) => {
      if (!isObject(d)) throw new ToolError(`Destination ${n + 1} must be an object.`);
      if (!DEST_KINDS.includes(d.kind as DestinationKind))
        throw new ToolError(`Destination ${n + 1} must include a valid kind.`);
      const kind = d.kind as DestinationKind;
      return {
        id: str(d.id) || undefined,
        kind,
        enabled: d.enabled !== false,
        config: normalizeDestinationConfig(kind, d.config),
      };
    });
  }

  private triggerFrom(i: JsonObject, existing: ScheduledJobTrigger | null): ScheduledJobTrigger {
    const given = str(i.trigger_kind);
    const expr = str(i.cron_expression);
    const runAt = str(i.run_at);
    if (!given && !expr && !runAt) {
      if (existing) return existing;
      throw new ToolError("Provide run_at for one-time schedules.");
    }
    const kind = given || (expr ? "cron" : runAt ? "once" : (existing?.kind ?? "once"));
    if (kind === "manual") return { kind: "manual" };
    if (kind === "cron") {
      const expression = expr || (existing?.kind === "cron" ? existing.expression : "");
      if (!expression) throw new ToolError("Provide cron_expression for repeating schedules.");
      return shapeTrigger({
        kind: "cron",
        expression,
        timezone: existing?.kind === "cron" ? existing.timezone : undefined,
      });
    }
    if (kind === "once") {
      const at = runAt || (existing?.kind === "once" ? existing.runAt : "");
      if (!at) throw new ToolError("Provide run_at for one-time schedules.");
      return { kind: "once", runAt: at };
    }
    return existing ?? { kind: "manual" };
  }

  private async configureTask(i: JsonObject) {
    const action = str(i.action);
    if (!["create", "update", "delete", "pause", "resume"].includes(action)) {
      throw new ToolError("configure_scheduled_task requires action=create|update|delete|pause|resume.");
    }
    const existing = action === "create" ? null : await this.findTask(i);
    if (existing && action === "delete") {
      await this.jobs.deleteScheduledJob(existing.id);
      await this.after("Task deleted", existing);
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
    const old = existing?.payload ?? {};
    const destinations = this.destinationsFrom(i, existing ? await this.delivery.list(existing.id) : null);
    const trigger = this.triggerFrom(i, existing?.trigger ?? null);
    const pick = (key: string, oldKey: string) => (i[key] !== undefined ? i[key] : old[oldKey]);
    const providerId = str(i.provider_id) || (existing ? "" : (this.ctx.session?.providerId ?? ""));
    const model = str(i.model) || (existing ? "" : (this.ctx.session?.model ?? ""));
    const workspacePath =
      i.workspace_path === null
        ? null
        : ((pick("workspace_path", "workspacePath") as string | null | undefined) ?? null);
    const input: TaskInput = {
      id: existing?.id,
      taskType: type,
      label: "",
      trigger,
      destinations,
      providerId,
      model,
      workspacePath,
    };
    const flag = (key: string, oldKey: string) => bool(i[key]) ?? bool(old[oldKey]);

    const webFlags = (dflt: boolean) => {
      let search = bool(i.allow_web_search) ?? bool(old.allowWebSearch);
      if (bool(i.allow_web_access) === false && bool(i.allow_web_search) === undefined) search = false;
      search ??= dflt;
      const access = (bool(i.allow_web_access) ?? bool(old.allowWebAccess) ?? dflt) || search;
      return { allowWebAccess: access, allowWebSearch: search };
    };
    if (type === "prompt") {
      const prompt = str(pick("prompt", "prompt"));
      if (!prompt) throw new ToolError("Prompt tasks need a non-empty prompt.");
      Object.assign(input, {
        prompt,
        ...webFlags(false),
        allowShellAccess: flag("allow_shell_access", "allowShellAccess") ?? false,
        dataProtectionEnabled: flag("data_protection_enabled", "dataProtectionEnabled") ?? false,
      });
      input.label = existing
        ? str(i.new_label) || existing.label
        : str(i.label) || labelFromText(prompt, "Scheduled task");
    } else if (type === "reminder") {
      const message = str(pick("message", "message"));
      if (!message) throw new ToolError("Reminders need a non-empty message.");
      let serverId = str(pick("context_source_server_id", "contextSourceServerId"));
      let toolName = str(pick("context_source_tool_name", "contextSourceToolName"));
      let sourceArgs = pick("context_source_arguments", "contextSourceArguments");
      let contextInstructions = str(pick("context_instructions", "contextInstructions"));
      let agentInstructions = str(pick("agent_instructions", "agentInstructions"));
      const oldMode = str(old.reminderMode) || "plain";
      let cleared = false;
      if (i.clear_connected_context === true) {
        serverId = toolName = contextInstructions = "";
        sourceArgs = {};
        cleared ||= oldMode === "source";
      }
      if (i.clear_agent_instructions === true) {
        agentInstructions = "";
        cleared ||= oldMode === "agent";
      }
      const mode =
        str(i.reminder_mode) ||
        (agentInstructions ? "agent" : serverId && toolName ? "source" : cleared ? "plain" : oldMode);
      if (mode === "source") {
        if (!serverId || !toolName)
          throw new ToolError("Reminder context needs both context_source_server_id and context_source_tool_name.");
      }
      Object.assign(input, {
        reminderMode: mode,
        message,
        details: str(pick("details", "details")),
        contextSourceServerId: serverId,
        contextSourceToolName: toolName,
        contextSourceArguments: sourceArgs,
        contextInstructions,
        agentInstructions,
        ...webFlags(true),
        allowShellAccess: flag("allow_shell_access", "allowShellAccess") ?? false,
        dataProtectionEnabled: flag("data_protection_enabled", "dataProtectionEnabled") ?? false,
      });
      input.label = existing ? str(i.new_label) || existing.label : str(i.label) || labelFromText(message, "Reminder");
    } else if (type === "watcher") {
      const serverId = str(pick("source_server_id", "sourceServerId"));
      const toolName = str(pick("source_tool_name", "sourceToolName"));
      if (!serverId || !toolName) throw new ToolError("Watchers need source_server_id and source_tool_name.");
      Object.assign(input, {
        sourceServerId: serverId,
        sourceToolName: toolName,
        sourceArguments: pick("source_arguments", "sourceArguments"),
        watchInstructions: str(pick("watch_instructions", "watchInstructions")) || "Summarize only what changed.",
        dataProtectionEnabled: flag("data_protection_enabled", "dataProtectionEnabled") ?? false,
      });
      input.label = existing ? str(i.new_label) || existing.label : str(i.label) || `Watch ${toolName}`;
    } else {
      throw new ToolError("configure_scheduled_task needs task_type for create.");
    }
    const needsRoutes = destinations.some((d) => d.enabled !== false && d.kind === "channel");
    const { job, destinations: saved } = await saveScheduledTask(
      this.ctx.db,
      input,
      {
        existingTask: existing,
        providerId: this.ctx.session?.providerId,
        model: this.ctx.session?.model,
        sourceAvailable:
          this.ctx.sourceAvailable ??
          ((s, t) => !!this.ctx.mcpTools?.some((x) => x.serverId === s && x.toolName === t)),
        routes: needsRoutes ? await this.delivery.routes() : undefined,
        tools: destinations.some((d) => d.enabled !== false && d.kind === "mcp_tool")
          ? (this.ctx.mcpTools ?? [])
          : undefined,
      },
      { now: this.ctx.now },
    );
    await this.after(existing ? "Task updated" : "Task saved", job);
    return { task: toolTask(job, saved, await this.delivery.routes()), saved: true };
  }

  private async listRuns(i: JsonObject) {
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
    const rows = await this.ctx.db.select(
      `SELECT id, dispatch_id, destination_id, destination_kind, status, error, response_json, delivered_at, created_at
       FROM scheduled_job_delivery_attempts WHERE dispatch_id = $1 ${destinationId ? "AND destination_id = $2" : ""} ORDER BY created_at DESC, rowid DESC`,
      destinationId ? [dispatchId, destinationId] : [dispatchId],
    );
    return rows;
  }

  private async getRun(i: JsonObject) {
    const id = str(i.dispatch_id);
    if (!id) throw new ToolError("get_scheduled_run requires dispatch_id.");
    const run = await this.dispatches.get(id);
    if (!run) throw new ToolError(`Scheduled run ${id} not found.`);
    return { run: toolRun(run), deliveries: await this.deliveriesOf(id) };
  }

  private async listDeliveries(i: JsonObject) {
    const id = str(i.dispatch_id);
    if (!id) throw new ToolError("list_scheduled_run_deliveries requires dispatch_id.");
    return this.deliveriesOf(id, str(i.destination_id) || undefined);
  }

  private async configureRun(i: JsonObject) {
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
      this.ctx.reload?.();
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
    this.ctx.reload?.();
    await this.ctx.announceDispatch?.(retry.id).catch(() => {});
    return { original_dispatch_id: id, retry_dispatch_id: retry.id, retry_queued: true };
  }
}
