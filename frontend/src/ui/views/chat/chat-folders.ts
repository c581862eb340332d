// The folder the chat works in: the open conversation's, or the one a new chat starts in (the
// user's last choice, never an agent's managed folder), and the folder the application made for a
// chat and may remove.
import { signal } from "@preact/signals";
import { type Env, errorText } from "../../../platform";
import { isManagedWorkspace } from "../../../registry";
import { saveLastWorkspace } from "../../../shell";
import { type AssistantStore, type ConversationDb, type ConversationRow, setConversationFields } from "../../../turns";

export const WORKSPACE_TEXTS = {
  empty: "Type the path of a folder.",
  missing: "That folder does not exist on this computer.",
  notFolder: "That path is a file, not a folder.",
};

export interface ChatFolderDeps {
  store: AssistantStore;
  db: () => Promise<ConversationDb>;
  env: Env;
  conversations: () => ConversationRow[];
  refreshConversations: () => Promise<void>;
  // The managed folders agents work in.
  agentFolders: () => (string | null | undefined)[];
}

export class ChatFolders {
  readonly workspace = signal<string | null>(null);
  // The folder the user last chose for a chat (the `last_workspace` setting): a new chat starts there.
  private userFolder: string | null = null;

  constructor(private readonly deps: ChatFolderDeps) {}

  // Sets the chat's folder from a typed path: it must be an existing folder; the open conversation
  // moves to it. Gives the error to show, or null.
  async chooseWorkspace(typed: string): Promise<string | null> {
    const path = typed.trim();
    if (!path) return WORKSPACE_TEXTS.empty;
    let status: { exists?: boolean; isDirectory?: boolean };
    try {
      status = (await this.deps.store.deps.transport.invoke("workspace_path_status", { path })) ?? {};
    } catch (err) {
      return errorText(err);
    }
    if (!status.exists) return WORKSPACE_TEXTS.missing;
    if (!status.isDirectory) return WORKSPACE_TEXTS.notFolder;
    const id = this.deps.store.current.value;
    try {
      // The back-end's current folder follows the user's choice.
      await this.deps.store.deps.transport.invoke("set_workspace", { path });
      if (id) {
        await setConversationFields(await this.deps.db(), id, { workspacePath: path });
        await this.deps.refreshConversations();
      }
    } catch (err) {
      return errorText(err);
    }
    this.workspace.value = path;
    this.userFolder = path;
    void this.deps
      .db()
      .then((db) => saveLastWorkspace(db, this.deps.env, path))
      .catch(() => {});
    return null;
  }

  // The folder the folder form starts from: the chat's own, else the back-end's current one.
  async suggestedFolder(workspace: string | null): Promise<string> {
    if (workspace) return workspace;
    try {
      return (await this.deps.store.deps.transport.invoke("get_workspace")) ?? "";
    } catch {
      return "";
    }
  }

  // Whether the open chat works in the folder the application made for it (and may remove).
  managedFolder(): string | null {
    const id = this.deps.store.current.value;
    const path = id ? this.deps.conversations().find((c) => c.id === id)?.workspace_path : null;
    if (!id || !path) return null;
    const tail = `/workspaces/chats/${id}`.toLowerCase();
    return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase().endsWith(tail) ? path : null;
  }

  // Deletes the open chat's managed folder with everything in it; the chat then has no folder
  // (its next turn makes a new, empty one). Gives the error to show, or null.
  async clearManagedFolder(): Promise<string | null> {
    const id = this.deps.store.current.value;
    const path = this.managedFolder();
    if (!id || !path) return null;
    try {
      await this.deps.store.deps.transport.invoke("delete_managed_chat_workspace", {
        conversationId: id,
        workspacePath: path,
      });
      await setConversationFields(await this.deps.db(), id, { workspacePath: null });
      await this.deps.refreshConversations();
    } catch (err) {
      return errorText(err);
    }
    this.workspace.value = null;
    return null;
  }

  // The user's last chosen folder, read at start-up; shown for the next new chat.
  restoreLastFolder(path: string | null): void {
    this.userFolder = typeof path === "string" && path.trim() ? path : null;
    if (!this.deps.store.current.value) this.workspace.value = this.newChatFolder();
  }

  // A new chat starts in the user's folder, not in the folder of the chat opened before it, and
  // never in an agent's managed folder.
  newChatFolder(): string | null {
    const f = this.userFolder;
    if (!f) return null;
    const managed = this.deps.conversations().filter((c) => c.bot_id && isManagedWorkspace(c.workspace_path, c.bot_id));
    return new Set([...this.deps.agentFolders(), ...managed.map((c) => c.workspace_path)]).has(f) ? null : f;
  }
}
