// The progress of one agent prompt, told by every stage: to the window (unless the prompt came from
// a channel) and to a remote requester.
import type { RemoteChannel, RemoteEvent } from "./remote";
import type { BotHooks, BotOrigin, BotPrompt, BotRuntime } from "./bot-common";

export function promptProgress(
  hooks: Pick<BotHooks, "onProgress">,
  runtime: Pick<BotRuntime, "remoteTracker" | "log">,
  botId: string,
  origin: BotOrigin,
  remote: RemoteChannel | null,
): BotPrompt["emit"] {
  return (type, payload, requestId) => {
    const event: RemoteEvent = { type, payload, ...(requestId ? { requestId } : {}) };
    if (origin !== "channel") {
      try {
        hooks.onProgress(botId, event);
      } catch {
        /* the screen follows along on a best-effort basis */
      }
    }
    if (!remote) return;
    runtime.remoteTracker.apply({
      requestId: remote.requestId,
      mobileDeviceId: remote.mobileDeviceId,
      botId,
      type,
      payload,
      conversationId: typeof payload.conversationId === "string" ? payload.conversationId : null,
    });
    Promise.resolve()
      .then(() => remote.send({ ...event, requestId: event.requestId ?? remote.requestId }))
      .catch(() => runtime.log("WARN", "[bot-processor] failed to send remote update"));
  };
}
