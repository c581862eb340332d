// A chat turn's start in the store: its ids and abort, the user message and an empty answer shown
// at once, its switches, draft writer and place in the prompt queue. The send takes the returned
// run on to its preparation and then to the turn (`turn-runner.ts`).
import { errorText } from "../platform";
import type { ProviderConfig } from "../models";
import { displayAttachment, normalizeTurnAttachments, type TurnAttachment } from "./attachments";
import { draftFromAnswer, upsertDraft } from "./conversation-db";
import { newId } from "./ids";
import { DraftWriter } from "./live-answer";
import { completeTurnSwitches } from "./switches";
import { emptyAnswer } from "./timeline";
import type { ChatTurnRun, RunningTurn, SendPromptOptions, TurnHost } from "./turn-host";

export const TEXTS = {
  chooseProvider: "Choose a provider before sending a message.",
  openChat: "Open a chat before queueing a prompt.",
};

export class ChatTurnStarter {
  constructor(private readonly host: TurnHost) {}

  // The turn's ids and abort, the user message and an empty answer shown at once, the turn's
  // switches, its draft writer and its place in the prompt queue. Null when it cannot start.
  async start(opts: SendPromptOptions): Promise<ChatTurnRun | null> {
    const { conversationId } = opts.target;
    const { host } = this;
    host.claim(conversationId, opts.target.activate !== false);
    if (!opts.target.provider) {
      host.conversations.patch(conversationId, { error: TEXTS.chooseProvider });
      return null;
    }
    const provider = opts.target.provider;
    let attachments: TurnAttachment[];
    try {
      attachments = normalizeTurnAttachments(opts.inputs.attachments);
    } catch (err) {
      host.conversations.patch(conversationId, { error: errorText(err) });
      return null;
    }
    const abort = new AbortController();
    const userMessageId = newId();
    const assistantMessageId = newId();
    const createdAt = new Date(host.deps.env.now() || Date.now()).toISOString();
    const answer = emptyAnswer(assistantMessageId);
    const turn: RunningTurn = { abort, answer, permission: null, clarification: null };
    host.turns.set(conversationId, turn);
    this.showChatTurn(opts, provider, attachments, { userMessageId, assistantMessageId, createdAt });
    host.answers.publish(answer, true);

    const db = await host.deps.db();
    const switches = await completeTurnSwitches(db, conversationId, opts.switches);
    const drafts = new DraftWriter(
      host.deps.env,
      () =>
        draftFromAnswer(answer, {
          userMessageId,
          createdAt,
          model: opts.target.model,
          providerName: provider.name,
          providerType: provider.type,
          routedBy: opts.inputs.routedBy ?? null,
        }),
      (p) => upsertDraft(db, conversationId, p),
      (err) => host.log("WARN", "draft_failed", "[assistant] failed to save the turn draft", { error: errorText(err) }),
    );
    const run: ChatTurnRun = {
      opts,
      conversationId,
      provider,
      attachments,
      abort,
      userMessageId,
      assistantMessageId,
      answer,
      turn,
      db,
      switches,
      drafts,
      begun: false,
      onEvent: host.answers.follow(host.conversations, conversationId, answer, drafts),
    };
    try {
      await host.queue.begin(conversationId, userMessageId);
      run.begun = true;
    } catch (err) {
      const text = errorText(err);
      if (!(err instanceof TypeError && text.includes("invoke")))
        host.log("WARN", "queue_begin_failed", "[assistant] prompt queue state unavailable for this turn");
    }
    return run;
  }

  private showChatTurn(
    opts: SendPromptOptions,
    provider: ProviderConfig,
    attachments: TurnAttachment[],
    ids: { userMessageId: string; assistantMessageId: string; createdAt: string },
  ): void {
    const { host } = this;
    const { userMessageId, assistantMessageId, createdAt } = ids;
    host.conversations.patch(opts.target.conversationId, (v) => ({
      messages: [
        ...v.messages,
        {
          id: userMessageId,
          role: "user",
          content: opts.inputs.persistedUserContent ?? opts.inputs.content,
          createdAt,
          ...(attachments.length ? { attachments: attachments.map(displayAttachment) } : {}),
          ...(opts.inputs.dataProtectionDisplayState
            ? { dataProtection: { state: opts.inputs.dataProtectionDisplayState } }
            : {}),
        },
        {
          id: assistantMessageId,
          role: "assistant",
          content: "",
          createdAt,
          model: opts.target.model,
          providerName: provider.name,
          providerType: provider.type,
          ...(opts.inputs.routedBy ? { routedBy: opts.inputs.routedBy } : {}),
        },
      ],
      assistantState: "streaming",
      pendingPermission: null,
      pendingClarification: null,
      error: null,
    }));
  }
}
