// The window's bot processor during start-up: a prompt from a chat network or from the window that
// comes before automation start-up is ready waits for it, instead of being lost or refused.
import assert from "node:assert/strict";
import { test } from "node:test";
import { signal } from "@preact/signals";
import { submitBotPrompt } from "../src/agents/bot-prompt";
import { mountBotProcessor } from "../src/agents/runtime";
import { botState } from "./support/answers";
import { FakeEnv, FakeTransport } from "./support/fake";

test("prompts that come before automation start-up is ready are taken once it is", async () => {
  const env = new FakeEnv();
  const queue: Array<Record<string, unknown>> = [];
  const transport = new FakeTransport({
    get_bot: ({ botId }) => (botId === "b1" ? botState({ id: "b1", status: "ready" }) : null),
    enqueue_bot_prompt: (a) => {
      queue.push({
        prompt: a.prompt,
        sender: a.sender,
        sender_name: a.senderName,
        channel_id: a.channelId,
        chat_id: a.chatId,
        conversation_id: a.conversationId,
        metadata: null,
        queued_at: "2026-01-01T00:00:00.000Z",
      });
      return { queued: true, dropped: false, queue_length: queue.length };
    },
    dequeue_bot_prompt: () => queue.shift() ?? null,
    set_bot_error: () => null,
    complete_bot_processing: () => null,
  });
  const automationReady = signal(false);
  // The turns themselves fail here (no database): taking the prompts is what is looked at.
  const unmount = mountBotProcessor({
    automationReady,
    transport,
    env,
    db: async () => {
      throw new Error("no database here");
    },
    registry: null,
    log: () => {},
  });
  try {
    await env.flush();
    // A chat network's message and the window's next message to an agent, right after the window opened.
    transport.fire("orlix:bot-prompt", {
      bot_id: "b1",
      prompt: "hello desk",
      sender: "7",
      sender_name: "Ann",
      chat_id: "tg:42",
      channel_id: "c1",
    });
    let accepted = false;
    const local = submitBotPrompt({
      botId: "b1",
      prompt: "Was kommt als Nächstes?",
      conversationId: "conv-1",
      origin: "local",
      onAccepted: () => (accepted = true),
    });
    await env.flush();
    assert.equal(transport.named("get_bot").length, 0, "nothing is taken before start-up is ready");
    assert.equal(accepted, false);

    automationReady.value = true;
    await env.flush();
    assert.deepEqual(
      transport.named("enqueue_bot_prompt").map((c) => [c.args.prompt, c.args.sender, c.args.chatId]),
      [["hello desk", "7", "tg:42"]],
      "the chat network's prompt is not lost",
    );
    assert.equal(queue.length, 0, "and it was taken from the agent's queue");
    assert.equal(await local, true, "the window's prompt is accepted, not refused");
    assert.equal(accepted, true);
  } finally {
    unmount();
  }
});
