// The files waiting in the composer: added from the file chooser, by dropping or by pasting, shown
// as chips (images with a small preview) until they are sent or taken off.
import { useRef, useState } from "preact/hooks";
import { formatSize } from "../../../context";
import { readClipboardImage, pickFiles, errorText, type Transport } from "../../../platform";
import {
  discardAttachment,
  imagePreview,
  prepareFromClipboard,
  prepareFromPage,
  prepareFromPath,
  type PageFile,
  type TurnAttachment,
} from "../../../turns";

export interface Waiting {
  attachment: TurnAttachment;
  preview?: string;
}

export function useComposerAttachments(transport: Transport) {
  const [list, setList] = useState<Waiting[]>([]);
  const [busy, setBusy] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const current = useRef<Waiting[]>([]);
  current.current = list;

  const put = async (work: () => Promise<TurnAttachment[]>) => {
    setBusy((n) => n + 1);
    try {
      const prepared = await work();
      const shown: Waiting[] = await Promise.all(
        prepared.map(async (a) => ({
          attachment: a,
          preview: a.kind === "image" ? await imagePreview(transport, a.storagePath).catch(() => undefined) : undefined,
        })),
      );
      setList((l) => [...l, ...shown.filter((w) => !l.some((x) => x.attachment.id === w.attachment.id))]);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy((n) => n - 1);
    }
  };
  const choose = async () => {
    setError(null);
    let paths: string[];
    try {
      paths = await pickFiles(transport, "Attach files");
    } catch (err) {
      return setError(errorText(err));
    }
    for (const p of paths) await put(() => prepareFromPath(transport, p));
  };
  const addFiles = async (files: File[], source: "drop" | "paste") => {
    setError(null);
    for (const f of files) {
      const file: PageFile = { name: f.name, type: f.type, bytes: new Uint8Array(await f.arrayBuffer()) };
      await put(() => prepareFromPage(transport, file, source));
    }
  };
  // A paste whose event carried neither files nor text: an image on the system clipboard, if any.
  const pasteClipboardImage = async () => {
    setError(null);
    await put(async () => {
      const image = await readClipboardImage(transport);
      return image ? prepareFromClipboard(transport, image) : [];
    });
  };
  const remove = async (id: string) => {
    const w = current.current.find((x) => x.attachment.id === id);
    if (!w) return;
    setList((l) => l.filter((x) => x.attachment.id !== id));
    try {
      await discardAttachment(transport, w.attachment.storagePath);
    } catch (err) {
      setError(errorText(err));
    }
  };
  // After a send the files belong to the message: they are only taken off the composer.
  const clear = () => setList([]);
  return { list, busy: busy > 0, error, setError, choose, addFiles, pasteClipboardImage, remove, clear };
}

export function AttachmentChips({
  list,
  busy,
  error,
  onRemove,
}: {
  list: Waiting[];
  busy: boolean;
  error: string | null;
  onRemove: (id: string) => void;
}) {
  if (!list.length && !busy && !error) return null;
  return (
    <div class="composer-attachments">
      {list.length > 0 && (
        <ul aria-label="Attached files">
          {list.map(({ attachment: a, preview }) => (
            <li key={a.id} class="attachment-chip" data-attachment-id={a.id} data-kind={a.kind} title={a.filename}>
              {preview && <img src={preview} alt="" class="attachment-preview" />}
              <span class="attachment-name">{a.filename}</span>
              <span class="muted">{formatSize(a.sizeBytes)}</span>
              <button
                type="button"
                class="link attachment-remove"
                aria-label={`Remove ${a.filename}`}
                onClick={() => onRemove(a.id)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {busy && (
        <p class="muted" role="status">
          Preparing the file…
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="attachment-error">
          {error}
        </p>
      )}
    </div>
  );
}

// The files of a drop or a paste (a paste of plain text has none).
export function eventFiles(data: DataTransfer | null | undefined): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []);
  if (files.length) return files;
  return Array.from(data.items ?? [])
    .filter((i) => i.kind === "file")
    .map((i) => i.getAsFile())
    .filter((f): f is File => !!f);
}
