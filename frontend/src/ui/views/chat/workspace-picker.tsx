// The chat's folder: shown in the composer (a folder the application made in words, never by its
// id), changed by choosing a folder in the file chooser or by typing a path (checked before it is
// used); a folder the application made for the chat can be cleared.
import { FolderOpen, FolderX } from "lucide-static";
import { useState } from "preact/hooks";
import { pickFolder, errorText } from "../../../platform";
import { useServices } from "../../context";
import { Icon } from "../../icons";
import { folderInWords } from "../agents/label";
import type { ChatController } from "./controller";

export function WorkspacePicker({ chat, workspace }: { chat: ChatController; workspace: string | null }) {
  const { transport, registry } = useServices();
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [clearing, setClearing] = useState(false);
  const open = () => {
    setTyped(workspace ?? "");
    setError(null);
    setEditing(true);
    // Without a folder of its own the form starts from the back-end's current one, unless the
    // user has typed something meanwhile.
    if (!workspace) void chat.folders.suggestedFolder(null).then((p) => p && setTyped((t) => t || p));
  };
  const use = async (path: string) => {
    setBusy(true);
    try {
      const problem = await chat.folders.chooseWorkspace(path);
      setError(problem);
      if (!problem) setEditing(false);
    } finally {
      setBusy(false);
    }
  };
  const browse = async () => {
    setError(null);
    try {
      const path = await pickFolder(transport, "Choose the chat's folder");
      if (path) {
        setTyped(path);
        await use(path);
      }
    } catch (err) {
      setError(errorText(err));
    }
  };
  const clear = async () => {
    setBusy(true);
    try {
      setError(await chat.folders.clearManagedFolder());
      setClearing(false);
    } finally {
      setBusy(false);
    }
  };
  const managed = workspace ? chat.folders.managedFolder() : null;
  if (!editing)
    return (
      <div class="workspace-picker row">
        <span class="muted" id="workspace-current" title={workspace ?? undefined}>
          {workspace
            ? `Folder: ${
                managed
                  ? "this chat's own folder"
                  : folderInWords(workspace, {
                      conversationId: chat.store.current.value,
                      agents: registry.agents.list.value,
                      known: registry,
                    })
              }`
            : "No folder"}
        </span>
        <button
          type="button"
          class="link"
          id="workspace-choose"
          title={workspace ? "Change the chat's folder" : "Choose a folder for the chat"}
          onClick={open}
        >
          <Icon svg={FolderOpen} />
          <span class="tool-label">{workspace ? "Change folder" : "Choose folder"}</span>
        </button>
        {managed && !clearing && (
          <button
            type="button"
            class="link"
            id="workspace-clear"
            title="Delete this chat's own folder and the files in it"
            onClick={() => setClearing(true)}
          >
            <Icon svg={FolderX} />
            <span class="tool-label">Clear folder</span>
          </button>
        )}
        {managed && clearing && (
          <>
            <span>Delete this chat's folder and every file in it?</span>
            <button type="button" id="workspace-clear-confirm" disabled={busy} onClick={() => void clear()}>
              Delete folder
            </button>
            <button type="button" onClick={() => setClearing(false)}>
              Cancel
            </button>
          </>
        )}
        {error && (
          <p class="error" role="alert" id="workspace-error">
            {error}
          </p>
        )}
      </div>
    );
  return (
    <form
      class="workspace-picker row"
      aria-label="Choose a folder"
      onSubmit={(e) => {
        e.preventDefault();
        void use(typed);
      }}
    >
      <button type="button" id="workspace-browse" disabled={busy} onClick={() => void browse()}>
        Browse…
      </button>
      <label>
        Folder path{" "}
        <input
          id="workspace-path"
          placeholder="/home/me/project"
          value={typed}
          autoFocus
          onInput={(e) => {
            setTyped((e.target as HTMLInputElement).value);
            setError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              setEditing(false);
            }
          }}
        />
      </label>
      <button type="submit" class="primary" id="workspace-use" disabled={busy}>
        Use folder
      </button>
      <button type="button" onClick={() => setEditing(false)}>
        Cancel
      </button>
      {error && (
        <p class="error" role="alert" id="workspace-error">
          {error}
        </p>
      )}
    </form>
  );
}
