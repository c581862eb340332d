// The Tasks view's editor state: a draft of the form fields and its conversion to a task input.
import { textOf } from "../contract";
import { buildDailyCron, buildWeekdaysCron, buildWeeklyCron, readSimpleCron } from "./cron";
import type { Destination, DestinationKind } from "./delivery";
import type { JsonObject, ScheduledJob, TaskType } from "./records";
import type { TaskInput } from "./save-task";
import { appTriggerFromStored, cleanConfig, configError, findProvider, type AppTriggerDraft } from "./trigger-form";
import type { TriggerProvider } from "./triggers";

export type ScheduleMode = "daily" | "weekdays" | "weekly" | "raw" | "once" | "manual" | "folder" | "app";

export interface TaskDraft {
  id?: string;
  taskType: TaskType;
  label: string;
  schedule: ScheduleMode;
  time: string;
  weekday: number;
  expression: string;
  // datetime-local text (local time)
  runAt: string;
  folderPath: string;
  patterns: string;
  // The connected-app trigger (schedule "app").
  app: AppTriggerDraft | null;
  prompt: string;
  message: string;
  details: string;
  agentInstructions: string;
  sourceServerId: string;
  sourceToolName: string;
  watchInstructions: string;
  providerId: string;
  model: string;
  allowShellAccess: boolean;
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  dataProtectionEnabled: boolean;
  desktopAlert: boolean;
  mcpServerId: string;
  mcpToolName: string;
  // A remote route the result is posted to, and an e-mail account with its recipients ("" for
  // none); the settings of those destinations the form does not edit (templates, copies) are kept.
  routeId: string;
  routeConfig: JsonObject;
  emailAccountId: string;
  emailTo: string;
  emailConfig: JsonObject;
  // Kept as they were for kinds the form does not edit.
  otherDestinations: Array<Partial<Destination> & { kind: DestinationKind }>;
  extra: JsonObject;
}

export function emptyDraft(): TaskDraft {
  return {
    taskType: "reminder",
    label: "",
    schedule: "daily",
    time: "09:00",
    weekday: 1,
    expression: "0 9 * * *",
    runAt: "",
    folderPath: "",
    patterns: "*.md",
    app: null,
    prompt: "",
    message: "",
    details: "",
    agentInstructions: "",
    sourceServerId: "",
    sourceToolName: "",
    watchInstructions: "",
    providerId: "",
    model: "",
    allowShellAccess: false,
    allowWebAccess: true,
    allowWebSearch: true,
    dataProtectionEnabled: false,
    desktopAlert: false,
    mcpServerId: "",
    mcpToolName: "",
    routeId: "",
    routeConfig: {},
    emailAccountId: "",
    emailTo: "",
    emailConfig: {},
    otherDestinations: [],
    extra: {},
  };
}

const pad = (n: number) => String(n).padStart(2, "0");
export function toLocalInput(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function draftFromInput(input: TaskInput): TaskDraft {
  const d = emptyDraft();
  const t = (input.trigger ?? {}) as JsonObject;
  const s = (k: string) => (typeof input[k] === "string" ? input[k] : "");
  Object.assign(d, {
    id: input.id,
    taskType: input.taskType,
    label: input.label,
    prompt: s("prompt"),
    message: s("message"),
    details: s("details"),
    agentInstructions: s("agentInstructions"),
    sourceServerId: s("sourceServerId") || s("contextSourceServerId"),
    sourceToolName: s("sourceToolName") || s("contextSourceToolName"),
    watchInstructions: s("watchInstructions"),
    providerId: s("providerId"),
    model: s("model"),
    allowShellAccess: input.allowShellAccess === true,
    allowWebAccess: input.allowWebAccess !== false,
    allowWebSearch: input.allowWebSearch !== false,
    dataProtectionEnabled: input.dataProtectionEnabled === true,
    // Fields the form does not edit travel along unchanged (an extension action's command).
    extra:
      input.taskType === "extension"
        ? {
            extensionId: input.extensionId,
            extensionName: input.extensionName,
            command: input.command,
            commandTitle: input.commandTitle,
            arguments: input.arguments,
            workspacePath: input.workspacePath,
          }
        : { reminderMode: input.reminderMode },
  });
  if (t.kind === "cron") {
    const expression = textOf(t.expression ?? "");
    const simple = readSimpleCron(expression);
    d.expression = expression;
    if (!simple) d.schedule = "raw";
    else {
      d.time = simple.time;
      d.schedule = simple.weekday === null ? "daily" : simple.weekday === "weekdays" ? "weekdays" : "weekly";
      if (typeof simple.weekday === "number") d.weekday = simple.weekday;
    }
  } else if (t.kind === "once") {
    d.schedule = "once";
    d.runAt = toLocalInput(textOf(t.runAt ?? ""));
  } else if (t.kind === "folder.changed") {
    d.schedule = "folder";
    d.folderPath = textOf(t.folderPath ?? "");
    d.patterns = Array.isArray(t.include) ? t.include.join(", ") : "";
  } else if (t.kind === "manual") {
    d.schedule = "manual";
  } else if (t.kind === "extension.trigger") {
    d.schedule = "app";
    d.app = appTriggerFromStored(t);
  }
  for (const dest of input.destinations ?? []) {
    if (dest.kind === "in_app") continue;
    if (dest.kind === "desktop_notification") d.desktopAlert = dest.enabled !== false;
    else if (dest.kind === "mcp_tool" && !d.mcpServerId) {
      d.mcpServerId = textOf(dest.config?.serverId ?? "");
      d.mcpToolName = textOf(dest.config?.toolName ?? "");
    } else if (
      dest.kind === "channel" &&
      !d.routeId &&
      dest.enabled !== false &&
      textOf(dest.config?.presetId ?? "").trim()
    ) {
      d.routeConfig = { ...(dest.config ?? {}) };
      d.routeId = textOf(dest.config?.presetId ?? "").trim();
    } else if (dest.kind === "email" && !d.emailAccountId && !d.emailTo && dest.enabled !== false) {
      const to = dest.config?.to;
      d.emailConfig = { ...(dest.config ?? {}) };
      d.emailAccountId = textOf(dest.config?.accountId ?? "");
      d.emailTo = Array.isArray(to) ? to.map(String).join(", ") : textOf(to ?? "");
    } else d.otherDestinations.push(dest);
  }
  return d;
}

export function draftFromJob(job: ScheduledJob, destinations: Destination[]): TaskDraft {
  return draftFromInput({
    id: job.id,
    label: job.label,
    trigger: job.trigger,
    taskType: job.payload.taskType as TaskType,
    ...job.payload,
    destinations,
  });
}

// The schedule the form describes; builder errors surface as the save error. With the providers
// offered now, a connected-app trigger's configuration is checked against its schema (a trigger
// no longer offered keeps its stored configuration).
export function draftTrigger(d: TaskDraft, offered?: TriggerProvider[]): JsonObject {
  switch (d.schedule) {
    case "daily":
      return { kind: "cron", expression: buildDailyCron(d.time) };
    case "weekdays":
      return { kind: "cron", expression: buildWeekdaysCron(d.time) };
    case "weekly":
      return { kind: "cron", expression: buildWeeklyCron(d.time, d.weekday) };
    case "raw":
      return { kind: "cron", expression: d.expression };
    case "once":
      return { kind: "once", runAt: d.runAt ? new Date(d.runAt).toISOString() : "" };
    case "manual":
      return { kind: "manual" };
    case "folder":
      return {
        kind: "folder.changed",
        folderPath: d.folderPath,
        folderName: d.folderPath.split(/[\\/]/).filter(Boolean).pop(),
        include: d.patterns
          .split(",")
          .map((p) => p.trim())
          .filter(Boolean),
      };
    case "app": {
      if (!d.app) return { kind: "extension.trigger" };
      const trigger = findProvider(offered ?? [], d.app)?.triggers.find((t) => t.id === d.app?.triggerId);
      const config = trigger ? cleanConfig(d.app.config, trigger.configSchema) : d.app.config;
      if (trigger) {
        const err = configError(trigger, config);
        if (err) throw new Error(err);
      }
      return { kind: "extension.trigger", ...d.app, delivery: "polling", config };
    }
  }
}

export function draftToInput(d: TaskDraft, offered?: TriggerProvider[]): TaskInput {
  const destinations: TaskInput["destinations"] = [{ kind: "in_app" }];
  if (d.desktopAlert) destinations.push({ kind: "desktop_notification" });
  if (d.routeId) destinations.push({ kind: "channel", config: { ...d.routeConfig, presetId: d.routeId } });
  if (d.emailAccountId || d.emailTo.trim())
    destinations.push({ kind: "email", config: { ...d.emailConfig, accountId: d.emailAccountId, to: d.emailTo } });
  if (d.mcpServerId || d.mcpToolName)
    destinations.push({ kind: "mcp_tool", config: { serverId: d.mcpServerId, toolName: d.mcpToolName } });
  destinations.push(...d.otherDestinations);
  const common = {
    id: d.id,
    label: d.label,
    trigger: draftTrigger(d, offered),
    destinations,
    providerId: d.providerId,
    model: d.model,
  };
  const access = {
    allowShellAccess: d.allowShellAccess,
    allowWebAccess: d.allowWebAccess,
    allowWebSearch: d.allowWebSearch,
    dataProtectionEnabled: d.dataProtectionEnabled,
  };
  switch (d.taskType) {
    case "prompt":
      return { ...common, taskType: "prompt", prompt: d.prompt, ...access };
    case "watcher":
      return {
        ...common,
        taskType: "watcher",
        sourceServerId: d.sourceServerId,
        sourceToolName: d.sourceToolName,
        watchInstructions: d.watchInstructions,
        dataProtectionEnabled: d.dataProtectionEnabled,
      };
    case "extension":
      return { ...common, taskType: "extension", ...d.extra };
    default: {
      const mode = d.agentInstructions.trim() ? "agent" : d.sourceServerId && d.sourceToolName ? "source" : "plain";
      return {
        ...common,
        taskType: "reminder",
        reminderMode: mode,
        message: d.message,
        details: d.details,
        agentInstructions: d.agentInstructions,
        contextSourceServerId: d.sourceServerId,
        contextSourceToolName: d.sourceToolName,
        ...access,
      };
    }
  }
}
