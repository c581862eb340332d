// The providers the chat offers with each one's model list, and the provider and model chosen
// for the composer (written to the open conversation).
import { effect, type Signal, signal } from "@preact/signals";
import type { ModelGroup } from "../../../commands";
import { ModelListController, type ModelProviderClient, type ProviderConfig } from "../../../models";
import { type Env, errorText } from "../../../platform";
import { VIRTUAL_PROVIDER_ID } from "../../../send";
import {
  type AssistantStore,
  type ConversationDb,
  loadProviderConfigs,
  type ProviderWithModels,
  readComposerModel,
  saveComposerModel,
  setConversationFields,
} from "../../../turns";

export interface ChatModelDeps {
  store: AssistantStore;
  db: () => Promise<ConversationDb>;
  env: Env;
  clientFor: (config: ProviderConfig) => ModelProviderClient;
  // Where a failed provider load is shown.
  error: Signal<string | null>;
}

export class ChatModels {
  readonly providers = signal<ProviderWithModels[]>([]);
  readonly choice = signal<{ providerId: string; model: string } | null>(null);
  readonly modelLists = new Map<string, ModelListController>();

  // Whether the composer's last choice was read back (once, with the first provider list read).
  private restored = false;

  constructor(private readonly deps: ChatModelDeps) {
    // The composer's choice outlives a restart: each one is kept as it is made.
    effect(() => {
      const c = this.choice.value;
      if (!c || !this.restored) return;
      void this.deps
        .db()
        .then((db) => saveComposerModel(db, this.deps.env, c))
        .catch(() => {});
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

  async refreshProviders(): Promise<void> {
    try {
      const list = await loadProviderConfigs(await this.deps.db());
      this.providers.value = list;
      for (const p of list) {
        let c = this.modelLists.get(p.id);
        if (!c) this.modelLists.set(p.id, (c = new ModelListController(this.deps.env, this.deps.clientFor)));
        void c.setProvider(p);
      }
      for (const id of [...this.modelLists.keys()]) if (!list.some((p) => p.id === id)) this.modelLists.delete(id);
      if (!this.restored) {
        // A new chat after a restart starts with the provider and model the composer had last,
        // unless a chat opened meanwhile chose for it; a provider since removed is not taken.
        const last = await readComposerModel(await this.deps.db()).catch(() => null);
        this.restored = true;
        if (
          !this.choice.value &&
          last &&
          (last.providerId === VIRTUAL_PROVIDER_ID || list.some((p) => p.id === last.providerId))
        )
          this.choice.value = last;
      }
      // An open chat keeps a removed provider's model (the picker shows it as unavailable) until
      // another is chosen; a new chat drops it.
      if (!this.deps.store.current.value) this.forNewChat();
    } catch (err) {
      this.deps.error.value = errorText(err);
    }
  }

  // A new chat starts on the composer's choice, unless that is a model of a removed provider: it
  // then starts with none, as a new chat with nothing remembered does. Judged once the provider
  // list has been read.
  forNewChat(): void {
    const cur = this.choice.value;
    if (
      cur &&
      this.restored &&
      cur.providerId !== VIRTUAL_PROVIDER_ID &&
      !this.providers.value.some((p) => p.id === cur.providerId)
    )
      this.choice.value = null;
  }

  refreshModels(providerId: string): void {
    void this.modelLists.get(providerId)?.refetch();
  }

  choose(providerId: string, model: string): void {
    this.choice.value = { providerId, model };
    const id = this.deps.store.current.value;
    if (id)
      void this.deps
        .db()
        .then((db) => setConversationFields(db, id, { providerId, model }))
        .catch(() => {});
  }
}
