// The send's outcome, once the turn ended: its end goes to extensions ("assistant.completed",
// "assistant.failed" or "assistant.stopped"), a standing goal carries on after a completed turn,
// then the shortcut's use is recorded, the chat list read again and the conversation's queue
// drained. A send that ended before any model request (a pre-send hook's reply, the scout's
// review) stops after the events.
import {
  type ChatTurnOutcome,
  continueChatGoal,
  type GoalDeps,
  newId,
  type ProviderWithModels,
  recordShortcutUse,
  type SessionTurnResult,
} from "../turns";
import type { AcceptedTurn } from "./accept";
import { publishTurnEvent } from "./extensions";
import type { Dispatch, ExpandedText, SendPipelineDeps } from "./send-types";

// What the outcome reads of the send: where it went, its expanded text, its acceptance (none when
// the turn did not start) and whether it ended before the model.
export interface EndedSend {
  readonly dispatch: Dispatch;
  readonly expanded: ExpandedText;
  readonly accepted: AcceptedTurn | null;
  readonly stoppedBeforeModel: boolean;
}

export async function sendOutcome(
  deps: SendPipelineDeps,
  ended: EndedSend,
  outcome: ChatTurnOutcome,
): Promise<boolean> {
  const { dispatch: d, accepted } = ended;
  const { store, extensions } = deps.services;
  if (accepted && outcome.result) {
    const r = outcome.result;
    publishTurnEvent(extensions, accepted.source, "assistant.completed", {
      ...accepted.fields,
      userMessageId: r.userMessageId,
      assistantMessageId: r.assistantMessageId,
      assistantContentLength: r.assistantContent.length,
      durationMs: r.durationMs,
    });
  } else if (accepted && outcome.failure) {
    const { error, aborted } = outcome.failure;
    publishTurnEvent(extensions, accepted.source, aborted ? "assistant.stopped" : "assistant.failed", {
      ...accepted.fields,
      error,
    });
  }
  if (outcome.result) continueGoal(deps, d.conversationId, d.provider, d.model, outcome.result);
  if (ended.stoppedBeforeModel) return false;
  const activity = ended.expanded.input.shortcutActivity;
  if (activity)
    await deps.services
      .db()
      .then((db) =>
        recordShortcutUse(db, d.conversationId, {
          ...activity,
          failed: !outcome.result,
          id: newId(),
          at: new Date(deps.services.env.now()),
        }),
      )
      .catch(() => {});
  await deps.chat.reloadConversations().catch(() => {});
  void store.drainer.drain(d.conversationId);
  return true;
}

// A standing goal carries on with a queued continuation when the judge says so (the queue's drain
// sends it); without goal services nothing carries on.
export function continueGoal(
  deps: SendPipelineDeps,
  conversationId: string,
  provider: ProviderWithModels,
  model: string,
  result: SessionTurnResult,
): void {
  const goals: GoalDeps | null = deps.services.goals;
  if (!goals) return;
  void continueChatGoal(
    { conversationId, sessionId: result.sessionId, reply: result.assistantContent, providerConfig: provider, model },
    goals,
  )
    .then((r) => {
      if (r?.queued) void deps.services.store.drainer.drain(conversationId);
    })
    .catch(() => {});
}
