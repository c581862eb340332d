// The chat's folder: shown in the composer, changed by typing a path (checked before it is used).
import { useState } from "preact/hooks";
import type { ChatController } from "./controller";
import { folderName } from "./handoff";

export function WorkspacePicker({ chat, workspace }: { chat: ChatController; workspace: string | null }) {
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const open = () => {
    setTyped(workspace ?? "");
    setError(null);
    setEditing(true);
  };
  const submit = async () => {
    setBusy(true);
    try {
      const problem = await chat.chooseWorkspace(typed);
      setError(problem);
      if (!problem) setEditing(false);
    } finally {
      setBusy(false);
    }
  };
  if (!editing)
    return (
      <div class="workspace-picker row">
        <span class="muted" id="workspace-current" title={workspace ?? undefined}>{workspace ? `Folder: ${folderName(workspace) ?? workspace}` : "No folder"}</span>
        <button type="button" class="link" id="workspace-choose" onClick={open}>{workspace ? "Change folder" : "Choose folder"}</button>
      </div>
    );
  return (
    <form class="workspace-picker row" aria-label="Choose a folder" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
      <label>Folder path <input id="workspace-path" placeholder="/home/me/project" value={typed} autoFocus
        onInput={(e) => { setTyped((e.target as HTMLInputElement).value); setError(null); }}
        onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); setEditing(false); } }} /></label>
      <button type="submit" class="primary" id="workspace-use" disabled={busy}>Use folder</button>
      <button type="button" onClick={() => setEditing(false)}>Cancel</button>
      {error && <p class="error" role="alert" id="workspace-error">{error}</p>}
    </form>
  );
}
