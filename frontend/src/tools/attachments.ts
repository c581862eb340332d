// attachment_read: lines of a text file attached to this chat, read through the attachment commands.

import type { SqlRunner } from "../db";
import type { FamilyRouter, ToolResult } from "./dispatch";

export const DEFAULT_MAX_CHARS = 40_000;
export const MAX_MAX_CHARS = 120_000;

const fail = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: true });

function positiveInt(v: unknown): number | null | undefined {
  if (v === undefined || v === null) return undefined;
  return typeof v === "number" && Number.isInteger(v) && v > 0 ? v : null;
}

// Formats a line range of a text as the tool shows it.
export function formatAttachmentLines(a: {
  filename: string;
  id: string;
  text: string;
  start?: number;
  end?: number;
  maxChars?: number;
}): string {
  const lines = a.text.replace(/\r\n/g, "\n").split("\n");
  if (lines.length > 1 && lines.at(-1) === "") lines.pop();
  const n = lines.length;
  const start = a.start ?? 1;
  const head = [`Attachment: ${a.filename}`, `Attachment ID: ${a.id}`];
  if (start > n) return [...head, `File has ${n} lines.`, "", "No lines are available in that range."].join("\n");
  const end = Math.min(a.end ?? n, n);
  const limit = Math.min(Math.max(1, a.maxChars ?? DEFAULT_MAX_CHARS), MAX_MAX_CHARS);
  const out: string[] = [];
  let used = 0;
  let stopped = false;
  for (let i = start; i <= end; i++) {
    const line = `${i}\t${lines[i - 1]}`;
    if (used + line.length + 1 > limit) {
      stopped = true;
      break;
    }
    out.push(line);
    used += line.length + 1;
  }
  const text = [...head, `Lines ${start}-${end} of ${n}`, "", ...out].join("\n");
  return stopped
    ? `${text}\n\nOutput stopped at ${limit} characters. Call attachment_read again with a narrower range.`
    : text;
}

export function attachmentRouter(db: () => Promise<SqlRunner>): FamilyRouter {
  return async (call, ctx) => {
    if (call.name !== "attachment_read") return null;
    const i = call.input ?? {};
    if (!ctx.conversationId) return fail(call.id, "No chat is active for this attachment.");
    const id = typeof i.attachment_id === "string" ? i.attachment_id.trim() : "";
    if (!id) return fail(call.id, "attachment_read requires attachment_id.");
    const start = positiveInt(i.start_line);
    const end = positiveInt(i.end_line);
    if (start === null || end === null) return fail(call.id, "Line numbers must be positive integers.");
    if (end !== undefined && end < (start ?? 1))
      return fail(call.id, "end_line must be greater than or equal to start_line.");
    const rows = await (
      await db()
    ).select<{ filename: string; storage_path: string }>(
      "SELECT filename, storage_path FROM message_attachments WHERE id = $1 AND conversation_id = $2 AND kind = 'text'",
      [id, ctx.conversationId],
    );
    if (!rows.length) return fail(call.id, "That text attachment is not available in this chat.");
    let text: string;
    try {
      text = await ctx.transport.invoke("attachment_read_stored_text", { storagePath: rows[0].storage_path });
    } catch {
      return fail(call.id, "File is no longer available.");
    }
    const maxChars = typeof i.max_chars === "number" && i.max_chars > 0 ? Math.trunc(i.max_chars) : undefined;
    return {
      toolCallId: call.id,
      isError: false,
      content: formatAttachmentLines({ filename: rows[0].filename, id, text, start, end, maxChars }),
    };
  };
}
