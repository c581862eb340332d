// The user message's preparation, run inside the turn once the message shows: pre-send hooks, the
// context scout (with its review before sending), knowledge context and the prompt's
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
import { getConversation, type PreparedUserMessage, type TurnSendHooks, readTurnSwitches } from "../turns";
import { hookReply, runPreSendHooks } from "./extensions";
import type { SendKnowledge } from "./knowledge";
import {
  SEND_TEXTS,
  type Dispatch,
  type ExpandedText,
  type Knowledge,
  type Preparing,
  type ScoutReview,
  type SendPipelineDeps,
  type SendRun,
  type SendScouting,
} from "./send-types";

export const SCOUT_REVIEW_TITLE = "Review context before sending";
export const SCOUT_REVIEW_TEXT = "Review the selected context, then send when ready.";

export class SendPreparation {
  constructor(
    private readonly deps: SendPipelineDeps,
    private readonly knowledge: SendKnowledge,
  ) {}

  // The preparation the turn runs once the message shows: pre-send hooks, the context scout,
  // knowledge context and the prompt check; none when nothing applies.
  plan(
    send: SendRun,
    x: ExpandedText,
    d: Dispatch,
    k: Knowledge,
    plan: { wasStoppedBeforeModel: boolean },
  ): TurnSendHooks["prepareUserMessage"] {
    const hooks = this.deps.services.extensions?.preSendHooks?.() ?? [];
    const scout = this.deps.scouting.scout();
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
      if (k.runs) await this.knowledge.context(send, d, k, p);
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
    await deps.handlers.sendPrompt({
      target: { conversationId, model, provider, workspacePath: conv?.workspace_path ?? review.artifact.workspacePath },
      inputs: {
        content: prepared.modelInputContent,
        persistedUserContent: task,
        modelInputContent: prepared.modelInputContent,
        userMetadata: previewOn ? null : metadata,
        dataProtectionDisplayState: previewOn ? "checking" : undefined,
      },
      switches,
      hooks: {
        prepareUserMessage: previewOn
          ? (signal) => this.protectPrompt(prepared.modelInputContent, task, metadata, signal)
          : undefined,
        onTurnComplete: (r) => deps.handlers.onTurnComplete({ conversationId, provider, model, result: r }),
      },
      availableProviders: deps.chat.providers(),
      source: "chat",
    });
    await deps.chat.reloadConversations().catch(() => {});
    void store.drainer.drain(conversationId);
    return true;
  }
}
