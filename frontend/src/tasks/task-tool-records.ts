// The records the scheduled-task tools answer for a task, and the readers of a tool's arguments
// they share. A refused call throws `ToolError`: its message is the tool's answer.
import { describeTrigger } from "./describe";
import { destinationLabel, type ChannelRoute, type Destination } from "./delivery";
import { describeLiveSource, type JsonObject, type ScheduledJob, type TaskType } from "./records";
import { cutChars } from "../text";

export class ToolError extends Error {}
export const KNOWN_TYPES: TaskType[] = ["prompt", "reminder", "watcher", "extension"];

export const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
export const bool = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);

export function labelFromText(text: string, empty: string): string {
  const first = text.trim().split("\n")[0]?.trim() ?? "";
  if (!first) return empty;
  return cutChars(first, 56, "...", 53);
}

export function taskTypeOf(job: ScheduledJob): TaskType | null {
  const t = job.payload.taskType;
  return job.jobKind === "prompt" && job.resourceKind === "task" && KNOWN_TYPES.includes(t as TaskType)
    ? (t as TaskType)
    : null;
}

export function toolTask(job: ScheduledJob, destinations: Destination[], routes: ChannelRoute[]): JsonObject {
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
