// How configure_scheduled_task's arguments, over the task they change (if any), become the input
// of a save: destinations, the trigger, and each task type's fields with the old values kept where
// an argument is left out.
import { normalizeDestinationConfig, type Destination, type DestinationKind } from "./delivery";
import {
  isObject,
  shapeTrigger,
  type JsonObject,
  type ScheduledJob,
  type ScheduledJobTrigger,
  type TaskType,
} from "./records";
import type { TaskInput } from "./save-task";
import { bool, labelFromText, str, ToolError } from "./task-tool-records";

const DEST_KINDS: DestinationKind[] = ["in_app", "desktop_notification", "channel", "mcp_tool"];

export function destinationsFrom(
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

export function triggerFrom(i: JsonObject, existing: ScheduledJobTrigger | null): ScheduledJobTrigger {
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

// The save input of a create or update; `type` is the task's type, checked by the caller.
export function taskInputFrom(
  i: JsonObject,
  type: TaskType,
  existing: ScheduledJob | null,
  existingDestinations: Destination[] | null,
  session: { providerId?: string; model?: string } | undefined,
): { input: TaskInput; destinations: Array<Partial<Destination> & { kind: DestinationKind }> } {
  const old = existing?.payload ?? {};
  const destinations = destinationsFrom(i, existingDestinations);
  const trigger = triggerFrom(i, existing?.trigger ?? null);
  const pick = (key: string, oldKey: string) => (i[key] !== undefined ? i[key] : old[oldKey]);
  const providerId = str(i.provider_id) || (existing ? "" : (session?.providerId ?? ""));
  const model = str(i.model) || (existing ? "" : (session?.model ?? ""));
  const workspacePath =
    i.workspace_path === null ? null : ((pick("workspace_path", "workspacePath") as string | null | undefined) ?? null);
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
  return { input, destinations };
}
