// One chat in the conversation list: opens it, and renames or deletes it (after a confirmation)
// through the operations the agents' update_conversation and delete_conversation tools use.
import { Pencil, Trash } from "lucide-static";
import { useEffect, useRef, useState } from "preact/hooks";
import { type ConversationRow, shownTitle } from "../../../turns";
import type { ChatController } from "./controller";

// The rows' two icons are masks of the icon set's SVG text, given once to the list as custom
// properties (its style): a row then holds no SVG of its own, so rows drawn while the list scrolls
// cost about half as much to lay out.
const maskOf = (svg: string) => `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
export const CHAT_LIST_ICONS = { "--conv-rename-icon": maskOf(Pencil), "--conv-delete-icon": maskOf(Trash) };

export function ChatListItem({
  chat,
  c,
  active,
  working,
}: {
  chat: ChatController;
  c: ConversationRow;
  active: boolean;
  working: boolean;
}) {
  const [mode, setMode] = useState<"show" | "rename" | "delete">("show");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const title = c.title || "New Conversation";
  // An agent's chat named from a chat's prompt shows that prompt's sender apart from its words.
  const shown = c.bot_id ? shownTitle(title) : { sender: null, text: title };
  const field = useRef<HTMLInputElement>(null);
  // The name field takes the keys with its text selected, each time it opens.
  useEffect(() => {
    if (mode !== "rename") return;
    field.current?.focus();
    field.current?.select();
  }, [mode]);
  const act = async (work: () => Promise<string | null>) => {
    setBusy(true);
    setError(null);
    const problem = await work();
    setBusy(false);
    setError(problem);
    if (!problem) setMode("show");
  };
  const startRename = () => {
    setName(title);
    setError(null);
    setMode("rename");
  };
  return (
    <li class={active ? "active" : ""} data-conversation-id={c.id}>
      {mode === "rename" ? (
        <form
          class="conv-rename-form"
          onSubmit={(e) => {
            e.preventDefault();
            void act(() => chat.rename(c.id, name));
          }}
        >
          <input
            class="conv-name"
            ref={field}
            aria-label="Chat name"
            value={name}
            maxLength={400}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setMode("show");
                setError(null);
              }
            }}
          />
          <button type="submit" class="conv-rename-save" disabled={busy || !name.trim()}>
            Save
          </button>
          <button
            type="button"
            class="conv-rename-cancel"
            onClick={() => {
              setMode("show");
              setError(null);
            }}
          >
            Cancel
          </button>
        </form>
      ) : (
        <div class="conv-row">
          <button type="button" class="conv" title={title} onClick={() => void chat.open(c.id)}>
            {shown.sender && <span class="conv-sender">{shown.sender}</span>}
            {shown.text}
            {working && <span class="busy-dot" title="Working" />}
          </button>
          <button
            type="button"
            class="conv-action conv-rename"
            title="Rename this chat"
            aria-label={`Rename ${title}`}
            onClick={startRename}
          >
            <span class="icon conv-icon conv-icon-rename" aria-hidden="true" />
          </button>
          <button
            type="button"
            class="conv-action conv-delete"
            disabled={working}
            title={working ? "Stop the answer before deleting this chat" : "Delete this chat"}
            aria-label={`Delete ${title}`}
            onClick={() => {
              setError(null);
              setMode("delete");
            }}
          >
            <span class="icon conv-icon conv-icon-delete" aria-hidden="true" />
          </button>
        </div>
      )}
      {mode === "delete" && (
        <div class="conv-confirm" role="alertdialog" aria-label="Delete this chat?">
          <span>Delete this chat and all its messages?</span>
          <div class="row">
            <button
              type="button"
              class="danger conv-delete-confirm"
              disabled={busy}
              onClick={() => void act(() => chat.remove(c.id))}
            >
              Delete
            </button>
            <button type="button" class="conv-delete-keep" onClick={() => setMode("show")}>
              Keep
            </button>
          </div>
        </div>
      )}
      {error && (
        <p class="error conv-error" role="alert">
          {error}
        </p>
      )}
    </li>
  );
}
