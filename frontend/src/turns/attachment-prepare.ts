// Files the user attaches in the composer, prepared by the back-end (checked and copied into the
// attachments folder) before the message is sent: chosen in the file chooser, dropped or pasted.
//
// Composer attachments (`turns/attachment-prepare.ts`, `ui/views/chat/attachments.tsx`): the
// chooser's paths go to the `*_from_path` preparations, dropped files as Base64, pasted ones as
// bytes; the kind (image, document, text) follows the declared type, else the name. A chip taken
// off deletes its stored copy; sent ones belong to the message. History search
// (`turns/history-search.ts`) sits above the conversation list; a prompt whose turn recorded files
// offers their restore (`turns/checkpoints.ts`, the turn id being the user message's id).
import type { AnswerOf } from "../contract";
import { toBase64, type Transport } from "../platform";
import type { TurnAttachment } from "./attachments";

export type Prepared = AnswerOf<"attachment_prepare_image_file_from_path">;
export type Source = "upload" | "drop" | "paste";
type Kind = "image" | "document" | "text";

const IMAGE = /\.(png|jpe?g|gif|webp|bmp)$/i;
const DOCUMENT = /\.(pdf|docx|xlsx|pptx|odt|ods|odp|rtf|epub)$/i;

// Which preparation a file takes: by its declared type, else by its name.
export function attachmentKind(filename: string, mimeType?: string | null): Kind {
  if (mimeType?.startsWith("image/") || IMAGE.test(filename)) return "image";
  if (mimeType === "application/pdf" || DOCUMENT.test(filename)) return "document";
  return "text";
}

function turnAttachment(p: Prepared): TurnAttachment {
  return {
    id: p.id,
    kind: p.kind === "image" ? "image" : "text",
    filename: p.filename,
    storagePath: p.storagePath,
    sizeBytes: p.sizeBytes,
    mimeType: p.mimeType ?? null,
    source: p.source,
    sha256: p.sha256,
    metadata: p.metadata,
  };
}

// A file chosen in the file chooser, read by the back-end from its path.
export async function prepareFromPath(transport: Transport, path: string): Promise<TurnAttachment[]> {
  const input = { path, source: "upload" };
  switch (attachmentKind(path)) {
    case "image":
      return [turnAttachment(await transport.invoke("attachment_prepare_image_file_from_path", { input }))];
    case "document":
      return (await transport.invoke("attachment_prepare_document_file_from_path", { input })).map(turnAttachment);
    default:
      return [turnAttachment(await transport.invoke("attachment_prepare_text_file_from_path", { input }))];
  }
}

export interface PageFile {
  name: string;
  type: string;
  bytes: Uint8Array;
}

// A file the page holds (dropped, or pasted from the clipboard). Pasted files go as bytes (a pasted
// image is a screenshot at most), dropped ones as Base64, which is smaller on the bridge.
export async function prepareFromPage(
  transport: Transport,
  file: PageFile,
  source: "drop" | "paste",
): Promise<TurnAttachment[]> {
  const filename =
    file.name ||
    (file.type.startsWith("image/") ? `pasted-image.${file.type.slice(6).split(/[+;]/)[0] || "png"}` : "pasted.txt");
  const mimeType = file.type || null;
  const kind = attachmentKind(filename, mimeType);
  if (source === "paste" && kind !== "document") {
    const input = { filename, mimeType, source, bytes: Array.from(file.bytes) };
    const p =
      kind === "image"
        ? await transport.invoke("attachment_prepare_image_file_from_bytes", { input })
        : await transport.invoke("attachment_prepare_text_file_from_bytes", { input });
    return [turnAttachment(p)];
  }
  const input = { filename, mimeType, source, data: toBase64(file.bytes) };
  switch (kind) {
    case "image":
      return [turnAttachment(await transport.invoke("attachment_prepare_image_file_from_base64", { input }))];
    case "document":
      return (await transport.invoke("attachment_prepare_document_file_from_base64", { input })).map(turnAttachment);
    default:
      return [turnAttachment(await transport.invoke("attachment_prepare_text_file_from_base64", { input }))];
  }
}

// An image read from the system clipboard (base64 from the window host), prepared as a pasted image.
export async function prepareFromClipboard(
  transport: Transport,
  image: { mimeType: string; data: string },
): Promise<TurnAttachment[]> {
  const ext = image.mimeType.slice(6).split(/[+;]/)[0] || "png";
  const input = { filename: `pasted-image.${ext}`, mimeType: image.mimeType, source: "paste", data: image.data };
  return [turnAttachment(await transport.invoke("attachment_prepare_image_file_from_base64", { input }))];
}

// A data address of a stored image's small preview.
export async function imagePreview(transport: Transport, storagePath: string): Promise<string> {
  const img = await transport.invoke("attachment_read_stored_image_preview", { storagePath });
  return `data:${img.mediaType};base64,${img.data}`;
}

// Removes an attachment the user took off before sending.
export function discardAttachment(transport: Transport, storagePath: string): Promise<null> {
  return transport.invoke("attachment_delete_stored_file", { storagePath });
}
