// The files sent with a user message: the prepared records the composer hands over (already saved in
// the attachments folder by the back-end), their rows stored with the message, the form the chat
// shows, and the reader the context assembly uses.
import { parseJsonOr } from "../contract";
import { NOW_SQL, runInTransaction, type SqlRunner } from "../db";
import type { Transport } from "../platform";
import type { AttachmentInfo, AttachmentReader } from "../context";

// A prepared attachment as the preparation commands return it.
export interface TurnAttachment {
  id: string;
  kind: "text" | "image";
  filename: string;
  storagePath: string;
  sizeBytes: number;
  mimeType?: string | null;
  source?: string;
  sha256?: string | null;
  metadata?: Record<string, unknown>;
}

// What a message shows of its attachments.
export interface DisplayAttachment {
  id: string;
  kind: "text" | "image";
  filename: string;
  mimeType: string | null;
  sizeBytes: number;
  width?: number;
  height?: number;
  lineCount?: number;
}

const SOURCES = new Set(["upload", "paste", "drop", "tool_output"]);

export const ATTACHMENT_TEXTS = {
  invalid: (name: string) => `This attachment cannot be sent: ${name}. Attach the file again.`,
};

// Checks the records before anything is stored: a record the database would refuse fails the send
// with a clear message instead of failing half-way.
export function normalizeTurnAttachments(list: unknown[] | null | undefined): TurnAttachment[] {
  const out: TurnAttachment[] = [];
  for (const raw of list ?? []) {
    const a = (raw ?? {}) as Record<string, unknown>;
    const name =
      typeof a.filename === "string" && a.filename.trim()
        ? a.filename
        : typeof a.name === "string" && a.name
          ? a.name
          : "unnamed file";
    const size = Number(a.sizeBytes);
    const ok =
      typeof a.id === "string" &&
      a.id.trim() &&
      (a.kind === "text" || a.kind === "image") &&
      typeof a.filename === "string" &&
      a.filename.trim() &&
      typeof a.storagePath === "string" &&
      a.storagePath.trim() &&
      Number.isFinite(size) &&
      size >= 0;
    if (!ok) throw new Error(ATTACHMENT_TEXTS.invalid(name));
    if (out.some((x) => x.id === a.id)) continue;
    out.push({
      id: a.id as string,
      kind: a.kind as "text" | "image",
      filename: a.filename as string,
      storagePath: a.storagePath as string,
      sizeBytes: Math.trunc(size),
      mimeType: typeof a.mimeType === "string" ? a.mimeType : null,
      source: typeof a.source === "string" && SOURCES.has(a.source) ? a.source : "upload",
      sha256: typeof a.sha256 === "string" ? a.sha256 : null,
      metadata: a.metadata && typeof a.metadata === "object" ? (a.metadata as Record<string, unknown>) : {},
    });
  }
  return out;
}

// PDFs whose pages need OCR are read through the pdf_parse tool rather than inline.
export function wantsPdfTool(metadata: Record<string, unknown> | null | undefined): boolean {
  if (!metadata) return false;
  if (metadata.pdfToolParsing === true) return true;
  const doc = metadata.document as { format?: unknown; parseWithTool?: unknown } | undefined;
  return doc?.format === "pdf" && doc.parseWithTool === true;
}

export interface AttachmentRow {
  id: string;
  conversation_id: string;
  message_id: string;
  kind: "text" | "image";
  filename: string;
  mime_type: string | null;
  size_bytes: number;
  storage_path: string;
  metadata_json: string | null;
}

function storedMetadata(a: TurnAttachment): Record<string, unknown> {
  const m = { ...(a.metadata ?? {}) };
  if (wantsPdfTool(m)) m.pdfToolParsing = true;
  return m;
}

// The user message and its attachment rows in one transaction at the next sequence.
export async function insertUserMessageWithAttachments(
  db: SqlRunner,
  m: { id: string; conversationId: string; content: string; metadata: Record<string, unknown> | null },
  attachments: TurnAttachment[],
): Promise<void> {
  const write = async (tx: SqlRunner) => {
    await tx.execute(
      `INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence, created_at)
       VALUES ($1, $2, 'user', $3, NULL, $4, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE conversation_id = $2), ${NOW_SQL})`,
      [m.id, m.conversationId, m.content, m.metadata ? JSON.stringify(m.metadata) : null],
    );
    for (const a of attachments) {
      await tx.execute(
        `INSERT INTO message_attachments (id, conversation_id, message_id, kind, source, filename, mime_type, size_bytes, storage_path, sha256, metadata_json, created_at)
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, ${NOW_SQL})`,
        [
          a.id,
          m.conversationId,
          m.id,
          a.kind,
          a.source ?? "upload",
          a.filename,
          a.mimeType ?? null,
          a.sizeBytes,
          a.storagePath,
          a.sha256 ?? null,
          JSON.stringify(storedMetadata(a)),
        ],
      );
    }
  };
  await runInTransaction(db, write);
}

export async function listConversationAttachments(db: SqlRunner, conversationId: string): Promise<AttachmentRow[]> {
  return db.select<AttachmentRow & Record<string, unknown>>(
    `SELECT id, conversation_id, message_id, kind, filename, mime_type, size_bytes, storage_path, metadata_json
       FROM message_attachments WHERE conversation_id = $1 ORDER BY created_at, id`,
    [conversationId],
  );
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined);

function details(
  kind: string,
  metadata: Record<string, unknown>,
): { width?: number; height?: number; lineCount?: number } {
  if (kind === "image") {
    const img = (metadata.image ?? {}) as Record<string, unknown>;
    return { width: num(img.width), height: num(img.height) };
  }
  const text = (metadata.text ?? {}) as Record<string, unknown>;
  return { lineCount: num(text.lineCount) };
}

export function displayAttachment(a: TurnAttachment): DisplayAttachment {
  const d = details(a.kind, a.metadata ?? {});
  return {
    id: a.id,
    kind: a.kind,
    filename: a.filename,
    mimeType: a.mimeType ?? null,
    sizeBytes: a.sizeBytes,
    ...stripUndefined(d),
  };
}

export function displayAttachmentFromRow(r: AttachmentRow): DisplayAttachment {
  const d = details(r.kind, parseJsonOr<Record<string, unknown>>(r.metadata_json, {}));
  return {
    id: r.id,
    kind: r.kind,
    filename: r.filename,
    mimeType: r.mime_type,
    sizeBytes: Number(r.size_bytes),
    ...stripUndefined(d),
  };
}

function stripUndefined<T extends Record<string, unknown>>(o: T): Partial<T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<T>;
}

// The context assembly's view of a stored attachment.
export function attachmentInfo(r: AttachmentRow): AttachmentInfo & { storagePath: string } {
  const meta = parseJsonOr<Record<string, unknown>>(r.metadata_json, {});
  const d = details(r.kind, meta);
  const pdf = r.mime_type === "application/pdf" || r.filename.toLowerCase().endsWith(".pdf");
  return {
    id: r.id,
    messageId: r.message_id,
    filename: r.filename,
    sizeBytes: Number(r.size_bytes),
    kind: r.kind === "image" ? "image" : pdf && wantsPdfTool(meta) ? "pdf" : "text",
    mediaType: r.mime_type ?? undefined,
    lineCount: d.lineCount ?? null,
    width: d.width ?? null,
    height: d.height ?? null,
    pdfToolParsing: pdf && wantsPdfTool(meta),
    storagePath: r.storage_path,
  };
}

// Reads stored attachments through the back-end (confined to the attachments folder there).
export function storedAttachmentReader(transport: Pick<Transport, "invoke">): AttachmentReader {
  const path = (a: AttachmentInfo) => (a as AttachmentInfo & { storagePath?: string }).storagePath;
  return {
    async readText(a) {
      const p = path(a);
      if (!p) return null;
      const text = await transport.invoke("attachment_read_stored_text", { storagePath: p });
      return typeof text === "string" ? text : null;
    },
    async readImage(a) {
      const p = path(a);
      if (!p) return null;
      const img = await transport.invoke("attachment_read_stored_image", { storagePath: p });
      if (typeof img?.data !== "string" || !img.data) return null;
      return {
        data: img.data,
        ...(typeof img.mediaType === "string" && img.mediaType ? { mediaType: img.mediaType } : {}),
      };
    },
  };
}
