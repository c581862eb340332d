// A turn that runs outside the store (an agent's turn) shown live in the open conversation, with
// its permission and clarification requests answered from the chat like the store's own.
import type { ClarificationRequest, ClarificationResponse, TurnEvent } from "./events";
import type { PendingPermission } from "./conversation-views";
import { reduceTurnEvent } from "./live-answer";
import { cloneAnswer, emptyAnswer } from "./timeline";
import type { RunningTurn, TurnHost } from "./turn-host";

export interface ExternalTurnInit {
  userMessageId: string;
  assistantMessageId: string;
  userContent: string;
  model?: string | null;
  providerName?: string | null;
  providerType?: string | null;
  // The chat's stop control; without it stopping only clears the view's requests.
  stop?: () => void;
}

// Decisions an external turn receives: "allow", "deny", "allow_session", "always_allow", "bypass_all".
export interface ExternalTurnView {
  event(e: TurnEvent): void;
  setUserContent(text: string): void;
  askPermission(request: PendingPermission, answer: (decision: string) => void): void;
  clearPermission(): void;
  askClarification(
    request: ClarificationRequest,
    handlers: { resolve(r: ClarificationResponse): void; reject(e: unknown): void },
  ): void;
  end(outcome: { content?: string; error?: string | null; cancelled?: boolean }): void;
}

const DECISION_OF_CHOICE: Record<string, string> = {
  allow_once: "allow",
  allow_session: "allow_session",
  always_allow: "always_allow",
  always_allow_prefix: "always_allow",
  bypass_all: "bypass_all",
  deny: "deny",
};

// The turns that run outside the store shown live in the open conversation.
export class ExternalTurns {
  constructor(private readonly host: TurnHost) {}

  // A turn that runs outside this store (an agent's turn) shown live in the open conversation: the
  // user message and an empty streaming answer appear at once, the turn's events drive the answer,
  // and its permission and clarification requests are answered from the chat like the store's own.
  // Null when the conversation is not the open one or already runs a turn here.
  begin(conversationId: string, init: ExternalTurnInit): ExternalTurnView | null {
    const { host } = this;
    if (host.conversations.current.value !== conversationId || host.turns.has(conversationId)) return null;
    const { userMessageId, assistantMessageId } = init;
    const createdAt = new Date(host.deps.env.now() || Date.now()).toISOString();
    const answer = emptyAnswer(assistantMessageId);
    const abort = new AbortController();
    abort.signal.addEventListener("abort", () => init.stop?.(), { once: true });
    const turn: RunningTurn = { abort, answer, permission: null, clarification: null };
    host.turns.set(conversationId, turn);
    host.conversations.patch(conversationId, (v) => ({
      messages: [
        ...v.messages.filter((m) => m.id !== userMessageId && m.id !== assistantMessageId),
        { id: userMessageId, role: "user", content: init.userContent, createdAt },
        {
          id: assistantMessageId,
          role: "assistant",
          content: "",
          createdAt,
          model: init.model ?? null,
          providerName: init.providerName ?? null,
          providerType: init.providerType ?? null,
        },
      ],
      assistantState: "streaming",
      pendingPermission: null,
      pendingClarification: null,
      error: null,
    }));
    host.answers.publish(answer, true);
    let ended = false;
    const live = () => !ended && host.turns.get(conversationId) === turn;
    return {
      event: (e) => {
        if (!live()) return;
        const now = reduceTurnEvent(host.conversations, conversationId, answer, e);
        if (now !== null) host.answers.publish(answer, now);
      },
      setUserContent: (text) => {
        if (!live()) return;
        host.conversations.patch(conversationId, (v) => ({
          messages: v.messages.map((m) => (m.id === userMessageId ? { ...m, content: text } : m)),
        }));
      },
      askPermission: (request, answerWith) => {
        if (!live()) return;
        turn.permission = (choice) => {
          turn.permission = null;
          host.conversations.patch(conversationId, (v) => ({
            pendingPermission: v.pendingPermission?.requestId === request.requestId ? null : v.pendingPermission,
          }));
          answerWith(DECISION_OF_CHOICE[choice] ?? "deny");
        };
        host.conversations.patch(conversationId, { pendingPermission: request });
        reduceTurnEvent(host.conversations, conversationId, answer, {
          type: "permission_request",
          toolCallId: request.toolCall.id,
        });
        host.answers.publish(answer, true);
      },
      clearPermission: () => {
        if (!live()) return;
        turn.permission = null;
        host.conversations.patch(conversationId, (v) => ({
          pendingPermission: null,
          assistantState: v.pendingPermission ? "streaming" : v.assistantState,
        }));
      },
      askClarification: (request, handlers) => {
        if (!live()) return;
        host.conversations.patch(conversationId, (v) =>
          v.pendingClarification?.request.id === request.id
            ? {}
            : { pendingClarification: { request }, assistantState: "awaiting_clarification" },
        );
        turn.clarification = {
          resolve: (r) => {
            turn.clarification = null;
            handlers.resolve(r);
          },
          reject: (e) => {
            turn.clarification = null;
            handlers.reject(e);
          },
        };
      },
      end: (outcome) => {
        if (!live()) return;
        ended = true;
        host.answers.flushLive();
        const final = host.answers.live.value[assistantMessageId] ?? answer;
        const content = outcome.content ?? final.content;
        const nothing = !content && !final.reasoning && final.toolCalls.length === 0;
        host.conversations.patch(conversationId, (v) => ({
          messages:
            outcome.cancelled && nothing
              ? v.messages.filter((m) => m.id !== assistantMessageId)
              : v.messages.map((m) =>
                  m.id === assistantMessageId
                    ? {
                        ...m,
                        content,
                        reasoning: final.reasoning || undefined,
                        toolCalls: final.toolCalls.map((c) => ({ ...c })),
                        timeline: cloneAnswer(final).timeline,
                        cancelled: outcome.cancelled || undefined,
                      }
                    : m,
                ),
          error: outcome.error ?? v.error,
        }));
        host.answers.dropLive(assistantMessageId);
        host.turns.delete(conversationId);
        host.conversations.patch(conversationId, {
          assistantState: "idle",
          pendingPermission: null,
          pendingClarification: null,
        });
        if (host.drainer.marked.has(conversationId)) void host.drainer.drain(conversationId);
      },
    };
  }
}
