// The store's chat turn once it started (`turn-start.ts`): the prepared user message shown, the
// conversation turn with the chat's permission card (`permission-card.ts`) and questions, then
// success or failure (`turn-outcome.ts`), and always its end. It returns how the turn ended
// (`ChatTurnOutcome`) for the send's outcome stage.
import { protectionDisplay } from "./conversation-views";
import type { ClarificationRequest, ClarificationResponse, PermissionAnswer } from "./events";
import { runChatSessionTurn } from "./session-turn";
import type { SessionTurnResult } from "./turn-types";
import { type ToolCallRecord } from "./timeline";
import { askPermissionCard } from "./permission-card";
import { chatTurnFailed, chatTurnSucceeded, endChatTurn } from "./turn-outcome";
import type { ChatTurnStarter } from "./turn-start";
import type {
  ChatTurnOutcome,
  ChatTurnRun,
  PreparedUserMessage,
  SendPromptOptions,
  SettledPreparation,
  TurnHost,
} from "./turn-host";

// The assistant text of a reply that ends a turn early: the title in bold, a blank line, the content.
export function cancelledReplyText(r: { title: string; content: string }): string {
  const title = r.title.trim() ? `**${r.title.trim()}**` : "";
  return [title, r.content.trim()].filter(Boolean).join("\n\n");
}

const ENDED_BEFORE_MODEL: ChatTurnOutcome = Object.freeze({ result: null, failure: null });

export class ChatTurnRunner {
  constructor(
    private readonly host: TurnHost,
    private readonly starter: ChatTurnStarter,
  ) {}

  // A turn given whole, with nothing to prepare (a playbook's run): its start, then the turn.
  async sendPrompt(opts: SendPromptOptions): Promise<SessionTurnResult | null> {
    const run = await this.starter.start(opts);
    if (!run) return null;
    return (await this.run(run, null)).result;
  }

  // A started turn: the message as the send prepared it (null: the inputs as given), the
  // conversation turn, then success or failure, and always its end.
  async run(run: ChatTurnRun, preparation: SettledPreparation | null): Promise<ChatTurnOutcome> {
    try {
      if (preparation && "error" in preparation) throw preparation.error;
      const prepared = preparation ? await this.showPrepared(run, preparation.prepared) : run.opts.inputs;
      if (!prepared) return ENDED_BEFORE_MODEL;
      const result = await this.runSessionTurn(run, prepared);
      return await chatTurnSucceeded(this.host, run, result);
    } catch (err) {
      return await chatTurnFailed(this.host, run, err);
    } finally {
      await endChatTurn(this.host, run);
    }
  }

  // The send prepared the message once it showed (hooks, scout, knowledge, the prompt check): the
  // shown message takes the stored text and protection details. Null when the turn ends here
  // (nothing stored, or a reply that stands as the answer).
  private async showPrepared(run: ChatTurnRun, got: PreparedUserMessage | null): Promise<PreparedUserMessage | null> {
    const { host } = this;
    const { conversationId, userMessageId, assistantMessageId, drafts } = run;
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
