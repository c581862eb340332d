// How the chat view hands its state to the local commands and the send pipeline: each reads the
// controller's signals when it runs, so late-bound services (cloud, extensions) are seen once set.
import type { Signal } from "@preact/signals";
import type { ModelProviderClient, ProviderConfig } from "../../../models";
import type { Env, Transport } from "../../../platform";
import {
  type AssistantStore,
  type ConversationDb,
  type ConversationRow,
  contextScoutPreflight,
  type ProviderWithModels,
} from "../../../turns";
import { submitBotPrompt } from "../../../agents";
import { LocalCommands, type SyncAccount } from "../../../commands";
import {
  type ChooserRequest,
  type ChooserResult,
  type ExtensionPlatform,
  type ScoutReview,
  SendPipeline,
  type Skill,
} from "../../../send";
import type { ScoutSwitchValue } from "../agent-tools/scout";
import type { ChatModels } from "./model-choice";

// What the wiring reads and sets on the chat view's controller.
export interface WiredChat {
  readonly store: AssistantStore;
  readonly providers: Signal<ProviderWithModels[]>;
  readonly conversations: Signal<ConversationRow[]>;
  readonly error: Signal<string | null>;
  readonly chooser: Signal<{ request: ChooserRequest; answer: (r: ChooserResult | null) => void } | null>;
  readonly knowledgeBusy: Signal<boolean>;
  readonly composerText: Signal<{ text: string } | null>;
  readonly skills: Signal<Skill[]>;
  readonly scout: Signal<ScoutSwitchValue>;
  readonly scoutSummaries: Signal<Record<string, string>>;
  readonly scoutLanguages: Signal<string[]>;
  readonly scoutReview: Signal<ScoutReview | null>;
  readonly commands: LocalCommands;
  readonly cloud: (() => SyncAccount | null) | null;
  readonly extensions: ExtensionPlatform | undefined;
  readonly includedSkills: () => Skill[];
  readonly agents: ChatAgents;
  readonly models: Pick<ChatModels, "modelCatalog" | "choose" | "forNewChat">;
}

// The agents as the chat sees them: one after the registry restored it (null when gone), and the
// managed folders agents work in (theirs, never the one a new desktop chat starts in).
export interface ChatAgents {
  lookup: (botId: string) => { status: string } | null;
  folders: () => (string | null | undefined)[];
}

export interface ChatWiring {
  transport: Transport;
  env: Env;
  db: () => Promise<ConversationDb>;
  clientFor: (config: ProviderConfig) => ModelProviderClient;
  // The composer's provider, model and folder.
  composer: () => { providerId: string | null; model: string; workspacePath: string | null };
  reloadConversations: () => Promise<void>;
}

export function chatLocalCommands(chat: WiredChat, w: ChatWiring): LocalCommands {
  return new LocalCommands({
    transport: w.transport,
    env: w.env,
    db: w.db,
    store: chat.store,
    composer: w.composer,
    providers: () => chat.providers.value,
    modelCatalog: () => chat.models.modelCatalog(),
    conversations: () => chat.conversations.value,
    reloadConversations: w.reloadConversations,
    chooseModel: (providerId, model) => chat.models.choose(providerId, model),
    forNewChat: () => chat.models.forNewChat(),
    includedSkills: () => chat.includedSkills(),
    onSkills: (s) => (chat.skills.value = s),
    cloudConfigured: () => !!chat.cloud?.()?.state.configured,
    cloud: () => chat.cloud?.() ?? null,
    scout: () => chat.scout.value,
  });
}

export function chatSendPipeline(chat: WiredChat, w: ChatWiring): SendPipeline {
  return new SendPipeline({
    services: {
      transport: w.transport,
      env: w.env,
      db: w.db,
      store: chat.store,
      get extensions() {
        return chat.extensions;
      },
      clock: w.env,
      goals: { transport: w.transport, env: w.env, db: w.db, createProvider: w.clientFor },
    },
    chat: {
      composer: w.composer,
      providers: () => chat.providers.value,
      conversations: () => chat.conversations.value,
      reloadConversations: w.reloadConversations,
      includedSkills: () => chat.includedSkills(),
      cloudConfigured: () => !!chat.cloud?.()?.state.configured,
    },
    display: {
      setError: (id, message) => {
        if (id) chat.store.setError(id, message);
        else chat.error.value = message;
      },
      setCommandReply: (r) => chat.commands.board.set(r),
      clearCommandReply: () => chat.commands.board.clear(),
      setComposerText: (text) => (chat.composerText.value = { text }),
      setKnowledgeBusy: (b) => (chat.knowledgeBusy.value = b),
      requestKnowledgeScopeGrant: (request) =>
        new Promise((resolve) => {
          chat.chooser.value = {
            request,
            answer: (r) => {
              chat.chooser.value = null;
              resolve(r);
            },
          };
        }),
    },
    handlers: {
      builtinCommand: (input) => chat.commands.handleBuiltin(input),
      syncCommand: (c) => chat.commands.handleSync(c),
      agent: (id) => chat.agents.lookup(id),
      submitBotPrompt: (input) => submitBotPrompt({ ...input, attachments: input.attachments }),
      busyGoal: ({ conversationId, args, onAccepted }) => chat.commands.goal(args, true, onAccepted, conversationId),
    },
    scouting: {
      scout: () => ({ ...chat.scout.value, languages: [...chat.scoutLanguages.value] }),
      // The preflight runs on the chat's provider and model (or the model assigned to the scout).
      scoutPreflight: ({ provider, model, workspacePath }) =>
        contextScoutPreflight(chat.store.deps, {
          providerConfig: provider,
          model,
          workspacePath,
          conversationId: chat.store.current.value,
        }),
      onScoutSummary: (id, summary) => (chat.scoutSummaries.value = { ...chat.scoutSummaries.value, [id]: summary }),
      onScoutUsed: () => (chat.scout.value = { ...chat.scout.value, enabled: false }),
      onScoutReview: (review) => (chat.scoutReview.value = review),
    },
  });
}
