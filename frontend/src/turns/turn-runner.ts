// The store's chat turn, stage by stage: its start (provider, shown messages, switches, queue),
// the prepared user message, the conversation turn with the chat's permission card
// (`permission-card.ts`) and questions, then success or failure (`turn-outcome.ts`), and always
// its end.
import { errorText } from "../platform";
import { displayAttachment, normalizeTurnAttachments, type TurnAttachment } from "./attachments";
import { draftFromAnswer, upsertDraft } from "./conversation-db";
import { protectionDisplay } from "./conversation-views";
import type { ClarificationRequest, ClarificationResponse, PermissionAnswer } from "./events";
import { newId } from "./ids";
import { DraftWriter } from "./live-answer";
import type { ProviderConfig } from "../models";
import { runChatSessionTurn } from "./session-turn";
import type { SessionTurnResult } from "./turn-types";
import { completeTurnSwitches } from "./switches";
import { emptyAnswer, type ToolCallRecord } from "./timeline";
import { askPermissionCard } from "./permission-card";
import { chatTurnFailed, chatTurnSucceeded, endChatTurn } from "./turn-outcome";
import type { ChatTurnRun, PreparedUserMessage, RunningTurn, SendPromptOptions, TurnHost } from "./turn-host";

// The assistant text of a reply that ends a turn early: the title in bold, a blank line, the content.
export function cancelledReplyText(r: { title: string; content: string }): string {
  const title = r.title.trim() ? `**${r.title.trim()}**` : "";
  return [title, r.content.trim()].filter(Boolean).join("\n\n");
}

export const TEXTS = {
  chooseProvider: "Choose a provider before sending a message.",
  openChat: "Open a chat before queueing a prompt.",
};

export class ChatTurnRunner {
  constructor(private readonly host: TurnHost) {}

  // A chat turn: its start (provider, shown messages, switches, queue), the prepared user
  // message, the conversation turn, then success or failure, and always its end.
  async sendPrompt(opts: SendPromptOptions): Promise<SessionTurnResult | null> {
    const run = await this.startChatTurn(opts);
    if (!run) return null;
    try {
      const prepared = await this.prepareChatMessage(run);
      if (!prepared) return null;
      const result = await this.runSessionTurn(run, prepared);
      return await chatTurnSucceeded(this.host, run, result);
    } catch (err) {
      return await chatTurnFailed(this.host, run, err);
    } finally {
      await endChatTurn(this.host, run);
    }
  }

  // The turn's ids and abort, the user message and an empty answer shown at once, the turn's
  // switches, its draft writer and its place in the prompt queue. Null when it cannot start.
  private async startChatTurn(opts: SendPromptOptions): Promise<ChatTurnRun | null> {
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
    try {
      opts.hooks.onAccepted?.();
    } catch {
      /* callbacks never fail a turn */
    }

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

  // The preparation stages the caller gave (hooks, scout, knowledge, the prompt check) run once
  // the user's message shows; the shown message takes the stored text and protection details.
  // Null when the turn ends here (nothing stored, or a reply that stands as the answer).
  private async prepareChatMessage(run: ChatTurnRun): Promise<PreparedUserMessage | null> {
    const { host } = this;
    const { opts, conversationId, userMessageId, assistantMessageId, drafts } = run;
    if (!opts.hooks.prepareUserMessage) return opts.inputs;
    const got = await opts.hooks.prepareUserMessage(run.abort.signal, { userMessageId, assistantMessageId });
    if (!got) {
      // Ended before the model: nothing was stored, the placeholder messages go.
      await drafts.stop();
      host.conversations.patch(conversationId, (v) => ({
        messages: v.messages.filter((m) => m.id !== userMessageId && m.id !== assistantMessageId),
      }));
      return null;
    }
    const shown = got.persistedUserContent ?? got.content;
    const protection = protectionDisplay(got.userMetadata?.dataProtection);
    host.conversations.patch(conversationId, (v) => ({
      messages: v.messages.map((m) =>
        m.id === userMessageId
          ? {
              ...m,
              content: shown,
              dataProtection: protection ?? (m.dataProtection?.state === "checking" ? undefined : m.dataProtection),
            }
          : m,
      ),
    }));
    if (got.cancelledReply) {
      // Nothing goes to the model: the reply stands as the answer and nothing is stored.
      await drafts.stop();
      const reply = cancelledReplyText(got.cancelledReply);
      host.conversations.patch(conversationId, (v) => ({
        messages: v.messages.map((m) => (m.id === assistantMessageId ? { ...m, content: reply } : m)),
      }));
      return null;
    }
    return got;
  }

  // The conversation turn with the chat's live view, permission card and questions.
  private runSessionTurn(run: ChatTurnRun, prepared: PreparedUserMessage): Promise<SessionTurnResult> {
    const { host } = this;
    const { opts, conversationId, userMessageId, turn, switches } = run;
    const policy = host.deps.requestPermissionFor?.(conversationId, (descriptor, call) =>
      askPermissionCard(host, run, call as ToolCallRecord, descriptor),
    );
    const requestPermission = (call: ToolCallRecord, hint: { preapproved: boolean }): Promise<PermissionAnswer> =>
      policy ? policy(call, hint) : askPermissionCard(host, run, call).then((c) => (c === "deny" ? "deny" : "allow"));
    const requestClarification = (request: ClarificationRequest) =>
      new Promise<ClarificationResponse>((resolve, reject) => {
        turn.clarification = {
          resolve: (r) => {
            turn.clarification = null;
            resolve(r);
          },
          reject: (e) => {
            turn.clarification = null;
            reject(e);
          },
        };
        void request;
      });
    return runChatSessionTurn(
      { ...host.deps, background: (p) => host.keepBackground(p) },
      {
        target: {
          conversationId,
          model: opts.target.model,
          providerConfig: run.provider,
          workspacePath: opts.target.workspacePath ?? null,
          userMessageId,
          assistantMessageId: run.assistantMessageId,
        },
        inputs: {
          content: prepared.content,
          persistedUserContent: prepared.persistedUserContent,
          modelInputContent: prepared.modelInputContent,
          userMetadata: prepared.userMetadata ?? null,
          activeKnowledgeSources: opts.inputs.activeKnowledgeSources ?? [],
          attachments: run.attachments,
          initialLoadedToolNames: opts.inputs.initialLoadedToolNames ?? [],
          routedBy: opts.inputs.routedBy ?? null,
          skills: opts.inputs.skills ?? [],
          memoryOwners: opts.inputs.memoryOwners ?? [],
        },
        hooks: {
          signal: run.abort.signal,
          drainSteering: run.begun ? () => host.queue.drainSteers(conversationId, userMessageId) : undefined,
          onEvent: run.onEvent,
          requestPermission,
          requestClarification,
          onTitle: (title) => host.title(conversationId, title),
          onBudget: (b) => host.conversations.patch(conversationId, { promptBudgetTokens: b.promptBudgetTokens }),
          onDeferredToolMetadata: (u) =>
            host.conversations.updateMessageToolCallMetadata(
              u.conversationId,
              u.assistantMessageId,
              u.toolCallId,
              u.metadata,
            ),
        },
        // The send's access switches are on unless it turned them off; web access is the chat's own.
        switches: {
          nameConversation: true,
          dataProtectionToolOutputsEnabled: switches.protectToolOutputs,
          allowWebAccess: true,
          allowShellAccess: opts.switches?.allowShellAccess ?? true,
          allowFileEdits: opts.switches?.allowFileEdits ?? true,
          allowWebSearch: opts.switches?.allowWebSearch ?? true,
          allowSubagents: opts.switches?.allowSubagents ?? true,
          allowComputerUse: switches.computerUse,
          searchLensEnabled: switches.searchLens,
        },
      },
    );
  }
}
