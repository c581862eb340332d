// The send's acceptance, once the turn started and its message shows: "message.sent" and
// "assistant.started" go to extensions, and the sender learns that the turn took the prompt (a
// queued prompt counts as sent from here). The returned record names the turn for the events of
// its outcome (`outcome.ts`).
import { publishTurnEvent, type ExtensionPlatform } from "./extensions";
import type { Dispatch, SendRun } from "./send-types";

export interface AcceptedTurn {
  readonly source: "chat" | "queue";
  // What every event of this turn carries.
  readonly fields: Readonly<Record<string, unknown>>;
}

export function acceptTurn(platform: ExtensionPlatform | undefined, send: SendRun, d: Dispatch): AcceptedTurn {
  const accepted: AcceptedTurn = Object.freeze({
    source: send.targeted ? "queue" : "chat",
    fields: Object.freeze({
      conversationId: d.conversationId,
      workspacePath: d.workspacePath,
      providerId: d.providerId,
      model: d.model,
      userContentLength: send.content.length,
    }),
  });
  publishTurnEvent(platform, accepted.source, "message.sent", accepted.fields);
  publishTurnEvent(platform, accepted.source, "assistant.started", accepted.fields);
  try {
    send.accepted(d.conversationId);
  } catch {
    /* the sender's callback never fails the turn */
  }
  return accepted;
}
