import type { SessionTurnResult } from "../turns";
import type { ExtensionPlatform, LifecycleRequest } from "./extensions";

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
