// The state of the conversation view beside the assistant store: the conversation list, the
// providers with their model lists, and the chosen provider and model.
import { signal } from "@preact/signals";
import type { SqlRunner } from "../../../db/session";
import { ModelListController } from "../../../models/model-list";
import type { ModelProviderClient, ProviderConfig } from "../../../models/types";
import type { Env } from "../../../platform/env";
import { errorText } from "../../../platform/transport";
import { createConversation, deleteConversation, getConversation, listConversations, setConversationFields, type ConversationRow } from "../../../turns/conversation-db";
import { newId } from "../../../turns/ids";
import { loadProviderConfigs, type ProviderWithModels } from "../../../turns/providers";
import type { AssistantStore } from "../../../turns/store";

export class ChatController {
  readonly conversations = signal<ConversationRow[]>([]);
  readonly providers = signal<ProviderWithModels[]>([]);
  readonly choice = signal<{ providerId: string; model: string } | null>(null);
  readonly error = signal<string | null>(null);
  readonly modelLists = new Map<string, ModelListController>();

  constructor(
    readonly store: AssistantStore,
    private readonly db: () => Promise<SqlRunner>,
    private readonly env: Env,
    private readonly clientFor: (config: ProviderConfig) => ModelProviderClient,
  ) {
    store.onTitle = () => void this.refreshConversations();
    store.queuedPromptOptions = (id) => {
      const conv = this.conversations.value.find((c) => c.id === id);
      const provider = this.providers.value.find((p) => p.id === (conv?.provider_id ?? this.choice.value?.providerId));
      const model = conv?.model ?? this.choice.value?.model;
      return provider && model ? { provider, model, workspacePath: conv?.workspace_path ?? null } : null;
    };
  }

  // The application database, for parts of the view that read or write conversations themselves.
  database(): Promise<SqlRunner> {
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
      if (cur && !list.some((p) => p.id === cur.providerId)) this.choice.value = null;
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
    if (id) void this.db().then((db) => setConversationFields(db, id, { providerId, model })).catch(() => {});
  }

  async open(id: string): Promise<void> {
    const db = await this.db();
    const conv = await getConversation(db, id);
    if (conv?.provider_id && conv.model) this.choice.value = { providerId: conv.provider_id, model: conv.model };
    await this.store.loadMessages(id);
  }

  newChat(): void {
    this.store.current.value = null;
  }

  async remove(id: string): Promise<void> {
    await deleteConversation(await this.db(), id);
    if (this.store.current.value === id) this.store.current.value = null;
    await this.refreshConversations();
  }

  // Sends (or queues while a turn runs); a new chat is created on its first message.
  async send(text: string): Promise<"sent" | "queued" | null> {
    const content = text.trim();
    if (!content) return null;
    const choice = this.choice.value;
    const provider = choice ? this.providers.value.find((p) => p.id === choice.providerId) ?? null : null;
    let id = this.store.current.value;
    if (!id) {
      if (!provider || !choice) {
        this.error.value = "Choose a provider before sending a message.";
        return null;
      }
      id = newId();
      await createConversation(await this.db(), id, { providerId: provider.id, model: choice.model });
      this.store.activateEmptyConversation(id);
      await this.refreshConversations();
    }
    this.error.value = null;
    const outcome = await this.store.submit({
      content,
      conversationId: id,
      model: choice?.model ?? "",
      provider,
      onTurnComplete: () => void this.refreshConversations(),
    });
    return outcome;
  }
}
