// The one way a typed text leaves the composer (and a queued prompt leaves the queue): it is queued
// behind a busy turn, handed to an agent, answered as a command, expanded as a shortcut or skill,
// or sent as a message with its provider, model, conversation, protection and knowledge sources.
//
// Sending (`send/`, `commands/`): `SendPipeline.handleSend` is the one path from the composer and
// the queue drain into `AssistantStore.sendPrompt` (queue behind a busy turn, agent prompt,
// built-in, Data Sync and extension commands, shortcut before skill, `$ARGUMENTS`, model routers,
// knowledge sources with the 5,000/600 cuts, pre-send hooks, scout and data protection run inside
// the turn through `prepareUserMessage`). The turn's switches (computer use, search lens,
// tool-output protection, prompt check) are read once by the send (`readTurnSwitches`,
// `turns/switches.ts`) and passed down; the store completes only what a caller left out. The
// orchestrators are stage methods: `handleSend` (target, interceptions, image check, expansion,
// dispatch target, knowledge, preparation plan, turn), `sendPrompt` (start, prepare, session turn,
// succeeded/failed, end), `ConversationTurn` in `turns/session-turn.ts`, `StepLoop` in
// `turns/step-loop.ts`, and `BotProcessor.runPrompt` (open, approval reply, built-in command,
// texts, model, agent turn). `commands/` holds the local chat's slash commands on the shared table
// of `agents/quick-actions.ts` and the Data Sync commands; `ui/views/chat/composer.tsx` the slash
// palette, command reply panel and knowledge-source chooser. A stage may end the turn with a
// `cancelledReply` (shown as the answer, nothing stored). With the prompt check on, the user
// message carries `dataProtection.state` "checking" from the moment it shows until the check ends
// ("protected", "unchanged"; "failed" with the not-sent text). The scout turns its switch off once
// used; with "Review before sending" it ends the turn with the review reply and hands its
// `ScoutArtifact` to the review drawer, whose send (`sendReviewedScout`) rebuilds the brief,
// metadata and summary from the kept files (`scoutPrepared`) and takes the unsent prompt and review
// reply off the chat (`AssistantStore.dropShownMessages`). The scout's model preflight is
// `runContextScoutInvestigation` in `turns/session-turn.ts` (one step loop offered only `glob`,
// `grep`, `read_file`, `search_tools`, the `context_scout` model assignment else the chat's model);
// the chat controller hands it to the pipeline as `scoutPreflight`, with the languages of the
// `context_scout_languages` preference. Scheduled runs call the turn engine with `nameConversation:
// false`, so a run's chat keeps its "Task: <label>" title. The chat's folder is typed into
// `ui/views/chat/workspace-picker.tsx` (checked with `workspace_path_status`; no native dialog): it
// is written to the open conversation and to `last_workspace`; a new chat starts in that folder
// (read at start-up), never in an agent's managed folder nor in the folder of the chat open before
// it. The line names the folder (full path on hover).
import { type SqlRunner, getSetting, setSetting } from "../db";
import {
  NOT_SET_UP,
  preparePromptWithDataProtection,
  PROMPT_PREVIEW_MIN_MS,
  sendFailureText,
  SETTING_PERSIST_ORIGINALS,
} from "../data-protection";
import { type Env, errorText, type Transport } from "../platform";
import { buildChatContextProviderPrompt } from "../prompt";
import {
  prepareContextScoutSend,
  scoutPrepared,
  type PreflightRunner,
  type ScoutArtifact,
  type ScoutSettings,
} from "../scout";
import {
  createConversation,
  DEFAULT_TITLE,
  getConversation,
  recordShortcutUse,
  setConversationFields,
  type ConversationRow,
  IMAGE_REFUSAL,
  modelImageCapability,
  newId,
  type ProviderWithModels,
  type QueueItem,
  type AssistantStore,
  type PreparedUserMessage,
  type SendPromptOptions,
  type SessionTurnResult,
  readTurnSwitches,
  type TurnSwitches,
} from "../turns";
import {
  hookReply,
  listProviderScopes,
  perProviderLimit,
  runKnowledgeProviders,
  runPreSendHooks,
  runRouter,
  sortedRouterEntries,
  usableScope,
  VIRTUAL_PROVIDER_ID,
  type Clock,
  type ExtensionPlatform,
  type KnowledgeProvider,
  type KnowledgeScope,
  type LifecycleRequest,
  type RoutingDecision,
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
export interface ScoutReview {
  conversationId: string;
  providerId: string;
  model: string;
  artifact: ScoutArtifact;
  shownMessageIds?: string[];
}

export const NEW_CHAT_KEY = "__new_chat__";
export const GRANTS_SETTING = "extensions.knowledge-scope-grants.v1";
export const DATA_SYNC_COMMANDS = ["connect-cloud", "sync-status", "sync-now", "sync-devices", "sync-review", "logout"];

export interface Attachment {
  kind: string;
  name?: string;
  path?: string;
  [key: string]: unknown;
}

export interface SendOptions {
  targetConversationId?: string | null;
  attachments?: Attachment[];
  onAccepted?: (info: { conversationId: string }) => void;
  activate?: boolean;
}

export interface ScopeGrant {
  id: string;
  providerKey: string;
  extensionId: string;
  contributionId: string;
  scopeId: string;
  scopeLabel: string;
  owner: { type: "message" | "chat" | "agent"; id: string };
  grant: "once" | "chat" | "agent";
  sensitivity: string;
  createdAt: string;
  updatedAt: string;
  lastUsedAt?: string;
}

export interface ChooserRequest {
  providers: Array<{
    providerId: string;
    providerLabel: string;
    scopes: KnowledgeScope[];
    defaultSelections: Array<{ id: string; label: string }>;
  }>;
  allowOnce: boolean;
  allowChat: boolean;
  defaultGrant: "once" | "chat";
}
export interface ChooserResult {
  grant: "once" | "chat";
  selectedScopesByProviderId: Record<string, Array<{ id: string; label: string }>>;
}

export interface ActiveKnowledgeSource {
  id: string;
  providerId: string;
  providerLabel: string;
  extensionId: string;
  contributionId: string;
  sourceId: string;
  label: string;
  kind: "knowledge";
  description?: string;
  status: "ready" | "updating" | "unavailable";
  metadata: Record<string, unknown>;
}

export interface ComposerState {
  providerId: string | null;
  model: string;
  workspacePath: string | null;
}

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
  setCommandReply?: (reply: {
    command: string;
    title: string;
    content: string;
    isStreaming: boolean;
    error: string | null;
  }) => void;
  clearCommandReply?: () => void;
  setComposerText?: (text: string) => void;
  setKnowledgeBusy?: (busy: boolean) => void;
  requestKnowledgeScopeGrant?: (request: ChooserRequest) => Promise<ChooserResult | null>;
  extensions?: ExtensionPlatform;
  includedSkills?: () => Skill[];
  // The local command handlers: true when they took the text.
  builtinCommand?: (input: {
    content: string;
    command: SlashCommand;
    onAccepted?: () => void;
  }) => Promise<boolean> | boolean;
  syncCommand?: (command: SlashCommand) => Promise<boolean> | boolean;
  cloudConfigured?: () => boolean;
  // "/goal" while the conversation is busy.
  busyGoal?: (input: { conversationId: string; args: string; onAccepted?: () => void }) => Promise<unknown> | unknown;
  // Agents: their state after the registry restored them (null when the agent is gone).
  agent?: (botId: string) => { status: string } | null;
  submitBotPrompt?: (input: {
    botId: string;
    prompt: string;
    conversationId: string;
    origin: "local";
    attachments?: Attachment[];
    onAccepted?: () => void;
  }) => Promise<boolean>;
  // Turns: default the store's.
  sendPrompt?: (opts: PipelineSendOptions) => Promise<SessionTurnResult | null>;
  onTurnComplete?: (info: {
    conversationId: string;
    provider: ProviderWithModels;
    model: string;
    result: SessionTurnResult;
  }) => void;
  // The composer's context-scout switch (null or disabled: no scout), an optional preflight model
  // run, and where its summary line goes.
  scout?: () => ({ enabled: boolean; confirmBeforeSend?: boolean } & ScoutSettings) | null;
  scoutPreflight?: (input: {
    provider: ProviderWithModels;
    model: string;
    workspacePath: string;
  }) => PreflightRunner | null;
  onScoutSummary?: (conversationId: string, summary: string) => void;
  // The scout runs once: this turns the composer's switch off after it ran.
  onScoutUsed?: () => void;
  // A scout run to review before sending (the switch "review before sending" is on).
  onScoutReview?: (review: ScoutReview) => void;
  // The chat folder chosen in the sidebar (new chats go into it).
  selectedFolderId?: () => string | null;
  clock?: Clock;
}

const isPristine = (c: ConversationRow | null | undefined, messageCount: number) =>
  !!c && !c.bot_id && c.title === DEFAULT_TITLE && messageCount === 0;

// What an interception answers when it did not take the text.
const NOT_INTERCEPTED = Symbol("not intercepted");

// One send on its way through the pipeline: the text, where it goes, and how it fails.
interface SendRun {
  content: string;
  options: SendOptions;
  openId: string | null;
  targetId: string | null;
  // A queued send for a conversation other than the open one.
  targeted: boolean;
  target: ConversationRow | null;
  command: SlashCommand | null;
  // Shows the error in the chat of the conversation (the target's by default); false.
  fail: (message: string, id?: string | null) => false;
  accepted: (conversationId: string) => void;
}

interface ExpandedText {
  input: Awaited<ReturnType<typeof expandInput>>;
  skills: Skill[] | null;
}

// Where the send goes: provider, model and conversation, its workspace and the turn's switches.
interface Dispatch {
  conversationId: string;
  provider: ProviderWithModels;
  providerId: string;
  model: string;
  routedBy: PipelineSendOptions["routedBy"];
  workspacePath: string | null;
  db: SqlRunner;
  switches: TurnSwitches;
}

// The knowledge providers in play for the send, and the scopes and sources chosen for it.
interface Knowledge {
  all: KnowledgeProvider[];
  enabledIds: string[];
  active: KnowledgeProvider[];
  runs: boolean;
  selections: Record<string, Array<{ id: string; label: string }>>;
  scopeGrant: "once" | "chat" | null;
  sources: ActiveKnowledgeSource[];
}

// The user message while the preparation stages rewrite it.
interface Preparing {
  final: string;
  shown: string | null;
  metadata: Record<string, unknown>;
}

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
      const done = this.handleSend(item.content, {
        targetConversationId: conversationId,
        activate: !background,
        onAccepted: () => resolve(true),
      });
      done.then((r) => resolve(r !== false), reject);
    });
  }

  // The stored row: the listed copy may predate a handoff that gave the chat to an agent.
  private async conversationRecord(id: string | null): Promise<ConversationRow | null> {
    if (!id) return null;
    const stored = await getConversation(await this.deps.db(), id).catch(() => null);
    return stored ?? this.deps.conversations().find((c) => c.id === id) ?? null;
  }

  private messageCount(id: string): number {
    return this.deps.store.view(id).messages.length;
  }

  // A send, stage by stage: the target, the interceptions (busy, agent, commands), the image
  // check, the input's expansion, the dispatch target, the turn's switches, the knowledge
  // providers and their scopes, the preparation plan, and the turn.
  async handleSend(content: string, options: SendOptions = {}): Promise<boolean | undefined> {
    const send = await this.resolveTarget(content, options);
    if (
      send.target?.bot_id &&
      !isPristine(send.target, this.messageCount(send.target.id)) &&
      this.deps.agent &&
      !this.deps.agent(send.target.bot_id)
    )
      return send.fail(SEND_TEXTS.agentGone);
    const intercepted = await this.intercept(send);
    if (intercepted !== NOT_INTERCEPTED) return intercepted;
    const router = this.routerEntryFor(send.targeted, send.target);
    if (!router) {
      const refusal = this.imageRefusal(options.attachments, send.targeted, send.target);
      if (refusal) return send.fail(refusal);
    }
    const expanded = await this.expandText(send);
    const dispatch = await this.dispatchTarget(send, router);
    if (!dispatch) return false;
    const knowledge = await this.knowledgeForSend(send, dispatch);
    if (!knowledge) return false;
    return this.runTurn(send, expanded, dispatch, knowledge);
  }

  // The conversation the text goes to: the queued send's own, else the open one.
  private async resolveTarget(content: string, options: SendOptions): Promise<SendRun> {
    const openId = this.deps.store.current.value;
    const targetId = options.targetConversationId ?? openId;
    return {
      content,
      options,
      openId,
      targetId,
      targeted: !!options.targetConversationId && options.targetConversationId !== openId,
      target: await this.conversationRecord(targetId),
      command: parseSlashCommand(content),
      fail: (message, id = targetId) => {
        this.deps.setError(id, message);
        return false;
      },
      accepted: (id) => options.onAccepted?.({ conversationId: id }),
    };
  }

  // The first interception that takes the text ends the send with its result.
  private async intercept(send: SendRun): Promise<boolean | undefined | typeof NOT_INTERCEPTED> {
    const { deps } = this;
    const { targetId, target, command, content } = send;
    const state = targetId ? deps.store.view(targetId).assistantState : "idle";
    if (targetId && state !== "idle") return this.queueBehindTurn(send, targetId);
    if (target?.bot_id) return this.sendToAgent(send, target, target.bot_id);
    if (command) {
      if (
        deps.builtinCommand &&
        (await deps.builtinCommand({
          content,
          command,
          onAccepted: targetId ? () => send.accepted(targetId) : undefined,
        }))
      )
        return undefined;
      if (
        DATA_SYNC_COMMANDS.includes(command.name) &&
        deps.cloudConfigured?.() &&
        deps.syncCommand &&
        (await deps.syncCommand(command))
      )
        return undefined;
      if (deps.extensions?.activateCommand && (await deps.extensions.activateCommand(command.name, command.args)))
        return undefined;
    }
    return NOT_INTERCEPTED;
  }

  // Busy: "/goal" goes to the goal handler, anything else waits in the queue behind the turn.
  private async queueBehindTurn(send: SendRun, targetId: string): Promise<boolean> {
    const { store, busyGoal } = this.deps;
    if (send.command?.name === "goal" && busyGoal) {
      await busyGoal({ conversationId: targetId, args: send.command.args, onAccepted: () => send.accepted(targetId) });
      return true;
    }
    try {
      const res = await store.queue.submit(targetId, send.content, "queue");
      store.drainer.mark(targetId);
      // The snapshot shows at once; the queue's update event refreshes it later.
      store.applyQueueSnapshot(res.snapshot);
      send.accepted(targetId);
      return true;
    } catch (err) {
      return send.fail(errorText(err));
    }
  }

  // Agent conversations go to the agent (with the composer's model when the user changed it).
  private async sendToAgent(send: SendRun, target: ConversationRow, botId: string): Promise<boolean> {
    const { deps } = this;
    deps.clearCommandReply?.();
    const agent = deps.agent?.(botId);
    if (agent?.status === "stopped") return send.fail(SEND_TEXTS.agentStopped);
    const refusal = this.imageRefusal(send.options.attachments, send.targeted, target);
    if (refusal) return send.fail(refusal);
    const c = deps.composer();
    if (
      !send.targeted &&
      c.providerId &&
      c.model.trim() &&
      (c.providerId !== target.provider_id || c.model.trim() !== target.model)
    ) {
      await setConversationFields(await deps.db(), target.id, { providerId: c.providerId, model: c.model.trim() });
      await deps.reloadConversations();
    }
    const accepted = deps.submitBotPrompt
      ? await deps.submitBotPrompt({
          botId,
          prompt: send.content,
          conversationId: target.id,
          origin: "local",
          attachments: send.options.attachments,
          onAccepted: () => send.accepted(target.id),
        })
      : false;
    if (!accepted) return send.fail(SEND_TEXTS.agentNotReady);
    void deps.store.drainer.drain(target.id);
    return true;
  }

  // Shortcut, skill or plain text; the skills are listed once, when a skill is looked for.
  private async expandText(send: SendRun): Promise<ExpandedText> {
    const { deps } = this;
    const out: ExpandedText = { input: null!, skills: null };
    const skills = async () =>
      (out.skills ??= await listSkills(
        deps.transport,
        deps.composer().workspacePath ?? send.target?.workspace_path ?? null,
        deps.includedSkills?.() ?? [],
      ).catch(() => []));
    out.input = await expandInput(send.content, send.command, (name) => this.findShortcut(name), skills);
    return out;
  }

  // Provider, model and conversation: a model router's choice, else the composer's (or the queued
  // conversation's); then the conversation's workspace and the turn's switches, read once.
  private async dispatchTarget(send: SendRun, router: string | null): Promise<Dispatch | null> {
    const { deps } = this;
    const { options, targeted, target, content } = send;
    let providerId: string;
    let model: string;
    let routedBy: PipelineSendOptions["routedBy"] = null;
    let conversationId: string;
    if (router !== null) {
      conversationId = await this.ensureConversationForDispatch({
        providerId: VIRTUAL_PROVIDER_ID,
        model: router,
        targetConversationId: options.targetConversationId ?? null,
      });
      const entry = sortedRouterEntries(deps.extensions ?? {}).find((e) => e.id === router);
      if (!entry) return send.fail(SEND_TEXTS.routerGone, conversationId) || null;
      const key = `${conversationId}::${entry.id}`;
      const outcome = await runRouter(
        deps.extensions ?? {},
        entry,
        {
          entryId: entry.id,
          availableProviderIds: deps.providers().map((p) => p.id),
          conversationId,
          text: content,
          isContinuation: targeted,
          cachedDecision: this.routingCache.get(key) ?? null,
        },
        (id) => deps.providers().some((p) => p.id === id),
        undefined,
        deps.clock,
      );
      if (!outcome.ok) return send.fail(outcome.message, conversationId) || null;
      if (outcome.cacheable) this.routingCache.set(key, outcome.decision);
      ({ providerId, model } = outcome.decision);
      routedBy = {
        entryId: entry.id,
        entryLabel: entry.label,
        reason: outcome.decision.reason,
        usedFallback: outcome.decision.usedFallback,
      };
    } else {
      const pm = this.providerAndModel(targeted, target);
      if (!pm.provider || !pm.model) return send.fail(SEND_TEXTS.chooseModel) || null;
      providerId = pm.provider.id;
      model = pm.model;
      conversationId = await this.ensureConversationForDispatch({
        providerId,
        model,
        targetConversationId: options.targetConversationId ?? null,
      });
    }
    const provider = deps.providers().find((p) => p.id === providerId)!;
    const conv =
      (await getConversation(await deps.db(), conversationId)) ?? (await this.conversationRecord(conversationId));
    const workspacePath = conv?.workspace_path ?? deps.composer().workspacePath;
    const db = await deps.db();
    return {
      conversationId,
      provider,
      providerId,
      model,
      routedBy,
      workspacePath,
      db,
      switches: await readTurnSwitches(db, conversationId),
    };
  }

  // The knowledge providers of this send and, where they need one, the scopes the user chose.
  // Null when the send ends here (the chooser was cancelled or no source can be chosen).
  private async knowledgeForSend(send: SendRun, d: Dispatch): Promise<Knowledge | null> {
    const { conversationId, workspacePath } = d;
    const { openId, targeted, content } = send;
    const all = this.deps.extensions?.knowledgeProviders?.() ?? [];
    let enabledIds = [
      ...(this.enabledKnowledge.get(conversationId) ??
        (!openId ? this.enabledKnowledge.get(NEW_CHAT_KEY) : undefined) ??
        []),
    ];
    if (!openId && this.enabledKnowledge.has(NEW_CHAT_KEY)) {
      if (!this.enabledKnowledge.get(conversationId)?.size)
        this.enabledKnowledge.set(conversationId, this.enabledKnowledge.get(NEW_CHAT_KEY)!);
      this.enabledKnowledge.delete(NEW_CHAT_KEY);
    }
    enabledIds = enabledIds.filter((id) => all.some((p) => p.id === id));
    const active = all.filter((p) => p.mode === "automatic" || enabledIds.includes(p.id));
    const k: Knowledge = {
      all,
      enabledIds,
      active,
      runs: active.length > 0 && !targeted && !content.trim().startsWith("/"),
      selections: {},
      scopeGrant: null,
      sources: [],
    };
    if (!k.runs) return k;
    const picked = await this.selectScopes(active, conversationId, content, workspacePath);
    if (picked === "cancel") return null;
    if (typeof picked === "string") return send.fail(picked, conversationId) || null;
    ({ selections: k.selections, scopeGrant: k.scopeGrant } = picked);
    for (const [pid, chosen] of Object.entries(k.selections)) {
      const p = active.find((x) => x.id === pid);
      if (!p) continue;
      for (const s of chosen) {
        const offered = picked.offered[pid]?.find((o) => o.id === s.id);
        k.sources.push({
          id: `${pid}:${s.id}`,
          providerId: pid,
          providerLabel: p.label,
          extensionId: p.extensionId,
          contributionId: p.contributionId,
          sourceId: s.id,
          label: s.label || offered?.label || s.id,
          kind: "knowledge",
          description: offered?.description,
          status:
            offered?.status === "needs_update"
              ? "updating"
              : offered?.status === "unavailable"
                ? "unavailable"
                : "ready",
          metadata: offered?.metadata ?? {},
        });
      }
    }
    return k;
  }

  // The preparation the turn runs once the message shows: pre-send hooks, the context scout,
  // knowledge context and the prompt check; none when nothing applies.
  private preparationPlan(
    send: SendRun,
    x: ExpandedText,
    d: Dispatch,
    k: Knowledge,
    plan: { wasStoppedBeforeModel: boolean },
  ): PipelineSendOptions["prepareUserMessage"] {
    const hooks = this.deps.extensions?.preSendHooks?.() ?? [];
    const scout = this.deps.scout?.() ?? null;
    const scoutApplies =
      !!scout?.enabled && !!d.workspacePath && !send.targeted && !send.content.trim().startsWith("/");
    if (!(hooks.length > 0 || scoutApplies || k.runs || d.switches.checkPrompt)) return undefined;
    return async (signal, placeholders) => {
      const p: Preparing = { final: x.input.finalContent, shown: x.input.displayedUserContent, metadata: {} };
      if (hooks.length && (await this.preSendHooksStopped(send, d, p, signal))) {
        plan.wasStoppedBeforeModel = true;
        return null;
      }
      if (scoutApplies && scout && d.workspacePath) {
        const review = await this.contextScout(send, d, p, scout, d.workspacePath, signal, placeholders);
        if (review) {
          plan.wasStoppedBeforeModel = true;
          return review;
        }
      }
      if (k.runs) await this.knowledgeContext(send, d, k, p);
      const userMetadata = Object.keys(p.metadata).length ? p.metadata : null;
      if (!d.switches.checkPrompt)
        return {
          content: p.final,
          persistedUserContent: p.shown ?? undefined,
          modelInputContent: p.shown !== null ? p.final : undefined,
          userMetadata,
        };
      return this.protectPrompt(p.final, p.shown, userMetadata, signal);
    };
  }

  // Pre-send hooks; true when one answered instead of the model (its reply shows as a command reply).
  private async preSendHooksStopped(send: SendRun, d: Dispatch, p: Preparing, signal: AbortSignal): Promise<boolean> {
    const { deps } = this;
    const result = await runPreSendHooks(deps.extensions!, {
      text: p.final,
      originalText: send.content,
      conversationId: d.conversationId,
      workspacePath: d.workspacePath,
      providerId: d.providerId,
      model: d.model,
    });
    if (signal.aborted || !result) return false;
    if (result.decision === "replace" && result.text) deps.setComposerText?.(result.text);
    const r = hookReply(result);
    deps.setCommandReply?.({
      command: "pre-send",
      title: r.title,
      content: r.content,
      isStreaming: false,
      error: null,
    });
    return true;
  }

  // The context scout's files join the model input; with review before sending, the send stops at
  // the review reply (returned).
  private async contextScout(
    send: SendRun,
    d: Dispatch,
    p: Preparing,
    scout: NonNullable<ReturnType<NonNullable<SendPipelineDeps["scout"]>>>,
    workspacePath: string,
    signal: AbortSignal,
    placeholders?: { userMessageId: string; assistantMessageId: string },
  ): Promise<PreparedUserMessage | null> {
    const { deps } = this;
    const { conversationId, provider, providerId, model } = d;
    const got = await prepareContextScoutSend(
      { transport: deps.transport, preflight: deps.scoutPreflight?.({ provider, model, workspacePath }) ?? null },
      {
        task: p.final,
        workspacePath,
        settings: { intent: scout.intent, depth: scout.depth, languages: scout.languages },
        signal,
      },
    );
    deps.onScoutSummary?.(conversationId, got.summary);
    if (scout.confirmBeforeSend) {
      // The user reviews the picked files and the prompt first; the send goes on from there.
      deps.onScoutReview?.({
        conversationId,
        providerId,
        model,
        artifact: got.artifact,
        ...(placeholders ? { shownMessageIds: [placeholders.userMessageId, placeholders.assistantMessageId] } : {}),
      });
      return {
        content: p.final,
        persistedUserContent: p.shown ?? undefined,
        cancelledReply: { title: SCOUT_REVIEW_TITLE, content: SCOUT_REVIEW_TEXT },
      };
    }
    deps.onScoutUsed?.();
    p.final = got.modelInputContent;
    p.shown ??= send.content;
    p.metadata.contextScout = got.metadata;
    return null;
  }

  // Knowledge context from the enabled providers (with the chat's granted and the chosen scopes);
  // a failure shows in the chat and ends the send.
  private async knowledgeContext(send: SendRun, d: Dispatch, k: Knowledge, p: Preparing): Promise<void> {
    const { deps } = this;
    const { conversationId, workspacePath, providerId, model } = d;
    deps.setKnowledgeBusy?.(true);
    try {
      const grants = await readGrants(d.db);
      const sel: Record<string, Array<{ id: string; label: string }>> = {};
      for (const g of grants)
        if (g.owner.type === "chat" && g.owner.id === conversationId && k.active.some((x) => x.id === g.providerKey))
          (sel[g.providerKey] ??= []).push({ id: g.scopeId, label: g.scopeLabel });
      Object.assign(sel, k.selections);
      const toRun = k.enabledIds.filter((id) => {
        const x = k.all.find((y) => y.id === id)!;
        return !(x.scopeSelection && sel[id]?.length && x.hasAgentTools);
      });
      if (!toRun.length) return;
      const anySelected = Object.values(sel).some((v) => v.length);
      const results = await runKnowledgeProviders(
        deps.extensions!,
        toRun,
        {
          text: send.content,
          originalText: send.content,
          conversationId,
          workspacePath: workspacePath ?? null,
          providerId,
          model,
          maxCharacters: perProviderLimit(toRun.length),
          ...(anySelected ? { selectedScopesByProviderId: sel, scopeGrant: k.scopeGrant ?? "chat" } : {}),
        },
        deps.clock,
      );
      if (results.length) {
        p.final = buildChatContextProviderPrompt(
          results.map((r) => ({ title: r.title, content: r.content, instructions: r.instructions })),
          p.final,
          10_000,
        );
        p.shown ??= send.content;
        p.metadata.extensionChatContext = {
          providers: results.map((r) => ({ id: r.providerId, label: r.providerLabel, citations: r.citations })),
        };
      }
    } catch (err) {
      deps.setError(conversationId, errorText(err));
      throw err;
    } finally {
      deps.setKnowledgeBusy?.(false);
    }
  }

  // The turn, with its lifecycle published to extensions; then the shortcut's use, the list and
  // the queue.
  private async runTurn(send: SendRun, x: ExpandedText, d: Dispatch, k: Knowledge): Promise<boolean> {
    const { deps } = this;
    const store = deps.store;
    const { conversationId, provider, model, providerId, workspacePath, switches } = d;
    const { input } = x;
    const plan = { wasStoppedBeforeModel: false };
    const prepareUserMessage = this.preparationPlan(send, x, d, k, plan);
    const displayed = input.displayedUserContent;
    const runPrompt = deps.sendPrompt ?? ((o: PipelineSendOptions) => store.sendPrompt(o));
    let failed = false;
    const lifecycle = turnLifecycle(deps.extensions, send.targeted ? "queue" : "chat", {
      conversationId,
      workspacePath,
      providerId,
      model,
      userContentLength: send.content.length,
    });
    const result = await runPrompt({
      content: input.finalContent,
      conversationId,
      model,
      provider,
      workspacePath,
      persistedUserContent: switches.checkPrompt ? (displayed ?? input.finalContent) : (displayed ?? undefined),
      modelInputContent: displayed !== null ? input.finalContent : undefined,
      attachments: send.options.attachments,
      initialLoadedToolNames: input.initialLoadedToolNames,
      activeKnowledgeSources: k.sources,
      skills: x.skills ?? undefined,
      routedBy: d.routedBy,
      availableProviders: deps.providers(),
      switches,
      dataProtectionDisplayState: switches.checkPrompt ? "checking" : undefined,
      activate: send.options.activate,
      source: send.targeted ? "queue" : "chat",
      prepareUserMessage,
      onAccepted: () => {
        lifecycle.accepted();
        send.accepted(conversationId);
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
    if (input.shortcutActivity)
      await this.recordShortcut(conversationId, input.shortcutActivity, failed || !result).catch(() => {});
    await deps.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }

  // The personal-data preview of a prompt about to be sent: the checked texts replace the prepared
  // ones and the protection details join the metadata; a failure sends nothing.
  private async protectPrompt(
    final: string,
    shown: string | null,
    userMetadata: Record<string, unknown> | null,
    signal: AbortSignal,
  ): Promise<PreparedUserMessage> {
    const { deps } = this;
    const db = await deps.db();
    const persistOriginals = (await getSetting<boolean>(db, SETTING_PERSIST_ORIGINALS).catch(() => null)) === true;
    let got: Awaited<ReturnType<typeof preparePromptWithDataProtection>>;
    try {
      got = await preparePromptWithDataProtection(
        { transport: deps.transport, db, env: deps.env },
        {
          sourceText: final,
          persistedUserContent: shown ?? final,
          modelInputContent: final,
          persistOriginals,
          previewMinMs: PROMPT_PREVIEW_MIN_MS,
          signal,
        },
      );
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
    const prepared = scoutPrepared(
      review.artifact,
      task,
      review.artifact.hits.filter((h) => kept.has(h.relativePath)),
    );
    deps.onScoutSummary?.(conversationId, prepared.summary);
    deps.onScoutUsed?.();
    const db = await deps.db();
    const switches = await readTurnSwitches(db, conversationId);
    const previewOn = switches.checkPrompt;
    const conv = await getConversation(db, conversationId);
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
      switches,
      dataProtectionDisplayState: previewOn ? "checking" : undefined,
      prepareUserMessage: previewOn
        ? (signal) => this.protectPrompt(prepared.modelInputContent, task, metadata, signal)
        : undefined,
      source: "chat",
      onTurnComplete: (r) => deps.onTurnComplete?.({ conversationId, provider, model, result: r }),
    });
    await deps.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }

  private routerEntryFor(targeted: boolean, target: ConversationRow | null): string | null {
    if (targeted && target?.provider_id)
      return target.provider_id === VIRTUAL_PROVIDER_ID && target.model ? target.model : null;
    const c = this.deps.composer();
    if (c.providerId && c.providerId !== VIRTUAL_PROVIDER_ID) return null;
    const model = c.model.trim();
    if (!model) return null;
    return sortedRouterEntries(this.deps.extensions ?? {}).some((e) => e.id === model) ? model : null;
  }

  private providerAndModel(
    targeted: boolean,
    target: ConversationRow | null,
  ): { provider: ProviderWithModels | null; model: string } {
    const c = this.deps.composer();
    const providerId = targeted && target?.provider_id ? target.provider_id : c.providerId;
    const model = targeted ? target?.model?.trim() || c.model.trim() : c.model.trim();
    return { provider: this.deps.providers().find((p) => p.id === providerId) ?? null, model };
  }

  private imageRefusal(
    attachments: Attachment[] | undefined,
    targeted: boolean,
    target: ConversationRow | null,
  ): string | null {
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

  async ensureConversationForDispatch(input: {
    providerId: string;
    model: string;
    targetConversationId: string | null;
    workspacePath?: string | null;
    reuseActiveConversation?: boolean;
  }): Promise<string> {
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
      await createConversation(db, created, {
        providerId: input.providerId,
        model: input.model,
        workspacePath: input.workspacePath ?? composerWs,
      });
      if (folderId) await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [created, folderId]);
      deps.store.activateEmptyConversation(created);
      await deps.reloadConversations().catch(() => {});
      return created;
    }
    const ws =
      input.workspacePath ??
      (input.targetConversationId ? existing.workspace_path : composerWs) ??
      existing.workspace_path;
    if (
      existing.provider_id !== input.providerId ||
      existing.model !== input.model ||
      (ws ?? null) !== existing.workspace_path
    ) {
      await setConversationFields(db, id, {
        providerId: input.providerId,
        model: input.model,
        ...(ws ? { workspacePath: ws } : {}),
      });
    }
    // The selected folder is bound only to the open, untouched new chat.
    if (folderId && !input.targetConversationId && reuse && isPristine(existing, this.messageCount(id))) {
      const row = await db.select<{ folder_id: string | null; n: number }>(
        "SELECT c.folder_id, (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) AS n FROM conversations c WHERE c.id = $1",
        [id],
      );
      if (row[0] && row[0].folder_id !== folderId && Number(row[0].n) === 0) {
        await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [id, folderId]);
        await deps.reloadConversations().catch(() => {});
      }
    }
    return id;
  }

  // Stored chat grants, then (when a provider still needs one) the user's choice.
  private async selectScopes(
    active: KnowledgeProvider[],
    conversationId: string,
    text: string,
    workspacePath: string | null,
  ): Promise<
    | "cancel"
    | string
    | {
        selections: Record<string, Array<{ id: string; label: string }>>;
        scopeGrant: "once" | "chat" | null;
        offered: Record<string, KnowledgeScope[]>;
      }
  > {
    const { deps } = this;
    const needing = active.filter((p) => p.listScopes && p.scopeSelection?.required);
    if (!needing.length) return { selections: {}, scopeGrant: null, offered: {} };
    const db = await deps.db();
    const grants = await readGrants(db);
    const owner = { type: "chat" as const, id: conversationId };
    const granted: Record<string, Array<{ id: string; label: string }>> = {};
    for (const g of grants)
      if (g.owner.type === "chat" && g.owner.id === conversationId && needing.some((p) => p.id === g.providerKey))
        (granted[g.providerKey] ??= []).push({ id: g.scopeId, label: g.scopeLabel });
    const listings = await Promise.all(
      needing.map((p) =>
        listProviderScopes(
          deps.extensions!,
          [p.id],
          {
            text,
            originalText: text,
            conversationId,
            workspacePath: workspacePath ?? null,
            owner,
            reason: "chat.presend",
          },
          deps.clock,
        ).catch(() => []),
      ),
    );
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
      else if (scopes.some(usableScope))
        choice.push({ providerId: p.id, providerLabel: p.label, scopes, defaultSelections: [] });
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
    const picked = await deps.requestKnowledgeScopeGrant({
      providers: offeredChoice,
      allowOnce,
      allowChat,
      defaultGrant,
    });
    if (!picked) return "cancel";
    if (picked.grant === "chat") {
      const now = new Date(deps.env.now()).toISOString();
      const chosenIds = new Set(offeredChoice.map((c) => c.providerId));
      const keep = grants.filter(
        (g) => !(g.owner.type === "chat" && g.owner.id === conversationId && chosenIds.has(g.providerKey)),
      );
      for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId)) {
        const p = needing.find((x) => x.id === pid);
        if (!p) continue;
        for (const s of list) {
          const sc = offered[pid]?.find((o) => o.id === s.id);
          keep.push({
            id: [pid, "chat", conversationId, s.id].map(encodeURIComponent).join(":"),
            providerKey: pid,
            extensionId: p.extensionId,
            contributionId: p.contributionId,
            scopeId: s.id,
            scopeLabel: s.label,
            owner,
            grant: "chat",
            sensitivity: sc?.sensitivity ?? "normal",
            createdAt: now,
            updatedAt: now,
          });
        }
      }
      await setSetting(db, deps.env, GRANTS_SETTING, keep.filter(validGrant));
    }
    for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId))
      selections[pid] = list.map((s) => ({ id: s.id.trim().slice(0, 120), label: s.label }));
    return { selections, scopeGrant: anySelected() ? picked.grant : null, offered };
  }

  private async recordShortcut(
    conversationId: string,
    activity: { shortcutName: string; args: string },
    failed: boolean,
  ): Promise<void> {
    await recordShortcutUse(await this.deps.db(), conversationId, {
      ...activity,
      failed,
      id: newId(),
      at: new Date(this.deps.env.now()),
    });
  }
}

// Turn events for extensions: "message.sent" and "assistant.started" when the turn takes the prompt,
// then "assistant.completed", "assistant.failed" or "assistant.stopped"; each is published as an
// event and handed to the post-message hooks. Nothing happens without a publisher or hook runner.
export function turnLifecycle(
  platform: ExtensionPlatform | undefined,
  source: "chat" | "queue",
  base: Record<string, unknown>,
) {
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
      platform.publishEvent?.({ type: phase, source: "veldra", data });
    } catch {
      /* an extension's failure never fails the turn */
    }
    void Promise.resolve()
      .then(() => platform.runPostMessageHooks?.({ ...data, phase }))
      .catch(() => {});
  };
  return {
    accepted() {
      publish("message.sent");
      publish("assistant.started");
    },
    completed(r: SessionTurnResult) {
      publish("assistant.completed", {
        userMessageId: r.userMessageId,
        assistantMessageId: r.assistantMessageId,
        assistantContentLength: r.assistantContent.length,
        durationMs: r.durationMs,
      });
    },
    failed(info: { error: string; aborted: boolean }) {
      publish(info.aborted ? "assistant.stopped" : "assistant.failed", { error: info.error });
    },
  };
}

function validGrant(g: unknown): g is ScopeGrant {
  const x = g as ScopeGrant;
  return (
    !!x &&
    typeof x === "object" &&
    [
      x.id,
      x.providerKey,
      x.extensionId,
      x.contributionId,
      x.scopeId,
      x.scopeLabel,
      x.grant,
      x.createdAt,
      x.updatedAt,
    ].every((v) => typeof v === "string" && v) &&
    !!x.owner &&
    typeof x.owner.id === "string" &&
    ["message", "chat", "agent"].includes(x.owner.type)
  );
}

export async function readGrants(db: SqlRunner): Promise<ScopeGrant[]> {
  const v = await getSetting<unknown>(db, GRANTS_SETTING).catch(() => null);
  return Array.isArray(v) ? v.filter(validGrant).map((g) => ({ ...g, sensitivity: g.sensitivity || "normal" })) : [];
}

// The skills a chat can invoke: the included ones, then the personal and workspace libraries.
export async function listSkills(
  transport: Transport,
  workspacePath: string | null,
  included: Skill[] = [],
): Promise<Skill[]> {
  const rows = await transport.invoke("skills_list_installed", { workspacePath });
  const installed = (rows ?? [])
    .filter((r) => r.enabled !== false)
    .map((r) => skillFromFile(r.skillContent, r.dirPath, r.source === "project" ? "project" : "personal"));
  return [...included, ...installed];
}
