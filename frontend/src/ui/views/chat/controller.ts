// The state of the conversation view beside the assistant store: the conversation list, the
// providers with their model lists (model-choice.ts), the chat's folder (chat-folders.ts), and the
// chosen provider and model; chat-wiring.ts hands it to the local commands and the send pipeline.
import { effect, signal } from "@preact/signals";
import type { ModelProviderClient, ProviderConfig } from "../../../models";
import { type Env, errorText, type Transport } from "../../../platform";
import {
  deleteConversation,
  getConversation,
  listConversations,
  renameConversation,
  type ConversationRow,
  type AssistantStore,
  lastRequestUsage,
  type ConversationDb,
} from "../../../turns";
import type { LocalCommands, SyncAccount } from "../../../commands";
import type {
  ChooserRequest,
  ChooserResult,
  ScoutReview,
  SendOptions,
  ExtensionPlatform,
  SendPipeline,
  Skill,
} from "../../../send";
import type { ScoutSwitchValue } from "../agent-tools/scout";
import { SCOUT_LANGUAGES } from "../../../shell";
import { ChatFolders } from "./chat-folders";
import { type ChatAgents, chatLocalCommands, chatSendPipeline } from "./chat-wiring";
import { ChatModels } from "./model-choice";

export class ChatController {
  readonly conversations = signal<ConversationRow[]>([]);
  readonly providers: ChatModels["providers"];
  readonly choice: ChatModels["choice"];
  readonly modelLists: ChatModels["modelLists"];
  readonly error = signal<string | null>(null);
  // The knowledge-source choice the pipeline waits on, the knowledge stage's busy state, and a text
  // an extension put back into the composer.
  readonly chooser = signal<{ request: ChooserRequest; answer: (r: ChooserResult | null) => void } | null>(null);
  readonly knowledgeBusy = signal(false);
  readonly composerText = signal<{ text: string } | null>(null);
  readonly skills = signal<Skill[]>([]);
  // The composer's context-scout switch and the last scout summary per conversation.
  readonly scout = signal<ScoutSwitchValue>({
    enabled: false,
    intent: "fix",
    depth: "balanced",
    confirmBeforeSend: false,
  });
  readonly scoutSummaries = signal<Record<string, string>>({});
  // The languages the scout maps (the stored preference; every language until it is read).
  readonly scoutLanguages = signal<string[]>([...SCOUT_LANGUAGES]);
  // The folder the chat works in: the open conversation's, or the one chosen for the next new chat.
  readonly workspace: ChatFolders["workspace"];
  // A scout run the user reviews before it is sent (the review drawer shows it).
  readonly scoutReview = signal<ScoutReview | null>(null);
  // A message the open chat brings into view (a search hit opened in its chat).
  readonly reveal = signal<{ conversationId: string; key: string; seq: number } | null>(null);
  // Raised when the composer should take the keys (a new chat was started).
  readonly composerFocus = signal(0);
  composerFocusDone = 0;
  readonly pipeline: SendPipeline;
  readonly commands: LocalCommands;
  // Late-bound services: the cloud account (started after the chat), the extension platform and
  // the included skills.
  cloud: (() => SyncAccount | null) | null = null;
  extensions: ExtensionPlatform | undefined = undefined;
  includedSkills: () => Skill[] = () => [];
  // The providers and their model lists, and the chat's folder: callers use these parts.
  readonly models: ChatModels;
  readonly folders: ChatFolders;
  // The list's read that waits for the database, the last read asked for, and whether the chat
  // view has opened.
  private waiting: Promise<boolean> | null = null;
  private latest: Promise<boolean> | null = null;
  private opened = false;

  constructor(
    readonly store: AssistantStore,
    private readonly db: () => Promise<ConversationDb>,
    env: Env,
    clientFor: (config: ProviderConfig) => ModelProviderClient,
    readonly agents: ChatAgents,
    transport?: Transport,
  ) {
    // A chat named after its first answer shows its name in the list.
    effect(() => {
      if (store.titled.value) void this.refreshConversations();
    });
    this.models = new ChatModels({ store, db, env, clientFor, error: this.error });
    this.providers = this.models.providers;
    this.choice = this.models.choice;
    this.modelLists = this.models.modelLists;
    const reloadConversations = async () => {
      await this.refreshConversations();
    };
    this.folders = new ChatFolders({
      store,
      db,
      env,
      conversations: () => this.conversations.value,
      refreshConversations: reloadConversations,
      agentFolders: () => agents.folders(),
    });
    this.workspace = this.folders.workspace;
    const wiring = {
      transport: transport ?? store.deps.transport,
      env,
      db,
      clientFor,
      // An open conversation keeps the folder stored with it (the folder picker writes it there);
      // the chosen one is for the next new chat.
      composer: () => ({
        providerId: this.choice.value?.providerId ?? null,
        model: this.choice.value?.model ?? "",
        workspacePath: this.store.current.value ? null : this.workspace.value,
      }),
      reloadConversations,
    };
    this.commands = chatLocalCommands(this, wiring);
    this.pipeline = chatSendPipeline(this, wiring);
  }

  // The application database, for parts of the view that read or write conversations themselves.
  database(): Promise<ConversationDb> {
    return this.db();
  }

  // The list when the chat view opens. Its first opening takes the last read, the one made as the
  // database opened (nothing changes the list before the main window is up: no agent, task or sync
  // runs before), unless that failed; a later opening reads it again.
  async viewOpened(): Promise<void> {
    const first = !this.opened;
    this.opened = true;
    if (!first || !(await (this.latest ?? this.refreshConversations()))) await this.refreshConversations();
  }

  // At start-up: opens the first listed conversation that has queued prompts and drains it. The
  // list read as the database opened serves, unless that failed.
  async openQueued(): Promise<void> {
    const [listed] = await Promise.all([this.latest ?? this.refreshConversations(), this.models.refreshProviders()]);
    if (!listed) await this.refreshConversations();
    const first = this.conversations.value.find((c) => this.store.drainer.marked.has(c.id));
    if (!first) return;
    await this.open(first.id);
    await this.store.drainer.drain(first.id);
  }

  // Reads the list again; whether it could. A row that did not change keeps its object, and a list
  // that did not change is left as it is: the list view draws again only the rows that changed. A
  // read asked for while another waits for the database is that one: it is made after every change
  // before it.
  refreshConversations(): Promise<boolean> {
    if (this.waiting) return this.waiting;
    const read = this.db().then(
      (db) => {
        this.waiting = null;
        return this.showConversations(db);
      },
      (err: unknown) => {
        this.waiting = null;
        this.error.value = errorText(err);
        return false;
      },
    );
    this.waiting = read;
    this.latest = read;
    return read;
  }

  private async showConversations(db: ConversationDb): Promise<boolean> {
    try {
      const rows = await listConversations(db);
      const before = this.conversations.value;
      const kept = new Map(before.map((c) => [c.id, c]));
      const next = rows.map((r) => {
        const old = kept.get(r.id);
        return old && sameConversation(old, r) ? old : r;
      });
      if (next.length !== before.length || next.some((c, i) => c !== before[i])) this.conversations.value = next;
      return true;
    } catch (err) {
      this.error.value = errorText(err);
      return false;
    }
  }

  async open(id: string): Promise<void> {
    const db = await this.db();
    const conv = await getConversation(db, id);
    if (conv?.provider_id && conv.model) this.choice.value = { providerId: conv.provider_id, model: conv.model };
    this.workspace.value = conv?.workspace_path ?? null;
    await this.store.loadMessages(id);
    void this.restoreContextCounter(id, conv?.provider_id ?? null, conv?.model ?? null);
    // The scout is for starting work: opening a chat that already has messages turns it off.
    if (this.scout.value.enabled && this.store.conversations.view(id).messages.length)
      this.scout.value = { ...this.scout.value, enabled: false };
  }

  // Opens a chat with one of its messages in view (a search hit).
  async openAt(id: string, messageId: string): Promise<void> {
    await this.open(id);
    this.reveal.value = { conversationId: id, key: messageId, seq: (this.reveal.peek()?.seq ?? 0) + 1 };
  }

  // A reopened chat shows its context counter again: the newest request's tokens as recorded, and
  // the room its model has for the prompt.
  private async restoreContextCounter(id: string, providerId: string | null, model: string | null): Promise<void> {
    const shown = () => this.store.current.value === id && !this.store.isBusy(id);
    const usage = await lastRequestUsage(await this.db(), id).catch(() => null);
    if (!usage || !shown()) return;
    this.store.updateConversationState(id, { usage });
    const provider = this.providers.value.find((p) => p.id === providerId);
    if (!provider || !model || !this.store.deps.resolveBudget) return;
    const budget = await this.store.deps.resolveBudget(provider, model).catch(() => null);
    if (budget && shown()) this.store.updateConversationState(id, { promptBudgetTokens: budget.promptBudgetTokens });
  }

  newChat(): void {
    this.store.current.value = null;
    this.models.forNewChat();
    this.workspace.value = this.folders.newChatFolder();
    this.composerFocus.value++;
  }

  // Renames a chat as the agents' update_conversation tool does. Gives the error to show, or null.
  async rename(id: string, title: string): Promise<string | null> {
    if (!title.trim()) return "Give the chat a name.";
    try {
      if (!(await renameConversation(await this.db(), id, title))) return "This chat no longer exists.";
    } catch (err) {
      return errorText(err);
    }
    await this.refreshConversations();
    return null;
  }

  // Deletes a chat as the agents' delete_conversation tool does; a chat whose answer is running
  // is not deleted. Gives the error to show, or null.
  async remove(id: string): Promise<string | null> {
    if (this.store.isBusy(id)) return "Stop the answer before deleting this chat.";
    try {
      await deleteConversation(await this.db(), id);
    } catch (err) {
      return errorText(err);
    }
    if (this.store.current.value === id) this.newChat();
    await this.refreshConversations();
    return null;
  }

  // Sends the reviewed scout run with the prompt and files the user kept.
  async sendScoutReview(prompt: string, keptPaths: string[]): Promise<boolean> {
    const review = this.scoutReview.value;
    if (!review) return false;
    this.scoutReview.value = null;
    this.error.value = null;
    return this.pipeline.preparation.sendReviewed(review, prompt, keptPaths);
  }

  // Every typed text and every queued prompt goes through the send pipeline.
  send(text: string, options: SendOptions = {}): Promise<boolean | undefined> {
    if (!text.trim() && !options.attachments?.length) return Promise.resolve(false);
    this.error.value = null;
    return this.pipeline.handleSend(text, options);
  }
}

const sameConversation = (a: ConversationRow, b: ConversationRow): boolean =>
  (Object.keys(b) as (keyof ConversationRow)[]).every((k) => a[k] === b[k]) &&
  Object.keys(a).length === Object.keys(b).length;
