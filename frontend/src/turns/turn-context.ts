// What a conversation turn reads around it: the stored rows as model context with their
// attachments, the conversation's workspace, the newest request's usage, the model assigned to a
// task, and calls of a connected MCP server's tools.
import { parseJsonOr } from "../contract";
import type { SqlRunner } from "../db";
import type { Transport } from "../platform";
import { getConversation, listMessages, setConversationFields, type MessageRow } from "./conversation-db";
import { type PromptBudget, buildAttachmentContext, type AttachmentContext, userContent } from "../context";
import { readModelAssignment } from "../memory";
import { loadProviderConfigs } from "./providers";
import type { ProviderConfig, ProviderMessage } from "../models";
import type { ToolResult } from "./tools";
import { mcpContentText } from "../tools";
import type { McpToolRef } from "../tool-core";
import { modelImageCapability } from "./image-capability";
import { attachmentInfo, listConversationAttachments, storedAttachmentReader } from "./attachments";
import type { SessionTurnDeps } from "./turn-types";

// One call of a connected MCP server's tool; its content is both what the model sees (with any
// images) and, flattened, what the chat shows.
export async function callMcpTool(
  transport: Transport,
  ref: McpToolRef,
  args: Record<string, unknown>,
): Promise<ToolResult> {
  const raw = await transport.invoke("mcp_call_tool", {
    serverId: ref.serverId,
    toolName: ref.toolName,
    arguments: args ?? {},
  });
  const parts = raw.content;
  const text = mcpContentText(
    parts.filter((p) => p.type !== "image"),
    raw.structured_content,
  );
  const images = parts.filter((p) => p?.type === "image" && p.data && p.mimeType);
  return {
    content: images.length
      ? [
          { type: "text", text },
          ...images.map((p) => ({
            type: "image" as const,
            source: { type: "base64" as const, media_type: String(p.mimeType), data: String(p.data) },
          })),
        ]
      : text,
    text,
    isError: raw.is_error,
  };
}

export const DEFAULT_SYSTEM_PROMPT =
  "You are Veldra Fenn, a helpful assistant working with the user in a desktop application. Answer clearly and use the tools you are given when they help.";

// Stored rows as the model sees them: user texts, and each answer as the provider messages its
// turn added (its saved transcript), or its text. Rows marked excludeFromContext are left out.
export function rowsToProviderMessages(
  rows: MessageRow[],
  attachments?: Map<string, AttachmentContext>,
): ProviderMessage[] {
  const out: ProviderMessage[] = [];
  for (const r of rows) {
    const meta = parseJsonOr<Record<string, unknown>>(r.metadata, {});
    if (meta.excludeFromContext === true) continue;
    if (r.role === "user") out.push({ role: "user", content: userContent(r.content, attachments?.get(r.id)) });
    else if (r.role === "assistant") {
      const t = meta.providerTranscript;
      if (Array.isArray(t) && t.length) out.push(...(t as ProviderMessage[]));
      else if (r.content) out.push({ role: "assistant", content: r.content });
    }
  }
  return out;
}

// The request accounting task of a chat's turns.
export const CHAT_TURN_TASK = "chat_turn";

// The input tokens of the newest request of a conversation's turns, or null when none was counted.
export async function lastRequestUsage(
  db: SqlRunner,
  conversationId: string,
): Promise<{ inputTokens: number; outputTokens: number } | null> {
  const rows = await db.select<{ input_tokens: number; output_tokens: number }>(
    "SELECT input_tokens, output_tokens FROM model_usage_events WHERE conversation_id = $1 AND task = $2 AND input_tokens > 0 ORDER BY created_at DESC, rowid DESC LIMIT 1",
    [conversationId, CHAT_TURN_TASK],
  );
  return rows[0] ? { inputTokens: Number(rows[0].input_tokens), outputTokens: Number(rows[0].output_tokens) } : null;
}

// The workspace of a conversation's turns: its stored path wins, then the given one, else a managed
// workspace the back-end creates; the chosen path is stored on the conversation. Null when there is
// none (no back-end workspace could be made).
export async function ensureConversationWorkspacePath(
  deps: Pick<SessionTurnDeps, "transport" | "db">,
  conversationId: string,
  workspacePath: string | null,
): Promise<string | null> {
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (conv?.workspace_path) return conv.workspace_path;
  let path = workspacePath?.trim() ? workspacePath : null;
  if (!path) {
    try {
      path = await deps.transport.invoke("ensure_managed_chat_workspace", { conversationId });
    } catch {
      return null;
    }
  }
  if (path && conv) await setConversationFields(db, conversationId, { workspacePath: path });
  return path || null;
}

// The provider messages of a conversation's current context (excluded rows left out), as the next
// turn would send them before its own prompt.
export async function listConversationContextMessages(
  deps: Pick<SessionTurnDeps, "db" | "buildContext" | "resolveBudget"> & { transport?: Pick<Transport, "invoke"> },
  input: { conversationId: string; providerConfig?: ProviderConfig; model?: string },
): Promise<ProviderMessage[]> {
  const db = await deps.db();
  const rows = await listMessages(db, input.conversationId);
  let budget: PromptBudget | null = null;
  if (deps.resolveBudget && input.providerConfig && input.model)
    budget = await deps.resolveBudget(input.providerConfig, input.model).catch(() => null);
  const images =
    input.providerConfig && input.model
      ? modelImageCapability(input.model, input.providerConfig) !== "unsupported"
      : true;
  const attachments = deps.transport
    ? await conversationAttachmentContext(deps.transport, db, input.conversationId, rows, images)
    : undefined;
  return deps.buildContext ? deps.buildContext(rows, budget, attachments) : rowsToProviderMessages(rows, attachments);
}

// The attachments of a conversation's user messages as model context (text files within their
// budget, images as image blocks for the newest messages, or described only for a model that
// cannot read images). Also says whether a PDF waits for the pdf_parse tool.
export async function conversationAttachmentContext(
  transport: Pick<Transport, "invoke">,
  db: SqlRunner,
  conversationId: string,
  rows: MessageRow[],
  includeImageData: boolean,
  parsedPdfTexts?: Map<string, string>,
): Promise<Map<string, AttachmentContext> & { pdfTool?: boolean }> {
  const stored = await listConversationAttachments(db, conversationId);
  const live = new Set(
    rows
      .filter(
        (r) => r.role === "user" && parseJsonOr<Record<string, unknown>>(r.metadata, {}).excludeFromContext !== true,
      )
      .map((r) => r.id),
  );
  const infos = stored.filter((a) => live.has(a.message_id)).map(attachmentInfo);
  const out: Map<string, AttachmentContext> & { pdfTool?: boolean } = infos.length
    ? await buildAttachmentContext({
        messageOrder: rows.filter((r) => live.has(r.id)).map((r) => r.id),
        attachments: infos,
        reader: storedAttachmentReader(transport),
        includeImageData,
        parsedPdfTexts,
      })
    : new Map();
  out.pdfTool = infos.some((a) => a.kind === "pdf");
  return out;
}

// The model assigned to a task (titles, context summaries, the context scout); `own` when none is
// assigned or its provider is gone.
export async function assignedTaskModel(
  db: SqlRunner,
  id: string,
  own: { providerConfig: ProviderConfig; model: string },
  log: NonNullable<SessionTurnDeps["log"]>,
): Promise<{ providerConfig: ProviderConfig; model: string }> {
  const a = await readModelAssignment(db, id).catch(() => null);
  if (!a) return own;
  const known = await loadProviderConfigs(db).catch(() => []);
  const found = a.providerId === own.providerConfig.id ? own.providerConfig : known.find((p) => p.id === a.providerId);
  if (!found) {
    log("WARN", "model_assignment_fallback", "Assigned provider is unavailable", {
      assignment: id,
      providerId: a.providerId,
    });
    return own;
  }
  return { providerConfig: found, model: a.model };
}
