// The state of the conversation view beside the assistant store: the conversation list, the
// providers with their model lists, and the chosen provider and model.
import { signal } from "@preact/signals";
import { ModelListController, type ModelProviderClient, type ProviderConfig } from "../../../models";
import { type Env, errorText, type Transport } from "../../../platform";
import { isManagedWorkspace } from "../../../registry";
import {
  deleteConversation,
  getConversation,
  listConversations,
  renameConversation,
  setConversationFields,
  type ConversationRow,
  loadProviderConfigs,
  type ProviderWithModels,
  type AssistantStore,
  continueChatGoal,
  contextScoutPreflight,
  lastRequestUsage,
  type ConversationDb,
} from "../../../turns";
import { submitBotPrompt } from "../../../agents";
import { LocalCommands, type ModelGroup, type SyncAccount } from "../../../commands";
import {
  SendPipeline,
  type ChooserRequest,
  type ChooserResult,
  type ScoutReview,
  type SendOptions,
  VIRTUAL_PROVIDER_ID,
  type ExtensionPlatform,
  type Skill,
} from "../../../send";
import type { ScoutSwitchValue } from "../agent-tools/scout";
import { SCOUT_LANGUAGES, saveLastWorkspace } from "../../../shell";

export const WORKSPACE_TEXTS = {
  empty: "Type the path of a folder.",
  missing: "That folder does not exist on this computer.",
  notFolder: "That path is a file, not a folder.",
};

export class ChatController {
  readonly conversations = signal<ConversationRow[]>([]);
  readonly providers = signal<ProviderWithModels[]>([]);
  readonly choice = signal<{ providerId: string; model: string } | null>(null);
  readonly error = signal<string | null>(null);
  readonly modelLists = new Map<string, ModelListController>();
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
  readonly workspace = signal<string | null>(null);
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
  // Agents after the registry restored them (null when gone), and the prompt hand-over to them.
  agentLookup: ((botId: string) => { status: string } | null) | null = null;
  // The managed folders agents work in: theirs, never the one a new desktop chat starts in.
  agentFolders: () => (string | null | undefined)[] = () => [];
  // The folder the user last chose for a chat (the `last_workspace` setting): a new chat starts there.
  private userFolder: string | null = null;

  constructor(
    readonly store: AssistantStore,
    private readonly db: () => Promise<ConversationDb>,
    private readonly env: Env,
    private readonly clientFor: (config: ProviderConfig) => ModelProviderClient,
    transport?: Transport,
  ) {
    store.onTitle = () => void this.refreshConversations();
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const self = this;
    const t = transport ?? store.deps.transport;
    // An open conversation keeps the folder stored with it (the folder picker writes it there); the
    // chosen one is for the next new chat.
    const composer = () => ({
      providerId: this.choice.value?.providerId ?? null,
      model: this.choice.value?.model ?? "",
      workspacePath: this.store.current.value ? null : this.workspace.value,
    });
    const reloadConversations = () => this.refreshConversations();
    this.commands = new LocalCommands({
      transport: t,
      env,
      db,
      store,
      composer,
      providers: () => this.providers.value,
      modelCatalog: () => this.modelCatalog(),
      conversations: () => this.conversations.value,
      reloadConversations,
      chooseModel: (providerId, model) => this.choose(providerId, model),
      includedSkills: () => this.includedSkills(),
      onSkills: (s) => (this.skills.value = s),
      cloudConfigured: () => !!this.cloud?.()?.state.configured,
      cloud: () => this.cloud?.() ?? null,
      scout: () => this.scout.value,
    });
    this.pipeline = new SendPipeline({
      services: {
        transport: t,
        env,
        db,
        store,
        get extensions() {
          return self.extensions;
        },
        clock: env,
      },
      chat: {
        composer,
        providers: () => this.providers.value,
        conversations: () => this.conversations.value,
        reloadConversations,
        includedSkills: () => this.includedSkills(),
        cloudConfigured: () => !!this.cloud?.()?.state.configured,
      },
      display: {
        setError: (id, message) => {
          if (id) store.setError(id, message);
          else this.error.value = message;
        },
        setCommandReply: (r) => this.commands.setReply(r),
        clearCommandReply: () => this.commands.clearReply(),
        setComposerText: (text) => (this.composerText.value = { text }),
        setKnowledgeBusy: (b) => (this.knowledgeBusy.value = b),
        requestKnowledgeScopeGrant: (request) =>
          new Promise((resolve) => {
            this.chooser.value = {
              request,
              answer: (r) => {
                this.chooser.value = null;
                resolve(r);
              },
            };
          }),
      },
      handlers: {
        builtinCommand: (input) => this.commands.handleBuiltin(input),
        syncCommand: (c) => this.commands.handleSync(c),
        agent: (id) => (this.agentLookup ? this.agentLookup(id) : { status: "unknown" }),
        submitBotPrompt: (input) => submitBotPrompt({ ...input, attachments: input.attachments }),
        busyGoal: ({ conversationId, args, onAccepted }) => this.commands.goal(args, true, onAccepted, conversationId),
        onTurnComplete: ({ conversationId, provider, model, result }) => {
          void this.refreshConversations();
          // A standing goal carries on with a queued continuation when the judge says so.
          void continueChatGoal(
            {
              conversationId,
              sessionId: result.sessionId,
              reply: result.assistantContent,
              providerConfig: provider,
              model,
            },
            { transport: t, env, db, createProvider: clientFor },
          )
            .then((r) => {
              if (r?.queued) void store.drainer.drain(conversationId);
            })
            .catch(() => {});
        },
      },
      scouting: {
        scout: () => ({ ...this.scout.value, languages: [...this.scoutLanguages.value] }),
        // The preflight runs on the chat's provider and model (or the model assigned to the scout).
        scoutPreflight: ({ provider, model, workspacePath }) =>
          contextScoutPreflight(store.deps, {
            providerConfig: provider,
            model,
            workspacePath,
            conversationId: store.current.value,
          }),
        onScoutSummary: (id, summary) => (this.scoutSummaries.value = { ...this.scoutSummaries.value, [id]: summary }),
        onScoutUsed: () => (this.scout.value = { ...this.scout.value, enabled: false }),
        onScoutReview: (review) => (this.scoutReview.value = review),
      },
    });
  }

  // Every provider's known models: its custom models, then the ones it lists.
  modelCatalog(): ModelGroup[] {
    return this.providers.value.map((p) => {
      const listed = this.modelLists.get(p.id)?.state.value.models ?? [];
      const ids = [...new Set([...p.customModels.map((m) => m.modelId), ...listed])];
      return {
        providerId: p.id,
        providerName: p.name,
        models: ids.map((id) => ({
          providerId: p.id,
          providerName: p.name,
          model: id,
          displayName: p.customModels.find((m) => m.modelId === id)?.displayName || id,
        })),
      };
    });
  }

  // The application database, for parts of the view that read or write conversations themselves.
  database(): Promise<ConversationDb> {
    return this.db();
  }

  async refreshConversations(): Promise<void> {
    try {
      this.conversations.value = await listConversations(await this.db());
    } catch (err) {
      this.error.value = errorText(err);
    }
  }

  // At start-up: opens the first listed conversation that has queued prompts and drains it.
  async openQueued(): Promise<void> {
    await Promise.all([this.refreshConversations(), this.refreshProviders()]);
    const first = this.conversations.value.find((c) => this.store.drainer.marked.has(c.id));
    if (!first) return;
    await this.open(first.id);
    await this.store.drainer.drain(first.id);
  }

  async refreshProviders(): Promise<void> {
    try {
      const list = await loadProviderConfigs(await this.db());
      this.providers.value = list;
      for (const p of list) {
        let c = this.modelLists.get(p.id);
        if (!c) this.modelLists.set(p.id, (c = new ModelListController(this.env, this.clientFor)));
        void c.setProvider(p);
      }
      for (const id of [...this.modelLists.keys()]) if (!list.some((p) => p.id === id)) this.modelLists.delete(id);
      const cur = this.choice.value;
      if (cur && cur.providerId !== VIRTUAL_PROVIDER_ID && !list.some((p) => p.id === cur.providerId))
        this.choice.value = null;
    } catch (err) {
      this.error.value = errorText(err);
    }
  }

  refreshModels(providerId: string): void {
    void this.modelLists.get(providerId)?.refetch();
  }

  choose(providerId: string, model: string): void {
    this.choice.value = { providerId, model };
    const id = this.store.current.value;
    if (id)
      void this.db()
        .then((db) => setConversationFields(db, id, { providerId, model }))
        .catch(() => {});
  }

  async open(id: string): Promise<void> {
    const db = await this.db();
    const conv = await getConversation(db, id);
    if (conv?.provider_id && conv.model) this.choice.value = { providerId: conv.provider_id, model: conv.model };
    this.workspace.value = conv?.workspace_path ?? null;
    await this.store.loadMessages(id);
    void this.restoreContextCounter(id, conv?.provider_id ?? null, conv?.model ?? null);
    // The scout is for starting work: opening a chat that already has messages turns it off.
    if (this.scout.value.enabled && this.store.view(id).messages.length)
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

  // Sets the chat's folder from a typed path: it must be an existing folder; the open conversation
  // moves to it. Gives the error to show, or null.
  async chooseWorkspace(typed: string): Promise<string | null> {
    const path = typed.trim();
    if (!path) return WORKSPACE_TEXTS.empty;
    let status: { exists?: boolean; isDirectory?: boolean };
    try {
      status = (await this.store.deps.transport.invoke("workspace_path_status", { path })) ?? {};
    } catch (err) {
      return errorText(err);
    }
    if (!status.exists) return WORKSPACE_TEXTS.missing;
    if (!status.isDirectory) return WORKSPACE_TEXTS.notFolder;
    const id = this.store.current.value;
    try {
      // The back-end's current folder follows the user's choice.
      await this.store.deps.transport.invoke("set_workspace", { path });
      if (id) {
        await setConversationFields(await this.db(), id, { workspacePath: path });
        await this.refreshConversations();
      }
    } catch (err) {
      return errorText(err);
    }
    this.workspace.value = path;
    this.userFolder = path;
    void this.db()
      .then((db) => saveLastWorkspace(db, this.env, path))
      .catch(() => {});
    return null;
  }

  // The folder the folder form starts from: the chat's own, else the back-end's current one.
  async suggestedFolder(workspace: string | null): Promise<string> {
    if (workspace) return workspace;
    try {
      return (await this.store.deps.transport.invoke("get_workspace")) ?? "";
    } catch {
      return "";
    }
  }

  // Whether the open chat works in the folder the application made for it (and may remove).
  managedFolder(): string | null {
    const id = this.store.current.value;
    const path = id ? this.conversations.value.find((c) => c.id === id)?.workspace_path : null;
    if (!id || !path) return null;
    const tail = `/workspaces/chats/${id}`.toLowerCase();
    return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase().endsWith(tail) ? path : null;
  }

  // Deletes the open chat's managed folder with everything in it; the chat then has no folder
  // (its next turn makes a new, empty one). Gives the error to show, or null.
  async clearManagedFolder(): Promise<string | null> {
    const id = this.store.current.value;
    const path = this.managedFolder();
    if (!id || !path) return null;
    try {
      await this.store.deps.transport.invoke("delete_managed_chat_workspace", {
        conversationId: id,
        workspacePath: path,
      });
      await setConversationFields(await this.db(), id, { workspacePath: null });
      await this.refreshConversations();
    } catch (err) {
      return errorText(err);
    }
    this.workspace.value = null;
    return null;
  }

  // The user's last chosen folder, read at start-up; shown for the next new chat.
  restoreLastFolder(path: string | null): void {
    this.userFolder = typeof path === "string" && path.trim() ? path : null;
    if (!this.store.current.value) this.workspace.value = this.newChatFolder();
  }

  // A new chat starts in the user's folder, not in the folder of the chat opened before it, and
  // never in an agent's managed folder.
  private newChatFolder(): string | null {
    const f = this.userFolder;
    if (!f) return null;
    const managed = this.conversations.value.filter((c) => c.bot_id && isManagedWorkspace(c.workspace_path, c.bot_id));
    return new Set([...this.agentFolders(), ...managed.map((c) => c.workspace_path)]).has(f) ? null : f;
  }

  newChat(): void {
    this.store.current.value = null;
    this.workspace.value = this.newChatFolder();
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
    return this.pipeline.sendReviewedScout(review, prompt, keptPaths);
  }

  // Every typed text and every queued prompt goes through the send pipeline.
  send(text: string, options: SendOptions = {}): Promise<boolean | undefined> {
    if (!text.trim() && !options.attachments?.length) return Promise.resolve(false);
    this.error.value = null;
    return this.pipeline.handleSend(text, options);
  }
}
