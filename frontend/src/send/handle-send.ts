// The one way a typed text leaves the composer (and a queued prompt leaves the queue): it is queued
// behind a busy turn, handed to an agent, answered as a command, expanded as a shortcut or skill,
// or sent as a message with its provider, model, conversation, protection and knowledge sources.
//
// Sending (`send/`, `commands/`): `SendPipeline.handleSend` is the one path from the composer and
// the queue drain into `AssistantStore.sendPrompt` (queue behind a busy turn, agent prompt,
// built-in, Data Sync and extension commands, shortcut before skill, `$ARGUMENTS`, model routers,
// knowledge sources with the 5,000/600 cuts, pre-send hooks, scout and data protection run inside
// the turn through `prepareUserMessage`). `commands/` holds the local chat's slash commands on the
// shared table of `agents/quick-actions.ts` and the Data Sync commands;
// `ui/views/chat/composer.tsx` the slash palette, command reply panel and knowledge-source chooser.
// A stage may end the turn with a `cancelledReply` (shown as the answer, nothing stored). With the
// prompt check on, the user message carries `dataProtection.state` "checking" from the moment it
// shows until the check ends ("protected", "unchanged"; "failed" with the not-sent text). The scout
// turns its switch off once used; with "Review before sending" it ends the turn with the review
// reply and hands its `ScoutArtifact` to the review drawer, whose send (`sendReviewedScout`)
// rebuilds the brief, metadata and summary from the kept files (`scoutPrepared`) and takes the
// unsent prompt and review reply off the chat (`AssistantStore.dropShownMessages`). The scout's
// model preflight is `runContextScoutInvestigation` in `turns/session-turn.ts` (one step loop
// offered only `glob`, `grep`, `read_file`, `search_tools`, the `context_scout` model assignment
// else the chat's model); the chat controller hands it to the pipeline as `scoutPreflight`, with
// the languages of the `context_scout_languages` preference. Scheduled runs call the turn engine
// with `nameConversation: false`, so a run's chat keeps its "Task: <label>" title. The chat's
// folder is typed into `ui/views/chat/workspace-picker.tsx` (checked with `workspace_path_status`;
// no native dialog): it is written to the open conversation and to `last_workspace`; a new chat
// starts in that folder (read at start-up), never in an agent's managed folder nor in the folder of
// the chat open before it. The line names the folder (full path on hover).
import type { SqlRunner } from "../db/session";
import { getSetting, setSetting } from "../db/session";
import {
  NOT_SET_UP, preparePromptWithDataProtection, PROMPT_PREVIEW_MIN_MS, sendFailureText, SETTING_PERSIST_ORIGINALS, SETTING_PROMPT_FILTER, SETTING_TOOL_OUTPUT_FILTER,
} from "../data-protection";
import type { Env } from "../platform/env";
import { errorText, type Transport } from "../platform/transport";
import { buildChatContextProviderPrompt } from "../prompt/system-prompt";
import { prepareContextScoutSend, scoutPrepared, type PreflightRunner, type ScoutArtifact, type ScoutSettings } from "../scout";
import { conversationSwitches, createConversation, DEFAULT_TITLE, getConversation, recordShortcutUse, setConversationFields, type ConversationRow } from "../turns/conversation-db";
import { IMAGE_REFUSAL, modelImageCapability } from "../turns/image-capability";
import { newId } from "../turns/ids";
import type { ProviderWithModels } from "../turns/providers";
import type { QueueItem } from "../turns/queue";
import type { AssistantStore, PreparedUserMessage, SendPromptOptions } from "../turns/store";
import type { SessionTurnResult } from "../turns/session-turn";
import {
  hookReply, listProviderScopes, perProviderLimit, runKnowledgeProviders, runPreSendHooks, runRouter, sortedRouterEntries, usableScope,
  VIRTUAL_PROVIDER_ID, type Clock, type ExtensionPlatform, type KnowledgeProvider, type KnowledgeScope, type LifecycleRequest, type RoutingDecision,
} from "./extensions";
import { expandInput, parseSlashCommand, skillFromFile, type Shortcut, type Skill, type SlashCommand } from "./slash";

export const SEND_TEXTS = {
  agentGone: "This agent is no longer available. Start a new chat to continue.",
  openChat: "Open a chat before queueing a prompt.",
  agentStopped: "Start this agent from Agents before chatting with it.",
  agentNotReady: "This agent is not ready to take a new prompt yet.",
  chooseModel: "Choose a provider and model before sending a message.",
  routerGone: "That model choice is no longer available. Pick a model to continue.",
  queuedGone: "This queued chat no longer exists.",
  chooseSource: "Choose a knowledge source before sending.",
};

export const SCOUT_REVIEW_TITLE = "Review context before sending";
export const SCOUT_REVIEW_TEXT = "Review the selected context, then send when ready.";

// A scout run waiting for the user's review: where it was going and what it found.
// `shownMessageIds`: the prompt and the review reply the chat shows until the reviewed send.
export interface ScoutReview { conversationId: string; providerId: string; model: string; artifact: ScoutArtifact; shownMessageIds?: string[] }

export const NEW_CHAT_KEY = "__new_chat__";
export const GRANTS_SETTING = "extensions.knowledge-scope-grants.v1";
export const DATA_SYNC_COMMANDS = ["connect-cloud", "sync-status", "sync-now", "sync-devices", "sync-review", "logout"];

export interface Attachment { kind: string; name?: string; path?: string; [key: string]: unknown }

export interface SendOptions {
  targetConversationId?: string | null;
  attachments?: Attachment[];
  onAccepted?: (info: { conversationId: string }) => void;
  activate?: boolean;
}

export interface ScopeGrant {
  id: string; providerKey: string; extensionId: string; contributionId: string; scopeId: string; scopeLabel: string;
  owner: { type: "message" | "chat" | "agent"; id: string }; grant: "once" | "chat" | "agent"; sensitivity: string;
  createdAt: string; updatedAt: string; lastUsedAt?: string;
}

export interface ChooserRequest {
  providers: Array<{ providerId: string; providerLabel: string; scopes: KnowledgeScope[]; defaultSelections: Array<{ id: string; label: string }> }>;
  allowOnce: boolean;
  allowChat: boolean;
  defaultGrant: "once" | "chat";
}
export interface ChooserResult { grant: "once" | "chat"; selectedScopesByProviderId: Record<string, Array<{ id: string; label: string }>> }

export interface ActiveKnowledgeSource {
  id: string; providerId: string; providerLabel: string; extensionId: string; contributionId: string; sourceId: string; label: string;
  kind: "knowledge"; description?: string; status: "ready" | "updating" | "unavailable"; metadata: Record<string, unknown>;
}

export interface ComposerState { providerId: string | null; model: string; workspacePath: string | null }

// What the turn is started with beyond the store's own options.
export interface PipelineSendOptions extends SendPromptOptions {
  attachments?: Attachment[];
  activeKnowledgeSources?: ActiveKnowledgeSource[];
  skills?: Skill[];
  availableProviders?: ProviderWithModels[];
  source?: "chat" | "queue";
}

export interface SendPipelineDeps {
  transport: Transport;
  env: Env;
  db: () => Promise<SqlRunner>;
  store: AssistantStore;
  composer: () => ComposerState;
  providers: () => ProviderWithModels[];
  conversations: () => ConversationRow[];
  reloadConversations: () => Promise<void>;
  // Errors show in the chat of the conversation (the window's own line without one).
  setError: (conversationId: string | null, message: string | null) => void;
  setCommandReply?: (reply: { command: string; title: string; content: string; isStreaming: boolean; error: string | null }) => void;
  clearCommandReply?: () => void;
  setComposerText?: (text: string) => void;
  setKnowledgeBusy?: (busy: boolean) => void;
  requestKnowledgeScopeGrant?: (request: ChooserRequest) => Promise<ChooserResult | null>;
  extensions?: ExtensionPlatform;
  includedSkills?: () => Skill[];
  // The local command handlers: true when they took the text.
  builtinCommand?: (input: { content: string; command: SlashCommand; onAccepted?: () => void }) => Promise<boolean> | boolean;
  syncCommand?: (command: SlashCommand) => Promise<boolean> | boolean;
  cloudConfigured?: () => boolean;
  // "/goal" while the conversation is busy.
  busyGoal?: (input: { conversationId: string; args: string; onAccepted?: () => void }) => Promise<unknown> | unknown;
  // Agents: their state after the registry restored them (null when the agent is gone).
  agent?: (botId: string) => { status: string } | null;
  submitBotPrompt?: (input: { botId: string; prompt: string; conversationId: string; origin: "local"; attachments?: Attachment[]; onAccepted?: () => void }) => Promise<boolean>;
  // Turns: default the store's.
  sendPrompt?: (opts: PipelineSendOptions) => Promise<SessionTurnResult | null>;
  onTurnComplete?: (info: { conversationId: string; provider: ProviderWithModels; model: string; result: SessionTurnResult }) => void;
  // The composer's context-scout switch (null or disabled: no scout), an optional preflight model
  // run, and where its summary line goes.
  scout?: () => ({ enabled: boolean; confirmBeforeSend?: boolean } & ScoutSettings) | null;
  scoutPreflight?: (input: { provider: ProviderWithModels; model: string; workspacePath: string }) => PreflightRunner | null;
  onScoutSummary?: (conversationId: string, summary: string) => void;
  // The scout runs once: this turns the composer's switch off after it ran.
  onScoutUsed?: () => void;
  // A scout run to review before sending (the switch "review before sending" is on).
  onScoutReview?: (review: ScoutReview) => void;
  // The chat folder chosen in the sidebar (new chats go into it).
  selectedFolderId?: () => string | null;
  clock?: Clock;
}

const isPristine = (c: ConversationRow | null | undefined, messageCount: number) => !!c && !c.bot_id && c.title === DEFAULT_TITLE && messageCount === 0;

export class SendPipeline {
  // Knowledge providers the user switched on, per conversation (or NEW_CHAT_KEY).
  readonly enabledKnowledge = new Map<string, Set<string>>();
  private routingCache = new Map<string, RoutingDecision>();

  constructor(private readonly deps: SendPipelineDeps) {
    deps.store.queuedSend = (conversationId, item, background) => this.sendQueued(conversationId, item, background);
  }

  toggleKnowledgeProvider(providerId: string, on: boolean): void {
    const key = this.deps.store.current.value ?? NEW_CHAT_KEY;
    const set = new Set(this.enabledKnowledge.get(key) ?? []);
    if (on) set.add(providerId);
    else set.delete(providerId);
    if (set.size) this.enabledKnowledge.set(key, set);
    else this.enabledKnowledge.delete(key);
  }

  // A queued prompt counts as sent once its turn took it (or the text was otherwise handled); a
  // failure (the conversation is gone) goes to the drain, which reports it.
  private sendQueued(conversationId: string, item: QueueItem, background: boolean): Promise<boolean> {
    return new Promise<boolean>((resolve, reject) => {
      const done = this.handleSend(item.content, { targetConversationId: conversationId, activate: !background, onAccepted: () => resolve(true) });
      done.then((r) => resolve(r !== false), reject);
    });
  }

  private async conversationRecord(id: string | null): Promise<ConversationRow | null> {
    if (!id) return null;
    const listed = this.deps.conversations().find((c) => c.id === id);
    if (listed) return listed;
    return getConversation(await this.deps.db(), id);
  }

  private messageCount(id: string): number {
    return this.deps.store.view(id).messages.length;
  }

  async handleSend(content: string, options: SendOptions = {}): Promise<boolean | undefined> {
    const { deps } = this;
    const store = deps.store;
    const openId = store.current.value;
    const targetId = options.targetConversationId ?? openId;
    const targeted = !!options.targetConversationId && options.targetConversationId !== openId;
    const target = await this.conversationRecord(targetId);
    const fail = (message: string, id: string | null = targetId) => {
      deps.setError(id, message);
      return false;
    };

    // 1. The agent behind the conversation must still exist.
    if (target?.bot_id && !isPristine(target, this.messageCount(target.id)) && deps.agent && !deps.agent(target.bot_id)) return fail(SEND_TEXTS.agentGone);

    const command = parseSlashCommand(content);
    const onAccepted = (id: string) => options.onAccepted?.({ conversationId: id });

    // 2.1 Busy: queue behind the running turn.
    const state = targetId ? store.view(targetId).assistantState : "idle";
    if (targetId && state !== "idle") {
      if (command?.name === "goal" && deps.busyGoal) {
        await deps.busyGoal({ conversationId: targetId, args: command.args, onAccepted: () => onAccepted(targetId) });
        return true;
      }
      try {
        const res = await store.queue.submit(targetId, content, "queue");
        store.drainer.mark(targetId);
        // The snapshot shows at once; the queue's update event refreshes it later.
        store.applyQueueSnapshot(res.snapshot);
        onAccepted(targetId);
        return true;
      } catch (err) {
        return fail(errorText(err));
      }
    }

    // 2.2 Agent conversations go to the agent.
    if (target?.bot_id) {
      deps.clearCommandReply?.();
      const agent = deps.agent?.(target.bot_id);
      if (agent?.status === "stopped") return fail(SEND_TEXTS.agentStopped);
      const refusal = this.imageRefusal(options.attachments, targeted, target);
      if (refusal) return fail(refusal);
      const c = deps.composer();
      if (!targeted && c.providerId && c.model.trim() && (c.providerId !== target.provider_id || c.model.trim() !== target.model)) {
        await setConversationFields(await deps.db(), target.id, { providerId: c.providerId, model: c.model.trim() });
        await deps.reloadConversations();
      }
      const accepted = deps.submitBotPrompt
        ? await deps.submitBotPrompt({ botId: target.bot_id, prompt: content, conversationId: target.id, origin: "local", attachments: options.attachments, onAccepted: () => onAccepted(target.id) })
        : false;
      if (!accepted) return fail(SEND_TEXTS.agentNotReady);
      void store.drainer.drain(target.id);
      return true;
    }

    // 2.3-2.5 Commands answered without a turn.
    if (command) {
      if (deps.builtinCommand && (await deps.builtinCommand({ content, command, onAccepted: targetId ? () => onAccepted(targetId) : undefined }))) return undefined;
      if (DATA_SYNC_COMMANDS.includes(command.name) && deps.cloudConfigured?.() && deps.syncCommand && (await deps.syncCommand(command))) return undefined;
      if (deps.extensions?.activateCommand && (await deps.extensions.activateCommand(command.name, command.args))) return undefined;
    }

    // 3. Images need a model that reads them (unless a router picks the model).
    const router = this.routerEntryFor(targeted, target);
    if (!router) {
      const refusal = this.imageRefusal(options.attachments, targeted, target);
      if (refusal) return fail(refusal);
    }

    // 4. Shortcut, skill or plain text.
    let skillList: Skill[] | null = null;
    const skills = async () => (skillList ??= await listSkills(deps.transport, deps.composer().workspacePath ?? target?.workspace_path ?? null, deps.includedSkills?.() ?? []).catch(() => []));
    const input = await expandInput(content, command, (name) => this.findShortcut(name), skills);

    // 5. Provider, model and conversation.
    let providerId: string;
    let model: string;
    let routedBy: PipelineSendOptions["routedBy"] = null;
    let conversationId: string;
    if (router !== null) {
      conversationId = await this.ensureConversationForDispatch({ providerId: VIRTUAL_PROVIDER_ID, model: router, targetConversationId: options.targetConversationId ?? null });
      const entry = sortedRouterEntries(deps.extensions ?? {}).find((e) => e.id === router);
      if (!entry) return fail(SEND_TEXTS.routerGone, conversationId);
      const key = `${conversationId}::${entry.id}`;
      const outcome = await runRouter(deps.extensions ?? {}, entry, {
        entryId: entry.id, availableProviderIds: deps.providers().map((p) => p.id), conversationId, text: content, isContinuation: targeted,
        cachedDecision: this.routingCache.get(key) ?? null,
      }, (id) => deps.providers().some((p) => p.id === id), undefined, deps.clock);
      if (!outcome.ok) return fail(outcome.message, conversationId);
      if (outcome.cacheable) this.routingCache.set(key, outcome.decision);
      ({ providerId, model } = outcome.decision);
      routedBy = { entryId: entry.id, entryLabel: entry.label, reason: outcome.decision.reason, usedFallback: outcome.decision.usedFallback };
    } else {
      const pm = this.providerAndModel(targeted, target);
      if (!pm.provider || !pm.model) return fail(SEND_TEXTS.chooseModel);
      providerId = pm.provider.id;
      model = pm.model;
      conversationId = await this.ensureConversationForDispatch({ providerId, model, targetConversationId: options.targetConversationId ?? null });
    }
    const provider = deps.providers().find((p) => p.id === providerId)!;
    const conv = (await getConversation(await deps.db(), conversationId)) ?? (await this.conversationRecord(conversationId));
    const workspacePath = conv?.workspace_path ?? deps.composer().workspacePath;
    const switches = await conversationSwitches(await deps.db(), conversationId);

    // 6. Data protection switches (global settings for a local chat).
    const db = await deps.db();
    const previewOn = (await getSetting<boolean>(db, SETTING_PROMPT_FILTER).catch(() => null)) === true;
    const toolOutputsOn = (await getSetting<boolean>(db, SETTING_TOOL_OUTPUT_FILTER).catch(() => null)) === true;
    // A switched-on protection fails closed: when the service is not ready the prompt check refuses
    // the send and tool outputs are withheld, rather than going out unchecked.
    const shouldPreview = previewOn;
    const shouldProtectToolOutputs = toolOutputsOn;

    // 7. Knowledge providers for this send.
    const all = deps.extensions?.knowledgeProviders?.() ?? [];
    let enabledIds = [...(this.enabledKnowledge.get(conversationId) ?? (!openId ? this.enabledKnowledge.get(NEW_CHAT_KEY) : undefined) ?? [])];
    if (!openId && this.enabledKnowledge.has(NEW_CHAT_KEY)) {
      if (!this.enabledKnowledge.get(conversationId)?.size) this.enabledKnowledge.set(conversationId, this.enabledKnowledge.get(NEW_CHAT_KEY)!);
      this.enabledKnowledge.delete(NEW_CHAT_KEY);
    }
    enabledIds = enabledIds.filter((id) => all.some((p) => p.id === id));
    const active = all.filter((p) => p.mode === "automatic" || enabledIds.includes(p.id));
    const knowledgeRuns = active.length > 0 && !targeted && !content.trim().startsWith("/");

    // 8. Required source selection.
    let selections: Record<string, Array<{ id: string; label: string }>> = {};
    let scopeGrant: "once" | "chat" | null = null;
    const activeSources: ActiveKnowledgeSource[] = [];
    if (knowledgeRuns) {
      const picked = await this.selectScopes(active, conversationId, content, workspacePath);
      if (picked === "cancel") return false;
      if (typeof picked === "string") return fail(picked, conversationId);
      ({ selections, scopeGrant } = picked);
      for (const [pid, chosen] of Object.entries(selections)) {
        const p = active.find((x) => x.id === pid);
        if (!p) continue;
        for (const s of chosen) {
          const offered = picked.offered[pid]?.find((o) => o.id === s.id);
          activeSources.push({
            id: `${pid}:${s.id}`, providerId: pid, providerLabel: p.label, extensionId: p.extensionId, contributionId: p.contributionId, sourceId: s.id,
            label: s.label || offered?.label || s.id, kind: "knowledge", description: offered?.description,
            status: offered?.status === "needs_update" ? "updating" : offered?.status === "unavailable" ? "unavailable" : "ready", metadata: offered?.metadata ?? {},
          });
        }
      }
    }

    // 9. The preparation plan, run inside the turn.
    const plan = { wasStoppedBeforeModel: false };
    const displayed = input.displayedUserContent;
    const initialModelInputContent = displayed !== null ? input.finalContent : undefined;
    const initialStoredUserContent = shouldPreview ? (displayed ?? input.finalContent) : (displayed ?? undefined);
    const hooks = deps.extensions?.preSendHooks?.() ?? [];
    const scout = deps.scout?.() ?? null;
    const scoutApplies = !!scout?.enabled && !!workspacePath && !targeted && !content.trim().startsWith("/");
    const hasPreparation = hooks.length > 0 || scoutApplies || knowledgeRuns || shouldPreview;
    const prepareUserMessage = hasPreparation
      ? async (signal: AbortSignal, placeholders?: { userMessageId: string; assistantMessageId: string }): Promise<PreparedUserMessage | null> => {
        let final = input.finalContent;
        let shown: string | null = displayed;
        const metadata: Record<string, unknown> = {};
        if (hooks.length) {
          const result = await runPreSendHooks(deps.extensions!, { text: final, originalText: content, conversationId, workspacePath, providerId, model });
          if (!signal.aborted && result) {
            if (result.decision === "replace" && result.text) deps.setComposerText?.(result.text);
            const r = hookReply(result);
            deps.setCommandReply?.({ command: "pre-send", title: r.title, content: r.content, isStreaming: false, error: null });
            plan.wasStoppedBeforeModel = true;
            return null;
          }
        }
        if (scoutApplies && scout && workspacePath) {
          const got = await prepareContextScoutSend(
            { transport: deps.transport, preflight: deps.scoutPreflight?.({ provider, model, workspacePath }) ?? null },
            { task: final, workspacePath, settings: { intent: scout.intent, depth: scout.depth, languages: scout.languages }, signal },
          );
          deps.onScoutSummary?.(conversationId, got.summary);
          if (scout.confirmBeforeSend) {
            // The user reviews the picked files and the prompt first; the send goes on from there.
            deps.onScoutReview?.({ conversationId, providerId, model, artifact: got.artifact,
              ...(placeholders ? { shownMessageIds: [placeholders.userMessageId, placeholders.assistantMessageId] } : {}) });
            plan.wasStoppedBeforeModel = true;
            return { content: final, persistedUserContent: shown ?? undefined, cancelledReply: { title: SCOUT_REVIEW_TITLE, content: SCOUT_REVIEW_TEXT } };
          }
          deps.onScoutUsed?.();
          final = got.modelInputContent;
          shown ??= content;
          metadata.contextScout = got.metadata;
        }
        if (knowledgeRuns) {
          deps.setKnowledgeBusy?.(true);
          try {
            const grants = await readGrants(db);
            const sel: Record<string, Array<{ id: string; label: string }>> = {};
            for (const g of grants) if (g.owner.type === "chat" && g.owner.id === conversationId && active.some((p) => p.id === g.providerKey)) (sel[g.providerKey] ??= []).push({ id: g.scopeId, label: g.scopeLabel });
            Object.assign(sel, selections);
            const toRun = enabledIds.filter((id) => {
              const p = all.find((x) => x.id === id)!;
              return !(p.scopeSelection && sel[id]?.length && p.hasAgentTools);
            });
            if (toRun.length) {
              const anySelected = Object.values(sel).some((v) => v.length);
              const results = await runKnowledgeProviders(deps.extensions!, toRun, {
                text: content, originalText: content, conversationId, workspacePath: workspacePath ?? null, providerId, model,
                maxCharacters: perProviderLimit(toRun.length),
                ...(anySelected ? { selectedScopesByProviderId: sel, scopeGrant: scopeGrant ?? "chat" } : {}),
              }, deps.clock);
              if (results.length) {
                final = buildChatContextProviderPrompt(results.map((r) => ({ title: r.title, content: r.content, instructions: r.instructions })), final, 10_000);
                shown ??= content;
                metadata.extensionChatContext = { providers: results.map((r) => ({ id: r.providerId, label: r.providerLabel, citations: r.citations })) };
              }
            }
          } catch (err) {
            deps.setError(conversationId, errorText(err));
            throw err;
          } finally {
            deps.setKnowledgeBusy?.(false);
          }
        }
        const userMetadata = Object.keys(metadata).length ? metadata : null;
        if (!shouldPreview) return { content: final, persistedUserContent: shown ?? undefined, modelInputContent: shown !== null ? final : undefined, userMetadata };
        return this.protectPrompt(final, shown, userMetadata, signal);
      }
      : undefined;

    // 10. The turn, with its lifecycle published to extensions.
    const send = deps.sendPrompt ?? ((o: PipelineSendOptions) => store.sendPrompt(o));
    let result: SessionTurnResult | null = null;
    let failed = false;
    const lifecycle = turnLifecycle(deps.extensions, targeted ? "queue" : "chat", {
      conversationId, workspacePath, providerId, model, userContentLength: content.length,
    });
    result = await send({
      content: input.finalContent,
      conversationId,
      model,
      provider,
      workspacePath,
      persistedUserContent: initialStoredUserContent,
      modelInputContent: initialModelInputContent,
      attachments: options.attachments,
      initialLoadedToolNames: input.initialLoadedToolNames,
      activeKnowledgeSources: activeSources,
      skills: skillList ?? undefined,
      routedBy,
      availableProviders: deps.providers(),
      dataProtectionToolOutputsEnabled: shouldProtectToolOutputs,
      allowComputerUse: switches.computerUse,
      searchLensEnabled: switches.searchLens,
      dataProtectionDisplayState: shouldPreview ? "checking" : undefined,
      activate: options.activate,
      source: targeted ? "queue" : "chat",
      prepareUserMessage,
      onAccepted: () => {
        lifecycle.accepted();
        onAccepted(conversationId);
      },
      onTurnFailed: (info) => {
        failed = true;
        lifecycle.failed(info);
      },
      onTurnComplete: (r) => {
        lifecycle.completed(r);
        deps.onTurnComplete?.({ conversationId, provider, model, result: r });
      },
    });
    if (plan.wasStoppedBeforeModel) return false;
    if (input.shortcutActivity) await this.recordShortcut(conversationId, input.shortcutActivity, failed || !result).catch(() => {});
    await deps.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }

  // The personal-data preview of a prompt about to be sent: the checked texts replace the prepared
  // ones and the protection details join the metadata; a failure sends nothing.
  private async protectPrompt(final: string, shown: string | null, userMetadata: Record<string, unknown> | null, signal: AbortSignal): Promise<PreparedUserMessage> {
    const { deps } = this;
    const db = await deps.db();
    const persistOriginals = (await getSetting<boolean>(db, SETTING_PERSIST_ORIGINALS).catch(() => null)) === true;
    let got: Awaited<ReturnType<typeof preparePromptWithDataProtection>>;
    try {
      got = await preparePromptWithDataProtection({ transport: deps.transport, db, env: deps.env }, {
        sourceText: final, persistedUserContent: shown ?? final, modelInputContent: final, persistOriginals,
        previewMinMs: PROMPT_PREVIEW_MIN_MS, signal,
      });
    } catch (err) {
      if (signal.aborted) throw err;
      throw new Error(errorText(err) === NOT_SET_UP ? `${NOT_SET_UP} Nothing was sent.` : sendFailureText(err));
    }
    return { ...got, userMetadata: { ...got.userMetadata, ...(userMetadata ?? {}) } };
  }

  // Sends a reviewed scout run: the brief is rebuilt from the prompt and the files the user kept,
  // and goes out as a normal turn (with the prompt check when it is on).
  async sendReviewedScout(review: ScoutReview, prompt: string, keptPaths: string[]): Promise<boolean> {
    const { deps } = this;
    const store = deps.store;
    const { conversationId, model } = review;
    const task = prompt.trim();
    const provider = deps.providers().find((p) => p.id === review.providerId);
    if (!provider) {
      deps.setError(conversationId, SEND_TEXTS.chooseModel);
      return false;
    }
    if (!task) return false;
    const kept = new Set(keptPaths);
    const prepared = scoutPrepared(review.artifact, task, review.artifact.hits.filter((h) => kept.has(h.relativePath)));
    deps.onScoutSummary?.(conversationId, prepared.summary);
    deps.onScoutUsed?.();
    const db = await deps.db();
    const previewOn = (await getSetting<boolean>(db, SETTING_PROMPT_FILTER).catch(() => null)) === true;
    const toolOutputsOn = (await getSetting<boolean>(db, SETTING_TOOL_OUTPUT_FILTER).catch(() => null)) === true;
    const conv = await getConversation(db, conversationId);
    const switches = await conversationSwitches(db, conversationId);
    const metadata = { contextScout: prepared.metadata };
    // The prompt shown when the review began was never stored: the reviewed one takes its place.
    store.dropShownMessages(conversationId, review.shownMessageIds ?? []);
    const send = deps.sendPrompt ?? ((o: PipelineSendOptions) => store.sendPrompt(o));
    await send({
      content: prepared.modelInputContent,
      conversationId,
      model,
      provider,
      workspacePath: conv?.workspace_path ?? review.artifact.workspacePath,
      persistedUserContent: task,
      modelInputContent: prepared.modelInputContent,
      userMetadata: previewOn ? null : metadata,
      availableProviders: deps.providers(),
      dataProtectionToolOutputsEnabled: toolOutputsOn,
      allowComputerUse: switches.computerUse,
      searchLensEnabled: switches.searchLens,
      dataProtectionDisplayState: previewOn ? "checking" : undefined,
      prepareUserMessage: previewOn ? (signal) => this.protectPrompt(prepared.modelInputContent, task, metadata, signal) : undefined,
      source: "chat",
      onTurnComplete: (r) => deps.onTurnComplete?.({ conversationId, provider, model, result: r }),
    });
    await deps.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }

  private routerEntryFor(targeted: boolean, target: ConversationRow | null): string | null {
    if (targeted && target?.provider_id) return target.provider_id === VIRTUAL_PROVIDER_ID && target.model ? target.model : null;
    const c = this.deps.composer();
    if (c.providerId && c.providerId !== VIRTUAL_PROVIDER_ID) return null;
    const model = c.model.trim();
    if (!model) return null;
    return sortedRouterEntries(this.deps.extensions ?? {}).some((e) => e.id === model) ? model : null;
  }

  private providerAndModel(targeted: boolean, target: ConversationRow | null): { provider: ProviderWithModels | null; model: string } {
    const c = this.deps.composer();
    const providerId = targeted && target?.provider_id ? target.provider_id : c.providerId;
    const model = targeted ? (target?.model?.trim() || c.model.trim()) : c.model.trim();
    return { provider: this.deps.providers().find((p) => p.id === providerId) ?? null, model };
  }

  private imageRefusal(attachments: Attachment[] | undefined, targeted: boolean, target: ConversationRow | null): string | null {
    if (!attachments?.some((a) => a.kind === "image")) return null;
    const { provider, model } = this.providerAndModel(targeted, target);
    return modelImageCapability(model, provider) === "unsupported" ? IMAGE_REFUSAL : null;
  }

  private async findShortcut(name: string): Promise<Shortcut | null> {
    const db = await this.deps.db();
    const rows = await db.select<Shortcut & Record<string, unknown>>(
      "SELECT id, name, prompt_template, input_hint, icon_key, description, scope_type, bot_id FROM shortcuts WHERE scope_type = 'global' ORDER BY created_at, id",
    );
    return rows.find((r) => r.name.trim().toLowerCase() === name) ?? null;
  }

  async ensureConversationForDispatch(input: { providerId: string; model: string; targetConversationId: string | null; workspacePath?: string | null; reuseActiveConversation?: boolean }): Promise<string> {
    const { deps } = this;
    const db = await deps.db();
    const composerWs = deps.composer().workspacePath;
    const folderId = deps.selectedFolderId?.() ?? null;
    const reuse = input.reuseActiveConversation !== false;
    let id = input.targetConversationId ?? (reuse ? deps.store.current.value : null);
    const existing = id ? await getConversation(db, id) : null;
    if (id && !existing) {
      if (input.targetConversationId) throw new Error(SEND_TEXTS.queuedGone);
      id = null;
    }
    if (!id || !existing) {
      const created = newId();
      await createConversation(db, created, { providerId: input.providerId, model: input.model, workspacePath: input.workspacePath ?? composerWs });
      if (folderId) await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [created, folderId]);
      deps.store.activateEmptyConversation(created);
      await deps.reloadConversations().catch(() => {});
      return created;
    }
    const ws = input.workspacePath ?? (input.targetConversationId ? existing.workspace_path : composerWs) ?? existing.workspace_path;
    if (existing.provider_id !== input.providerId || existing.model !== input.model || (ws ?? null) !== existing.workspace_path) {
      await setConversationFields(db, id, { providerId: input.providerId, model: input.model, ...(ws ? { workspacePath: ws } : {}) });
    }
    // The selected folder is bound only to the open, untouched new chat.
    if (folderId && !input.targetConversationId && reuse && isPristine(existing, this.messageCount(id))) {
      const row = await db.select<{ folder_id: string | null; n: number }>(
        "SELECT c.folder_id, (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) AS n FROM conversations c WHERE c.id = $1", [id]);
      if (row[0] && row[0].folder_id !== folderId && Number(row[0].n) === 0) {
        await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [id, folderId]);
        await deps.reloadConversations().catch(() => {});
      }
    }
    return id;
  }


  // Stored chat grants, then (when a provider still needs one) the user's choice.
  private async selectScopes(active: KnowledgeProvider[], conversationId: string, text: string, workspacePath: string | null):
  Promise<"cancel" | string | { selections: Record<string, Array<{ id: string; label: string }>>; scopeGrant: "once" | "chat" | null; offered: Record<string, KnowledgeScope[]> }> {
    const { deps } = this;
    const needing = active.filter((p) => p.listScopes && p.scopeSelection?.required);
    if (!needing.length) return { selections: {}, scopeGrant: null, offered: {} };
    const db = await deps.db();
    const grants = await readGrants(db);
    const owner = { type: "chat" as const, id: conversationId };
    const granted: Record<string, Array<{ id: string; label: string }>> = {};
    for (const g of grants) if (g.owner.type === "chat" && g.owner.id === conversationId && needing.some((p) => p.id === g.providerKey)) (granted[g.providerKey] ??= []).push({ id: g.scopeId, label: g.scopeLabel });
    const listings = await Promise.all(needing.map((p) => listProviderScopes(deps.extensions!, [p.id], {
      text, originalText: text, conversationId, workspacePath: workspacePath ?? null, owner, reason: "chat.presend",
    }, deps.clock).catch(() => [])));
    const offered: Record<string, KnowledgeScope[]> = {};
    for (const list of listings) for (const l of list) offered[l.providerId] = l.scopes;
    const selections: Record<string, Array<{ id: string; label: string }>> = {};
    const choice: ChooserRequest["providers"] = [];
    for (const p of needing) {
      const scopes = offered[p.id] ?? [];
      const kept = (granted[p.id] ?? []).flatMap((g) => {
        const o = scopes.find((s) => s.id === g.id && usableScope(s));
        return o ? [{ id: o.id, label: o.label }] : [];
      });
      if (kept.length) selections[p.id] = kept;
      else if (scopes.some(usableScope)) choice.push({ providerId: p.id, providerLabel: p.label, scopes, defaultSelections: [] });
      else choice.push({ providerId: p.id, providerLabel: p.label, scopes: [], defaultSelections: [] });
    }
    const wanting = needing.filter((p) => !selections[p.id]);
    const anySelected = () => Object.values(selections).some((v) => v.length);
    if (!wanting.length) return { selections, scopeGrant: anySelected() ? "chat" : null, offered };
    const offeredChoice = choice.filter((c) => c.scopes.some(usableScope));
    if (!offeredChoice.length || !deps.requestKnowledgeScopeGrant) return SEND_TEXTS.chooseSource;
    const rules = wanting.map((p) => p.scopeSelection!);
    const allowOnce = rules.some((r) => r.allowOnce !== false);
    const allowChat = rules.some((r) => r.allowChat !== false);
    const named = rules.find((r) => r.defaultGrant)?.defaultGrant ?? "once";
    const defaultGrant: "once" | "chat" = named === "chat" && allowChat ? "chat" : allowOnce ? "once" : "chat";
    const picked = await deps.requestKnowledgeScopeGrant({ providers: offeredChoice, allowOnce, allowChat, defaultGrant });
    if (!picked) return "cancel";
    if (picked.grant === "chat") {
      const now = new Date(deps.env.now()).toISOString();
      const chosenIds = new Set(offeredChoice.map((c) => c.providerId));
      const keep = grants.filter((g) => !(g.owner.type === "chat" && g.owner.id === conversationId && chosenIds.has(g.providerKey)));
      for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId)) {
        const p = needing.find((x) => x.id === pid);
        if (!p) continue;
        for (const s of list) {
          const sc = offered[pid]?.find((o) => o.id === s.id);
          keep.push({
            id: [pid, "chat", conversationId, s.id].map(encodeURIComponent).join(":"), providerKey: pid, extensionId: p.extensionId, contributionId: p.contributionId,
            scopeId: s.id, scopeLabel: s.label, owner, grant: "chat", sensitivity: sc?.sensitivity ?? "normal", createdAt: now, updatedAt: now,
          });
        }
      }
      await setSetting(db, deps.env, GRANTS_SETTING, keep.filter(validGrant));
    }
    for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId)) selections[pid] = list.map((s) => ({ id: s.id.trim().slice(0, 120), label: s.label }));
    return { selections, scopeGrant: anySelected() ? picked.grant : null, offered };
  }

  private async recordShortcut(conversationId: string, activity: { shortcutName: string; args: string }, failed: boolean): Promise<void> {
    await recordShortcutUse(await this.deps.db(), conversationId, { ...activity, failed, id: newId(), at: new Date(this.deps.env.now()) });
  }

}

// Turn events for extensions: "message.sent" and "assistant.started" when the turn takes the prompt,
// then "assistant.completed", "assistant.failed" or "assistant.stopped"; each is published as an
// event and handed to the post-message hooks. Nothing happens without a publisher or hook runner.
export function turnLifecycle(platform: ExtensionPlatform | undefined, source: "chat" | "queue", base: Record<string, unknown>) {
  const active = !!platform && (!!platform.publishEvent || !!platform.runPostMessageHooks);
  const publish = (phase: LifecycleRequest["phase"], extra: Record<string, unknown> = {}) => {
    if (!active) return;
    const data: Record<string, unknown> = { source, phase };
    for (const [k, v] of Object.entries({ ...base, ...extra })) {
      if (v === undefined || v === null || v === "") continue;
      if (/Length$|durationMs/.test(k) && typeof v !== "number") continue;
      data[k] = v;
    }
    try {
      platform!.publishEvent?.({ type: phase, source: "veldra", data });
    } catch { /* an extension's failure never fails the turn */ }
    void Promise.resolve().then(() => platform!.runPostMessageHooks?.({ ...data, phase })).catch(() => {});
  };
  return {
    accepted() {
      publish("message.sent");
      publish("assistant.started");
    },
    completed(r: SessionTurnResult) {
      publish("assistant.completed", {
        userMessageId: r.userMessageId, assistantMessageId: r.assistantMessageId, assistantContentLength: r.assistantContent.length, durationMs: r.durationMs,
      });
    },
    failed(info: { error: string; aborted: boolean }) {
      publish(info.aborted ? "assistant.stopped" : "assistant.failed", { error: info.error });
    },
  };
}

function validGrant(g: unknown): g is ScopeGrant {
  const x = g as ScopeGrant;
  return !!x && typeof x === "object" && [x.id, x.providerKey, x.extensionId, x.contributionId, x.scopeId, x.scopeLabel, x.grant, x.createdAt, x.updatedAt].every((v) => typeof v === "string" && v)
    && !!x.owner && typeof x.owner.id === "string" && ["message", "chat", "agent"].includes(x.owner.type);
}

export async function readGrants(db: SqlRunner): Promise<ScopeGrant[]> {
  const v = await getSetting<unknown>(db, GRANTS_SETTING).catch(() => null);
  return Array.isArray(v) ? v.filter(validGrant).map((g) => ({ ...g, sensitivity: g.sensitivity || "normal" })) : [];
}

// The skills a chat can invoke: the included ones, then the personal and workspace libraries.
export async function listSkills(transport: Transport, workspacePath: string | null, included: Skill[] = []): Promise<Skill[]> {
  const rows = await transport.invoke("skills_list_installed", { workspacePath });
  const installed = (rows ?? []).filter((r) => r.enabled !== false).map((r) => skillFromFile(r.skillContent, r.dirPath, r.source === "project" ? "project" : "personal"));
  return [...included, ...installed];
}
