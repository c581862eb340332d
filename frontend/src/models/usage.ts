// Accounting of model requests: a log line when one starts and ends, a usage row per request with
// tokens, and the tool calls of a turn.
import { runInTransaction, type SqlRunner } from "../db";
import { newId } from "../ids";
import { Logger } from "../log";
import type { Env, Transport } from "../platform";
import type { ModelUsage, ProviderConfig } from "./types";

export interface ModelRequestInfo {
  task: string;
  providerConfig: Pick<ProviderConfig, "id" | "name" | "type">;
  model: string;
  assignmentId?: string | null;
  assignmentLabel?: string | null;
  assignmentSource?: "assignment" | "fallback" | null;
  assignmentConfigured?: boolean | null;
  conversationId?: string | null;
  sessionId?: string | null;
  attempt?: number | null;
  metadata?: Record<string, unknown> | null;
}

export interface ModelRequestTracker {
  recordUsage(usage: ModelUsage | null | undefined): Promise<void>;
  finish(result?: { outcome?: "completed" | "failed" | "aborted"; errorMessage?: string | null }): void;
}

export interface UsageDeps {
  transport: Transport | null;
  env: Env;
  db: SqlRunner | null;
}

const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? Math.round(n) : 0);

export function trackModelRequest(info: ModelRequestInfo, deps: UsageDeps): ModelRequestTracker {
  const log = new Logger(deps.transport, "model.request");
  const started = deps.env.now();
  const task = info.task.trim() || "model_request";
  const ctx = {
    task,
    providerId: info.providerConfig.id,
    providerName: info.providerConfig.name,
    providerType: info.providerConfig.type,
    model: info.model,
    assignmentId: info.assignmentId ?? null,
    assignmentLabel: info.assignmentLabel ?? null,
    assignmentSource: info.assignmentSource ?? null,
    assignmentConfigured: info.assignmentConfigured ?? null,
    conversationId: info.conversationId ?? null,
    sessionId: info.sessionId ?? null,
    attempt: info.attempt ?? null,
  };
  void log.info("model_request_started", "Model request started", ctx);
  let finished = false;
  const finish: ModelRequestTracker["finish"] = (result = {}) => {
    if (finished) return;
    finished = true;
    const outcome = result.outcome ?? "completed";
    const fields = { ...ctx, durationMs: deps.env.now() - started, outcome, error: result.errorMessage ?? null };
    if (outcome === "failed") void log.warn("model_request_failed", "Model request failed", fields);
    else void log.info("model_request_finished", "Model request finished", fields);
  };
  return {
    finish,
    async recordUsage(usage) {
      finish({ outcome: "completed" });
      const input = count(usage?.input_tokens);
      const output = count(usage?.output_tokens);
      if (!info.model.trim() || input + output === 0 || !deps.db) return;
      const configured = info.assignmentConfigured === true ? 1 : info.assignmentConfigured === false ? 0 : null;
      try {
        await deps.db.execute(
          `INSERT INTO model_usage_events (id, task, provider_id, provider_name, provider_type, model, assignment_id, assignment_label,
             assignment_source, assignment_configured, conversation_id, session_id, attempt, input_tokens, output_tokens, total_tokens,
             is_seeded, metadata_json, created_at)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, 0, $17, $18)`,
          [
            newId(),
            task,
            ctx.providerId,
            ctx.providerName,
            ctx.providerType,
            info.model,
            ctx.assignmentId,
            ctx.assignmentLabel,
            ctx.assignmentSource,
            configured,
            ctx.conversationId,
            ctx.sessionId,
            ctx.attempt,
            input,
            output,
            input + output,
            info.metadata ? JSON.stringify(info.metadata) : null,
            new Date(deps.env.now()).toISOString(),
          ],
        );
      } catch (err) {
        void log.warn("model_usage_log_failed", "Model usage was not saved", {
          ...ctx,
          error: err instanceof Error ? err.message : String(err),
        });
      }
    },
  };
}

export interface ToolCallUsage {
  id: string;
  name: string;
  status?: string | null;
  metadata?: Record<string, unknown> | null;
}

// Records a turn's tool calls once each (the id of a row is the tool call's id within the message),
// in one transaction.
export async function recordToolCallUsage(
  db: SqlRunner,
  turn: {
    providerConfig: Pick<ProviderConfig, "id" | "name" | "type">;
    model: string;
    conversationId: string | null;
    sessionId: string | null;
    messageId: string | null;
  },
  calls: ToolCallUsage[],
  deps: { transport: Transport | null; env?: Pick<Env, "now"> },
): Promise<void> {
  const rows = calls.filter((c) => c.name.trim());
  if (!rows.length) return;
  const statuses = new Set(["pending", "executing", "completed", "failed"]);
  const at = new Date(deps.env?.now() ?? Date.now()).toISOString();
  try {
    await runInTransaction(db, async (tx) => {
      for (const c of rows) {
        await tx.execute(
          `INSERT OR IGNORE INTO tool_call_usage_events (id, tool_call_id, tool_name, status, provider_id, provider_name, provider_type, model,
             conversation_id, session_id, message_id, is_seeded, metadata_json, created_at)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 0, $12, $13)`,
          [
            `${turn.messageId ?? "turn"}:${c.id}`,
            c.id,
            c.name.trim(),
            c.status && statuses.has(c.status) ? c.status : null,
            turn.providerConfig.id,
            turn.providerConfig.name,
            turn.providerConfig.type,
            turn.model,
            turn.conversationId,
            turn.sessionId,
            turn.messageId,
            c.metadata ? JSON.stringify(c.metadata) : null,
            at,
          ],
        );
      }
    });
  } catch (err) {
    void new Logger(deps.transport, "model.request").warn("tool_usage_log_failed", "Tool usage was not saved", {
      error: err instanceof Error ? err.message : String(err),
    });
  }
}
