// pdf_parse: a PDF of the workspace or of this chat, read through the back-end after the path checks.
import { asRecord, isRecord, parseJson } from "../../contract";
import type { SqlRunner } from "../../db";
import type { FamilyRouter } from "../dispatch";
import { resolveToolPath } from "../workspace";
import { fail, int } from "./common";

const OUTSIDE = "Access denied: path is outside the configured directories";

export function pdfRouter(deps: { db: () => Promise<SqlRunner> }): FamilyRouter {
  return async (call, ctx) => {
    if (call.name !== "pdf_parse") return null;
    const i = call.input ?? {};
    const s = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : undefined);
    const path = s(i.path);
    const attachmentId = s(i.attachment_id);
    if (!path && !attachmentId) return fail(call.id, "pdf_parse requires path or attachment_id.");
    const action = s(i.action) ?? "parse";
    if (action !== "parse" && action !== "screenshot")
      return fail(call.id, "pdf_parse action must be parse or screenshot.");
    const outputFormat = s(i.output_format) ?? "text";
    if (outputFormat !== "text" && outputFormat !== "json")
      return fail(call.id, "pdf_parse output_format must be text or json.");
    const ws = ctx.workspacePath;
    if (!ws) return fail(call.id, "This tool requires an attached workspace.");
    const where = (raw: string, write: boolean) =>
      resolveToolPath(raw, { workspacePath: ws, directoryAccess: ctx.directoryAccess, write });

    let input: { path: string; root: string; attachment: boolean };
    if (attachmentId && !path) {
      if (!ctx.conversationId) return fail(call.id, "No chat is active for this PDF attachment.");
      const rows = await (
        await deps.db()
      ).select<{ storage_path: string; metadata_json: string | null }>(
        `SELECT storage_path, metadata_json FROM message_attachments WHERE id = $1 AND conversation_id = $2
           AND (mime_type = 'application/pdf' OR lower(filename) LIKE '%.pdf')`,
        [attachmentId, ctx.conversationId],
      );
      let marked = false;
      try {
        marked = rows.length > 0 && asRecord(parseJson(rows[0].metadata_json || "{}")).pdfToolParsing !== false;
      } catch {
        marked = true;
      }
      if (!marked) return fail(call.id, "That PDF attachment is not available in this chat.");
      input = { path: rows[0].storage_path, root: ws, attachment: true };
    } else {
      const r = where(path!, false);
      if ("error" in r) return fail(call.id, r.error);
      input = { path: r.path, root: r.root.path, attachment: false };
    }

    const outPath = action === "parse" ? s(i.output_path) : undefined;
    const outDir = action === "screenshot" ? s(i.output_dir) : undefined;
    if (action === "screenshot" && !outDir)
      return fail(call.id, "pdf_parse requires output_dir when action is screenshot.");
    let output: { path: string; root: string } | undefined;
    const target = outPath ?? outDir;
    if (target) {
      const r = where(target, true);
      if ("error" in r)
        return fail(
          call.id,
          r.error === OUTSIDE
            ? `Access denied: ${outPath ? "output_path" : "output_dir"} is outside the configured directories`
            : r.error,
        );
      output = { path: r.path, root: r.root.path };
    }
    const raw = await ctx.transport.invoke("tool_pdf_parse", {
      path: input.path,
      action,
      outputFormat,
      outputPath: outPath ? output!.path : undefined,
      outputDir: outDir ? output!.path : undefined,
      targetPages: s(i.target_pages),
      maxPages: int(i.max_pages),
      dpi: int(i.dpi),
      ocrEnabled: typeof i.ocr_enabled === "boolean" ? i.ocr_enabled : undefined,
      ocrLanguage: s(i.ocr_language),
      password: typeof i.password === "string" ? i.password : undefined,
      preserveSmallText: typeof i.preserve_small_text === "boolean" ? i.preserve_small_text : undefined,
      numWorkers: int(i.num_workers),
      maxInlineChars: int(i.max_inline_chars),
      workspaceRoot: input.root,
      outputWorkspaceRoot: output?.root,
      attachmentInput: input.attachment,
    });
    let out: { success?: boolean; output?: string; metadata?: { pdf_parse?: unknown } } = {};
    if (typeof raw === "string") {
      try {
        const p = asRecord(parseJson(raw));
        out = {
          success: typeof p.success === "boolean" ? p.success : undefined,
          output: typeof p.output === "string" ? p.output : undefined,
          metadata: isRecord(p.metadata) ? p.metadata : undefined,
        };
      } catch {
        out = { success: true, output: raw };
      }
    } else out = raw ?? {};
    const pdfParse = out.metadata?.pdf_parse;
    return {
      toolCallId: call.id,
      content: out.output ?? "",
      isError: out.success === false,
      ...(pdfParse ? { metadata: { pdfParse } } : {}),
    };
  };
}
