// Scheduled task records: triggers, payloads and their normalisation on save and on read.

export type JobKind = "prompt" | "playbook";
import { asRecord, isRecord, tryParseJson, type JsonRecord } from "../contract";
import { localTimeZone } from "../intl";
export type FolderChangeKind = "created" | "modified" | "deleted" | "renamed";

export type ScheduledJobTrigger =
  | { kind: "cron"; expression: string; timezone: string }
  | { kind: "once"; runAt: string }
  | { kind: "manual" }
  | {
      kind: "folder.changed";
      folderPath: string;
      folderName?: string;
      include: string[];
      exclude?: string[];
      changeKinds: FolderChangeKind[];
      debounceMs: number;
      quietPeriodMs: number;
    }
  | {
      kind: "extension.trigger";
      subscriptionId: string;
      extensionId: string;
      extensionName: string;
      providerId: string;
      providerName: string;
      triggerId: string;
      triggerName: string;
      delivery: "polling";
      config: Record<string, unknown>;
    };

export type JsonObject = JsonRecord;

export interface ScheduledJob {
  id: string;
  label: string;
  jobKind: JobKind;
  resourceKind: string | null;
  resourceId: string | null;
  trigger: ScheduledJobTrigger;
  payload: JsonObject;
  policy: JsonObject;
  state: JsonObject;
  enabled: boolean;
  lastRunAt: string | null;
  nextRunAt: string | null;
  lastError: string | null;
  createdAt: string;
  updatedAt: string;
}

export const BUILTIN_SOURCE_SERVER_ID = "__veldra_builtin__";
export const BUILTIN_WEB_FETCH_TOOL = "web_fetch";

export function describeLiveSource(serverId: string, toolName: string): string {
  if (serverId === BUILTIN_SOURCE_SERVER_ID && toolName === BUILTIN_WEB_FETCH_TOOL) return "Built-in web fetch";
  return `${serverId} / ${toolName}`;
}

// ---- small readers ----

export const isObject = isRecord;
function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}
function textOrNull(v: unknown): string | null {
  const t = text(v);
  return t ? t : null;
}
function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.map(text).filter((s) => s.length > 0) : [];
}

export function parseJsonObject(raw: unknown): JsonObject {
  if (isObject(raw)) return raw;
  if (typeof raw !== "string") return {};
  const v = tryParseJson(raw);
  return isObject(v) ? v : {};
}

// Keeps only plain JSON data: text, booleans, null, finite numbers, lists and objects of these.
export function jsonDataOnly(v: unknown): unknown {
  if (v === null || typeof v === "string" || typeof v === "boolean") return v;
  if (typeof v === "number") return Number.isFinite(v) ? v : undefined;
  if (Array.isArray(v)) return v.map(jsonDataOnly).filter((x) => x !== undefined);
  if (isObject(v)) {
    const out: JsonObject = {};
    for (const [k, x] of Object.entries(v)) {
      const kept = jsonDataOnly(x);
      if (kept !== undefined) out[k] = kept;
    }
    return out;
  }
  return undefined;
}

// ---- triggers ----

const CHANGE_KINDS: FolderChangeKind[] = ["created", "modified", "deleted", "renamed"];

export function systemTimeZone(): string {
  try {
    return localTimeZone() || "local";
  } catch {
    return "local";
  }
}

function folderTrigger(t: JsonObject): ScheduledJobTrigger {
  const kinds = Array.isArray(t.changeKinds)
    ? CHANGE_KINDS.filter((k) => (t.changeKinds as unknown[]).includes(k))
    : [];
  const ms = (v: unknown, dflt: number) =>
    typeof v === "number" && Number.isFinite(v) ? Math.max(250, Math.round(v)) : dflt;
  const out: ScheduledJobTrigger = {
    kind: "folder.changed",
    folderPath: text(t.folderPath),
    include: stringList(t.include),
    changeKinds: kinds.length ? kinds : ["created", "modified"],
    debounceMs: ms(t.debounceMs, 1500),
    quietPeriodMs: ms(t.quietPeriodMs, 10_000),
  };
  const name = text(t.folderName);
  if (name) out.folderName = name;
  const exclude = stringList(t.exclude);
  if (exclude.length) out.exclude = exclude;
  return out;
}

function extensionTrigger(t: JsonObject): ScheduledJobTrigger {
  return {
    kind: "extension.trigger",
    subscriptionId: text(t.subscriptionId),
    extensionId: text(t.extensionId),
    extensionName: text(t.extensionName),
    providerId: text(t.providerId),
    providerName: text(t.providerName),
    triggerId: text(t.triggerId),
    triggerName: text(t.triggerName),
    delivery: "polling",
    config: asRecord(jsonDataOnly(t.config)),
  };
}

// Shapes a trigger without judging it; `validateTrigger` says what saving refuses.
export function shapeTrigger(input: unknown): ScheduledJobTrigger {
  const t = asRecord(input);
  switch (t.kind) {
    case "manual":
      return { kind: "manual" };
    case "once":
      return { kind: "once", runAt: text(t.runAt) };
    case "folder.changed":
      return folderTrigger(t);
    case "extension.trigger":
      return extensionTrigger(t);
    default:
      return {
        kind: "cron",
        expression: text(t.expression),
        timezone: text(t.timezone) || systemTimeZone(),
      };
  }
}

// ---- payloads ----

// Web search = the given value, else whether web access is not explicitly off; web access = web
// access not explicitly off, or web search. Both default to on.
function webRule(p: JsonObject): { allowWebAccess: boolean; allowWebSearch: boolean } {
  const search = typeof p.allowWebSearch === "boolean" ? p.allowWebSearch : p.allowWebAccess !== false;
  const access = p.allowWebAccess !== false || search;
  return { allowWebAccess: access, allowWebSearch: search };
}

const TASK_TYPES = ["prompt", "reminder", "watcher", "extension"] as const;
export type TaskType = (typeof TASK_TYPES)[number];

export function normalizePayload(jobKind: JobKind, input: unknown): JsonObject {
  const p = asRecord(input);
  if (jobKind === "playbook") {
    const inputValues: Record<string, string> = {};
    for (const [k, v] of Object.entries(asRecord(p.inputValues))) {
      if (typeof v === "string" && v.trim()) inputValues[k] = v.trim();
    }
    return {
      playbookId: text(p.playbookId),
      runKind: p.runKind === "run" ? "run" : "dry_run",
      workspacePath: textOrNull(p.workspacePath),
      providerId: text(p.providerId),
      model: text(p.model),
      inputValues,
    };
  }
  const taskType: TaskType = (TASK_TYPES as readonly unknown[]).includes(p.taskType)
    ? (p.taskType as TaskType)
    : "prompt";
  switch (taskType) {
    case "prompt":
      return {
        taskType,
        prompt: text(p.prompt),
        workspacePath: textOrNull(p.workspacePath),
        dataProtectionEnabled: p.dataProtectionEnabled === true,
        providerId: text(p.providerId),
        model: text(p.model),
        allowShellAccess: p.allowShellAccess === true,
        ...webRule(p),
      };
    case "reminder": {
      const agentInstructions = text(p.agentInstructions);
      const serverId = text(p.contextSourceServerId);
      const toolName = text(p.contextSourceToolName);
      const mode =
        p.reminderMode === "plain" || p.reminderMode === "source" || p.reminderMode === "agent"
          ? p.reminderMode
          : agentInstructions
            ? "agent"
            : serverId && toolName
              ? "source"
              : "plain";
      const plain = mode === "plain";
      const agent = mode === "agent";
      return {
        taskType,
        reminderMode: mode,
        message: text(p.message),
        details: text(p.details),
        workspacePath: plain ? null : textOrNull(p.workspacePath),
        dataProtectionEnabled: plain ? false : p.dataProtectionEnabled === true,
        contextSourceServerId: serverId,
        contextSourceToolName: toolName,
        contextSourceArguments: asRecord(jsonDataOnly(p.contextSourceArguments)),
        contextInstructions: mode === "source" ? text(p.contextInstructions) : "",
        agentInstructions,
        allowShellAccess: agent && p.allowShellAccess === true,
        ...(agent ? webRule(p) : { allowWebAccess: false, allowWebSearch: false }),
        providerId: plain ? "" : text(p.providerId),
        model: plain ? "" : text(p.model),
      };
    }
    case "watcher":
      return {
        taskType,
        workspacePath: textOrNull(p.workspacePath),
        dataProtectionEnabled: p.dataProtectionEnabled === true,
        sourceServerId: text(p.sourceServerId),
        sourceToolName: text(p.sourceToolName),
        sourceArguments: asRecord(jsonDataOnly(p.sourceArguments)),
        watchInstructions: text(p.watchInstructions),
        providerId: text(p.providerId),
        model: text(p.model),
      };
    case "extension":
      return {
        taskType,
        workspacePath: textOrNull(p.workspacePath),
        dataProtectionEnabled: false,
        extensionId: text(p.extensionId),
        extensionName: text(p.extensionName),
        command: text(p.command),
        commandTitle: text(p.commandTitle),
        arguments: jsonDataOnly(p.arguments) ?? null,
      };
  }
}
