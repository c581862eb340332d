// What every local command reads: the commands' dependencies, the chat the command runs in, the
// reply board keyed by conversation, and the model a side task is assigned to.
import { computed, signal } from "@preact/signals";
import { getSetting, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import type { Skill } from "../send";
import type { AssistantStore, ConversationRow, ProviderWithModels } from "../turns";
import type { CommandReply, ModelGroup } from "./reply";
import type { SyncAccount } from "./sync";

// The reply slot of a window with no conversation open.
export const WINDOW_KEY = "__window__";

export interface LocalCommandDeps {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlRunner>;
  store: AssistantStore;
  composer: () => { providerId: string | null; model: string; workspacePath: string | null };
  providers: () => ProviderWithModels[];
  // The known models per provider (custom models merged with the listed ones).
  modelCatalog: () => ModelGroup[];
  conversations: () => ConversationRow[];
  reloadConversations: () => Promise<void>;
  // Applies a model choice to the composer (and the open conversation).
  chooseModel: (providerId: string, model: string) => void;
  // Drops the composer's choice when it is a model of a removed provider, as a new chat does.
  forNewChat?: () => void;
  clearComposerWorkspace?: () => void;
  includedSkills?: () => Skill[];
  onSkills?: (skills: Skill[]) => void;
  cloudConfigured?: () => boolean;
  cloud?: () => SyncAccount | null;
  compact?: (input: {
    conversationId: string;
    providerId: string;
    model: string;
    workspacePath: string | null;
    signal: AbortSignal;
  }) => Promise<{ outcome: "saved" | "skipped" | "unchanged"; compaction?: unknown }>;
  refinementActive?: () => boolean;
  // The composer's context-scout switch.
  scout?: () => { enabled: boolean; intent: string; depth: string };
}

// Shows a reply of the command being run.
export type Show = (title: string, content: string, extra?: Partial<CommandReply>) => void;

// One reply per conversation (or the window's own), so a reply stays with the chat that asked.
export class CommandReplies {
  readonly replies = signal<Record<string, CommandReply>>({});
  readonly reply = computed(() => this.replies.value[this.key()] ?? null);

  constructor(private readonly store: AssistantStore) {}

  key() {
    return this.store.current.value ?? WINDOW_KEY;
  }

  set(r: CommandReply, key = this.key()) {
    this.replies.value = { ...this.replies.value, [key]: r };
  }

  clear(key = this.key()) {
    if (!(key in this.replies.value)) return;
    const next = { ...this.replies.value };
    delete next[key];
    this.replies.value = next;
  }
}

export interface CommandContext {
  id: string | null;
  conv: ConversationRow | null;
  model: string;
  provider: ProviderWithModels | null;
  workspacePath: string | null;
}

// The open chat with the composer's choices over the conversation's own.
export function commandContext(deps: LocalCommandDeps): CommandContext {
  const id = deps.store.current.value;
  const conv = id ? (deps.conversations().find((c) => c.id === id) ?? null) : null;
  const c = deps.composer();
  const model = c.model.trim() || conv?.model || "";
  const provider = deps.providers().find((p) => p.id === (c.providerId ?? conv?.provider_id)) ?? null;
  return { id, conv, model, provider, workspacePath: c.workspacePath ?? conv?.workspace_path ?? null };
}

export interface Assignment {
  id: string;
  provider: ProviderWithModels;
  model: string;
  source: "assigned" | "fallback" | "default";
  reason?: string;
}

// The model a task is assigned to (setting "model_assignments"), else the chat's own.
export async function modelAssignment(
  deps: LocalCommandDeps,
  id: "context_summary" | "side_reply",
  provider: ProviderWithModels,
  model: string,
): Promise<Assignment> {
  const all = await deps
    .db()
    .then((db) =>
      getSetting<Record<string, { providerId?: string; model?: string } | undefined>>(db, "model_assignments"),
    )
    .catch(() => null);
  const a = all?.[id];
  const assignedProvider = a?.providerId ? deps.providers().find((p) => p.id === a.providerId) : undefined;
  if (assignedProvider && a?.model?.trim())
    return { id, provider: assignedProvider, model: a.model.trim(), source: "assigned" };
  return {
    id,
    provider,
    model,
    source: a ? "fallback" : "default",
    ...(a ? { reason: "Assigned provider is unavailable" } : {}),
  };
}

export const assignmentRecord = (a: Assignment) => ({
  id: a.id,
  providerId: a.provider.id,
  providerName: a.provider.name,
  model: a.model,
  source: a.source,
  ...(a.reason ? { reason: a.reason } : {}),
});
