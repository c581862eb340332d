// The `/ai` command: the local AI service's status text and its start, stop, restart and repair.
import { parseJsonOr } from "../contract";
import { Logger } from "../log";
import { errorText } from "../platform";
import type { AnswerOf } from "../contract";
import { type GoalDeps } from "../turns";
import { splitAction } from "./quick-actions-table";

export type LocalAiStatus = AnswerOf<"detect_local_ai">;
export type ManagedModel = AnswerOf<"list_local_ai_models">["models"][number];

const LLAMACPP_PORT = "11454";

export function localAiRunning(status: LocalAiStatus): boolean {
  const kind = status.default_provider_type ?? "llamacpp";
  return (status.services ?? []).some((s) => {
    if (!s.running) return false;
    if (kind === "llamacpp") return (s.endpoint ?? "").includes(LLAMACPP_PORT);
    return s.provider_type === kind;
  });
}

export function localAiSummary(status: LocalAiStatus, models: ManagedModel[] | null): string {
  const kind = status.default_provider_type ?? "llamacpp";
  const lines = [
    "Local AI",
    `Service: ${kind === "llamacpp" ? "Local AI" : kind === "mlx" ? "Apple local AI" : "Ollama"}`,
    `State: ${localAiRunning(status) ? "Running" : "Not running"}`,
    `Engine: ${status.has_binary ? "Installed" : "Not installed"}`,
  ];
  if (models) lines.push(`Models: ${models.length ? `${models.length} installed` : "None installed"}`);
  const hw = status.hardware ?? {};
  const parts: string[] = [];
  if (hw.cpu_name) parts.push(hw.cpu_name);
  if (typeof hw.memory_gb === "number" && hw.memory_gb > 0)
    parts.push(
      `${hw.memory_gb >= 10 ? Math.round(hw.memory_gb) : hw.memory_gb.toFixed(1).replace(/\.0$/, "")} GB memory`,
    );
  if (hw.gpu_names?.[0]) parts.push(hw.gpu_names[0]);
  if (parts.length) lines.push(`Computer: ${parts.join(" - ")}`);
  return lines.join("\n");
}

export interface AiResult {
  content: string;
  title: string;
  action: string;
  status: LocalAiStatus | null;
  models: ManagedModel[] | null;
  error?: string;
}

const AI_ACTIONS = ["status", "start", "stop", "restart", "repair"] as const;
type AiAction = (typeof AI_ACTIONS)[number];
export const AI_USAGE = "Use `/ai status`, `/ai start`, `/ai stop`, `/ai restart`, or `/ai repair`.";

export async function readManagedModels(deps: GoalDeps): Promise<ManagedModel[] | null> {
  try {
    const got = await deps.transport.invoke("list_local_ai_models", {});
    return got.models;
  } catch {
    return null;
  }
}

// The managed local service record follows what the command saw or did; a failed write is logged.
export async function recordManagedService(
  deps: GoalDeps,
  status: LocalAiStatus | null,
  change: { install?: string; runtime?: string; desired?: string; autostart?: boolean; model?: string },
  metadata: Record<string, unknown>,
): Promise<void> {
  const svc = status?.managed_service;
  if (!svc?.id) return;
  try {
    const db = await deps.db();
    const runtime = change.runtime ?? (status && localAiRunning(status) ? "running" : "stopped");
    const install = change.install ?? (status?.has_binary ? "installed" : "not_installed");
    const rows = await db.select<{
      metadata_json: string | null;
      config_json: string | null;
      desired_state: string;
      autostart: number;
    }>("SELECT metadata_json, config_json, desired_state, autostart FROM managed_services WHERE id = $1", [svc.id]);
    const meta = { ...parseJsonOr<Record<string, unknown>>(rows[0]?.metadata_json ?? null, {}), ...metadata };
    const config = {
      ...parseJsonOr<Record<string, unknown>>(rows[0]?.config_json ?? null, {}),
      ...(change.model ? { selectedModel: change.model } : {}),
    };
    const desired = change.desired ?? rows[0]?.desired_state ?? "stopped";
    const autostart = change.autostart === undefined ? (rows[0]?.autostart ?? 0) : change.autostart ? 1 : 0;
    const now = new Date(deps.env.now()).toISOString();
    await db.execute(
      `INSERT INTO managed_services (id, kind, name, install_state, runtime_state, desired_state, autostart, base_url, health_url, process_name, install_path,
         data_path, version, config_json, metadata_json, last_seen_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $16)
       ON CONFLICT(id) DO UPDATE SET install_state = excluded.install_state, runtime_state = excluded.runtime_state, desired_state = excluded.desired_state,
         autostart = excluded.autostart, base_url = excluded.base_url, health_url = excluded.health_url, process_name = excluded.process_name,
         install_path = excluded.install_path, data_path = excluded.data_path, version = excluded.version, config_json = excluded.config_json,
         metadata_json = excluded.metadata_json, last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at`,
      [
        svc.id,
        svc.kind ?? "local_ai",
        svc.name ?? "Local AI",
        install,
        runtime,
        desired,
        autostart,
        svc.base_url ?? null,
        svc.health_url ?? null,
        svc.process_name ?? null,
        svc.install_path ?? null,
        svc.data_path ?? null,
        svc.version ?? null,
        JSON.stringify(config),
        JSON.stringify(meta),
        now,
      ],
    );
  } catch (err) {
    void new Logger(deps.transport, "quick-actions").warn(
      "managed_service_update_failed",
      "[quick-actions] failed to update the managed local AI record",
      { error: errorText(err) },
    );
  }
}

export async function runAiCommand(args: string, deps: GoalDeps): Promise<AiResult> {
  const action = splitAction(args).action || "status";
  if (!(AI_ACTIONS as readonly string[]).includes(action))
    return { content: AI_USAGE, title: "Local AI", action, status: null, models: null, error: AI_USAGE };
  try {
    if (action === "status") {
      const status = await deps.transport.invoke("detect_local_ai", {});
      const models = await readManagedModels(deps);
      await recordManagedService(deps, status, {}, { source: "slash_ai_status" });
      return { content: localAiSummary(status, models), title: "Local AI", action, status, models };
    }
    const res = await deps.transport.invoke("control_local_ai", { action: action as Exclude<AiAction, "status"> });
    const status = res.status;
    const models = await readManagedModels(deps);
    const stop = action === "stop";
    await recordManagedService(
      deps,
      status,
      {
        install: "installed",
        runtime: stop ? "stopped" : "running",
        desired: stop ? "stopped" : "running",
        ...(stop ? {} : { autostart: true }),
      },
      { source: "slash_ai_control", action },
    );
    const message = res.message.trim();
    return {
      content: `${message ? `${message}\n\n` : ""}${localAiSummary(status, models)}`,
      title: "Local AI",
      action,
      status,
      models,
    };
  } catch (err) {
    const text = errorText(err);
    return { content: text, title: "Local AI", action, status: null, models: null, error: text };
  }
}
