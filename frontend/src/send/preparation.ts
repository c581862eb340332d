// The user message's preparation, run once the turn started and its message shows: pre-send hooks,
// the context scout (with its review before sending), knowledge context and the prompt's
// personal-data check; and the send of a reviewed scout run.
import { getSetting } from "../db";
import {
  NOT_SET_UP,
  preparePromptWithDataProtection,
  PROMPT_PREVIEW_MIN_MS,
  sendFailureText,
  SETTING_PERSIST_ORIGINALS,
} from "../data-protection";
import { errorText } from "../platform";
import { prepareContextScoutSend, scoutPrepared } from "../scout";
import { buildChatContextProviderPrompt } from "../prompt";
import {
  type ChatTurnRun,
  getConversation,
  type PreparedUserMessage,
  readTurnSwitches,
  type SettledPreparation,
} from "../turns";
import { hookReply, perProviderLimit, runKnowledgeProviders, runPreSendHooks } from "./extensions";
import { readGrants } from "./knowledge";
import { continueGoal } from "./outcome";
import {
  SEND_TEXTS,
  type Dispatch,
  type ExpandedText,
  type Knowledge,
  type PipelineSendOptions,
  type Preparing,
  type ScoutReview,
  type SendPipelineDeps,
  type SendRun,
  type SendScouting,
} from "./send-types";

export const SCOUT_REVIEW_TITLE = "Review context before sending";
export const SCOUT_REVIEW_TEXT = "Review the selected context, then send when ready.";

// What of the preparation applies to a send.
interface PreparationPlan {
  readonly send: SendRun;
  readonly expanded: ExpandedText;
  readonly dispatch: Dispatch;
  readonly knowledge: Knowledge;
  readonly hooks: boolean;
  readonly scout: NonNullable<ReturnType<SendScouting["scout"]>> | null;
}

// What the preparation gave the turn, and whether the send ended before any model request (a
// pre-send hook answered, or the scout's review stands as the reply).
export interface PreparedSend {
  readonly settled: SettledPreparation;
  readonly stoppedBeforeModel: boolean;
}

export class SendPreparation {
  constructor(private readonly deps: SendPipelineDeps) {}

  // The preparation, run once the turn started and its message shows (the scout's review names
  // the shown messages; a stop aborts it): pre-send hooks, the context scout, knowledge context
  // and the prompt check, whichever apply (null when none does). It returns what it gave or the
  // error that fails the turn, and whether the send ended here before any model request.
  async prepare(
    send: SendRun,
    x: ExpandedText,
    d: Dispatch,
    k: Knowledge,
    run: ChatTurnRun,
  ): Promise<PreparedSend | null> {
    const hooks = this.deps.services.extensions?.preSendHooks?.() ?? [];
    const scout = this.deps.scouting.scout();
    const scoutApplies =
      !!scout?.enabled && !!d.workspacePath && !send.targeted && !send.content.trim().startsWith("/");
    if (!(hooks.length > 0 || scoutApplies || k.runs || d.switches.checkPrompt)) return null;
    const plan: PreparationPlan = {
      send,
      expanded: x,
      dispatch: d,
      knowledge: k,
      hooks: hooks.length > 0,
      scout: scoutApplies ? scout : null,
    };
    try {
      const got = await this.prepared(plan, run);
      return { settled: { prepared: got }, stoppedBeforeModel: !got || !!got.cancelledReply };
    } catch (error) {
      return { settled: { error }, stoppedBeforeModel: false };
    }
  }

  private async prepared(plan: PreparationPlan, run: ChatTurnRun): Promise<PreparedUserMessage | null> {
    const { send, expanded: x, dispatch: d, knowledge: k, scout } = plan;
    const signal = run.abort.signal;
    const p: Preparing = { final: x.input.finalContent, shown: x.input.displayedUserContent, metadata: {} };
    if (plan.hooks && (await this.preSendHooksStopped(send, d, p, signal))) return null;
    if (scout && d.workspacePath) {
      const shown = { userMessageId: run.userMessageId, assistantMessageId: run.assistantMessageId };
      const review = await this.contextScout(send, d, p, scout, d.workspacePath, signal, shown);
      if (review) return review;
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
  }

  // Knowledge context from the enabled providers (with the chat's granted and the chosen scopes);
  // a failure shows in the chat and ends the send.
  private async knowledgeContext(send: SendRun, d: Dispatch, k: Knowledge, p: Preparing): Promise<void> {
    const { deps } = this;
    const { conversationId, workspacePath, providerId, model } = d;
    deps.display.setKnowledgeBusy(true);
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
        deps.services.extensions!,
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
        deps.services.clock,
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
      deps.display.setError(conversationId, errorText(err));
      throw err;
    } finally {
      deps.display.setKnowledgeBusy(false);
    }
  }

  // Pre-send hooks; true when one answered instead of the model (its reply shows as a command reply).
  private async preSendHooksStopped(send: SendRun, d: Dispatch, p: Preparing, signal: AbortSignal): Promise<boolean> {
    const { deps } = this;
    const result = await runPreSendHooks(deps.services.extensions!, {
      text: p.final,
      originalText: send.content,
      conversationId: d.conversationId,
      workspacePath: d.workspacePath,
      providerId: d.providerId,
      model: d.model,
    });
    if (signal.aborted || !result) return false;
    if (result.decision === "replace" && result.text) deps.display.setComposerText(result.text);
    const r = hookReply(result);
    deps.display.setCommandReply({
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
    scout: NonNullable<ReturnType<NonNullable<SendScouting["scout"]>>>,
    workspacePath: string,
    signal: AbortSignal,
    placeholders?: { userMessageId: string; assistantMessageId: string },
  ): Promise<PreparedUserMessage | null> {
    const { deps } = this;
    const { conversationId, provider, providerId, model } = d;
    const got = await prepareContextScoutSend(
      {
        transport: deps.services.transport,
        preflight: deps.scouting.scoutPreflight({ provider, model, workspacePath }),
      },
      {
        task: p.final,
        workspacePath,
        settings: { intent: scout.intent, depth: scout.depth, languages: scout.languages },
        signal,
      },
    );
    deps.scouting.onScoutSummary(conversationId, got.summary);
    if (scout.confirmBeforeSend) {
      // The user reviews the picked files and the prompt first; the send goes on from there.
      deps.scouting.onScoutReview({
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
    deps.scouting.onScoutUsed();
    p.final = got.modelInputContent;
    p.shown ??= send.content;
    p.metadata.contextScout = got.metadata;
    return null;
  }

  // The personal-data preview of a prompt about to be sent: the checked texts replace the prepared
  // ones and the protection details join the metadata; a failure sends nothing.
  async protectPrompt(
    final: string,
    shown: string | null,
    userMetadata: Record<string, unknown> | null,
    signal: AbortSignal,
  ): Promise<PreparedUserMessage> {
    const { deps } = this;
    const db = await deps.services.db();
    const persistOriginals = (await getSetting<boolean>(db, SETTING_PERSIST_ORIGINALS).catch(() => null)) === true;
    let got: Awaited<ReturnType<typeof preparePromptWithDataProtection>>;
    try {
      got = await preparePromptWithDataProtection(
        { transport: deps.services.transport, db, env: deps.services.env },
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
  async sendReviewed(review: ScoutReview, prompt: string, keptPaths: string[]): Promise<boolean> {
    const { deps } = this;
    const store = deps.services.store;
    const { conversationId, model } = review;
    const task = prompt.trim();
    const provider = deps.chat.providers().find((p) => p.id === review.providerId);
    if (!provider) {
      deps.display.setError(conversationId, SEND_TEXTS.chooseModel);
      return false;
    }
    if (!task) return false;
    const kept = new Set(keptPaths);
    const prepared = scoutPrepared(
      review.artifact,
      task,
      review.artifact.hits.filter((h) => kept.has(h.relativePath)),
    );
    deps.scouting.onScoutSummary(conversationId, prepared.summary);
    deps.scouting.onScoutUsed();
    const db = await deps.services.db();
    const switches = await readTurnSwitches(db, conversationId);
    const previewOn = switches.checkPrompt;
    const conv = await getConversation(db, conversationId);
    const metadata = { contextScout: prepared.metadata };
    // The prompt shown when the review began was never stored: the reviewed one takes its place.
    store.conversations.dropShownMessages(conversationId, review.shownMessageIds ?? []);
    const opts: PipelineSendOptions = {
      target: { conversationId, model, provider, workspacePath: conv?.workspace_path ?? review.artifact.workspacePath },
      inputs: {
        content: prepared.modelInputContent,
        persistedUserContent: task,
        modelInputContent: prepared.modelInputContent,
        userMetadata: previewOn ? null : metadata,
        dataProtectionDisplayState: previewOn ? "checking" : undefined,
      },
      switches,
      availableProviders: deps.chat.providers(),
      source: "chat",
    };
    const run = await store.starter.start(opts);
    if (run) {
      const checked: SettledPreparation | null = previewOn
        ? await this.protectPrompt(prepared.modelInputContent, task, metadata, run.abort.signal).then(
            (got) => ({ prepared: got }),
            (error: unknown) => ({ error }),
          )
        : null;
      const outcome = await store.runner.run(run, checked);
      if (outcome.result) continueGoal(deps, conversationId, provider, model, outcome.result);
    }
    await deps.chat.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }
}
