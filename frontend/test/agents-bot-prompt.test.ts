// Submission of agent prompts: refusals, the sender rate window, per-agent draining and scope keys;
// a stop during the prompt's personal-data check.
import assert from "node:assert/strict";
import { test } from "node:test";
import { botPromptParts } from "../src/agents/bot-prompt";
import { DP_STORED_STOPPED, scopeKeyFor, type BotProcessingRequest } from "../src/agents/bot-common";
import { PromptIntake } from "../src/agents/bot-intake";
import { buildBotConversationTitle, buildHandoffWorkspaceAccess } from "../src/agents/scoped";
import type { AnswerOf } from "../src/contract";
import type { SqlRunner } from "../src/db/session";
import type { ExternalTurnInit, ExternalTurnView } from "../src/turns/external-turn";
import { botState } from "./support/answers";
import { FakeEnv, FakeTransport } from "./support/fake";
import { botPromptDeps } from "./support/records";

type BotStatus = AnswerOf<"get_bot"> extends infer B ? (NonNullable<B> extends { status: infer S } ? S : never) : never;

function setup(status: BotStatus = "ready") {
  const env = new FakeEnv();
  const queue: Array<Record<string, unknown>> = [];
  const transport = new FakeTransport({
    get_bot: ({ botId }) => (botId === "b1" ? botState({ id: "b1", status }) : null),
    enqueue_bot_prompt: (a) => {
      queue.push({
        prompt: a.prompt,
        sender: a.sender,
        sender_name: a.senderName,
        channel_id: a.channelId,
        chat_id: a.chatId,
        conversation_id: a.conversationId,
        metadata: a.metadata,
        queued_at: "2026-01-01T00:00:00.000Z",
      });
      return { queued: true, dropped: false, queue_length: queue.length };
    },
    dequeue_bot_prompt: () => queue.shift() ?? null,
    set_bot_error: () => null,
    complete_bot_processing: () => null,
  });
  const deps = botPromptDeps({
    services: {
      transport,
      db: async () => {
        throw new Error("no database here");
      },
      providers: async () => [],
      runTurn: async () => {
        throw new Error("no turns here");
      },
    },
    runtime: {
      clock: {
        now: () => env.now(),
        setTimeout: (f, ms) => env.setTimeout(f, ms),
        clearTimeout: (id) => env.clearTimeout(id),
      },
    },
  });
  const processed: BotProcessingRequest[] = [];
  // What runs each prompt the intake hands on (by default: noted down).
  let handle = async (req: BotProcessingRequest): Promise<void> => void processed.push(req);
  const processor = new PromptIntake(
    deps.services,
    deps.lookups,
    deps.hooks,
    deps.runtime,
    { onChannelMessage: async () => {} },
    { processBotPrompt: async (req) => (await handle(req), false) },
  );
  const onPrompt = (f: (req: BotProcessingRequest) => Promise<void>) => (handle = f);
  return { env, transport, processor, processed, onPrompt };
}

test("a stopped or unknown agent is refused at submission and nothing is queued", async () => {
  const stopped = setup("stopped");
  assert.equal(await stopped.processor.submitBotPrompt({ botId: "b1", prompt: "hi", sender: "ann" }), false);
  assert.equal(await stopped.processor.submitBotPrompt({ botId: "nobody", prompt: "hi", sender: "ann" }), false);
  assert.equal(stopped.transport.named("enqueue_bot_prompt").length, 0);
});

test("the 11th prompt of one sender within 60 s is refused; other senders, later prompts and the local user pass", async () => {
  const { env, transport, processor, processed } = setup();
  for (let i = 0; i < 10; i++)
    assert.equal(
      await processor.submitBotPrompt({ botId: "b1", prompt: `p${i}`, sender: "ann", channelId: "tg", chatId: "42" }),
      true,
    );
  assert.equal(
    await processor.submitBotPrompt({ botId: "b1", prompt: "p10", sender: "ann", channelId: "tg", chatId: "42" }),
    false,
  );
  assert.equal(transport.named("enqueue_bot_prompt").length, 10);
  assert.equal(
    await processor.submitBotPrompt({ botId: "b1", prompt: "hi", sender: "bob", channelId: "tg", chatId: "42" }),
    true,
  );
  for (let i = 0; i < 12; i++)
    assert.equal(await processor.submitBotPrompt({ botId: "b1", prompt: "local", origin: "local" }), true);
  env.time += 60_000;
  assert.equal(
    await processor.submitBotPrompt({ botId: "b1", prompt: "later", sender: "ann", channelId: "tg", chatId: "42" }),
    true,
  );
  // Queued prompts reach processing with the dequeued fields and their defaults.
  assert.deepEqual(processed[0], {
    botId: "b1",
    prompt: "p0",
    sender: "ann",
    senderName: "Unknown sender",
    channelId: "tg",
    chatId: "42",
    conversationId: null,
    source: "user",
  });
  const local = transport.named("enqueue_bot_prompt").find((c) => c.args.prompt === "local")!.args;
  assert.deepEqual([local.sender, local.senderName], ["__local_user__", "You"]);
});

test("a prompt arriving while the agent drains is picked up by the running drain", async () => {
  const { transport, processor, processed, onPrompt } = setup();
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  onPrompt(async (req) => {
    processed.push(req);
    if (req.prompt === "first") await gate;
  });
  const first = processor.submitBotPrompt({
    botId: "b1",
    prompt: "first",
    sender: "ann",
    channelId: "tg",
    chatId: "42",
  });
  await new Promise((r) => setImmediate(r));
  assert.equal(
    await processor.submitBotPrompt({ botId: "b1", prompt: "second", sender: "ann", channelId: "tg", chatId: "42" }),
    true,
  );
  assert.deepEqual(
    processed.map((p) => p.prompt),
    ["first"],
    "one prompt per agent at a time",
  );
  release();
  await first;
  assert.deepEqual(
    processed.map((p) => p.prompt),
    ["first", "second"],
  );
  assert.equal(processor.queue.isProcessing("b1"), false);
  assert.equal(transport.named("set_bot_error").length, 0);
});

test("a failing prompt records the agent's error and the drain goes on", async () => {
  const { transport, processor, onPrompt } = setup();
  onPrompt(async (req) => {
    if (req.prompt === "bad") throw new Error("Agent b1 is stopped");
  });
  await processor.submitBotPrompt({ botId: "b1", prompt: "bad", sender: "ann", channelId: "tg", chatId: "42" });
  assert.deepEqual(
    transport.named("set_bot_error").map((c) => c.args),
    [{ botId: "b1", error: "Agent b1 is stopped" }],
  );
});

test("scope keys, titles and merged folder access", () => {
  const binding = { channel_id: "tg", chat_id: "tg:7", platform: "telegram" };
  assert.equal(scopeKeyFor("channel", "b1", { channelId: "c9", chatId: "tg:42", sender: "ann", binding }), "c9::tg:42");
  assert.equal(scopeKeyFor("channel", "b1", { channelId: "", chatId: "", sender: "ann", binding }), "tg::tg:7");
  assert.equal(scopeKeyFor("channel", "b1", { channelId: "", chatId: "", sender: "ann" }), "bot::default");
  assert.equal(scopeKeyFor("local", "b1", { channelId: "", chatId: "", sender: "x" }), "local::b1");
  assert.equal(
    scopeKeyFor("remote", "b1", {
      channelId: "",
      chatId: "",
      sender: "ann",
      remote: { requestId: "r", mobileDeviceId: "phone", send: () => {} },
    }),
    "remote::phone::b1",
  );
  assert.equal(scopeKeyFor("remote", "b1", { channelId: "", chatId: "", sender: "" }), "remote::mobile::b1");

  assert.equal(buildBotConversationTitle("  "), "Agent Conversation");
  assert.equal(buildBotConversationTitle("a\n\n b"), "Agent: a b");
  assert.equal(buildBotConversationTitle("x".repeat(41)), `Agent: ${"x".repeat(40)}…`);
  assert.equal(buildBotConversationTitle("x".repeat(40)), `Agent: ${"x".repeat(40)}`);

  assert.deepEqual(
    buildHandoffWorkspaceAccess({
      sourceWorkspacePath: " /home/u/proj ",
      sourceDirectoryAccess: [
        { path: "/data", access: "read_only" },
        { path: "/home/u/proj/sub", access: "read_write" },
        { path: "", access: "read_write" },
      ],
      targetWorkspacePath: "/home/u/agent",
      targetDirectoryAccess: [
        { path: "/data/", access: "read_write" },
        { path: "/home", access: "read_only" },
      ],
    }),
    {
      workspacePath: "/home/u/proj",
      directoryAccess: [
        { path: "/data", access: "read_write" },
        { path: "/home/u/agent", access: "read_write" },
      ],
    },
  );
});

// An agent with data protection on, answering a local prompt in conversation c1; the redaction
// command waits until `release`, and the model turn until it is stopped.
function checkedTurn() {
  let redacting!: () => void;
  const redactStarted = new Promise<void>((resolve) => (redacting = resolve));
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  let turning!: () => void;
  const turnStarted = new Promise<void>((resolve) => (turning = resolve));
  const transport = new FakeTransport({
    get_bot: () => botState({ id: "b1", provider_id: "p1", model: "m1", data_protection_enabled: true }),
    data_protection_status: () => ({ ready: true }),
    data_protection_redact_text: async ({ text }) => {
      redacting();
      await held;
      return { redacted_text: String(text), changed: false, spans: [], model: { id: "m", variant: "q4" } };
    },
    complete_bot_processing: () => null,
  });
  const stored: Array<{ sql: string; params: unknown[] }> = [];
  const db: SqlRunner = {
    select: async <T>(sql: string) => (/FROM conversations c WHERE c\.id = \$1/.test(sql) ? [conversation] : []) as T[],
    execute: async (sql: string, params: unknown[] = []) => (
      stored.push({ sql, params }),
      { rowsAffected: 1, lastInsertId: null }
    ),
  };
  let stop: (() => void) | undefined;
  const shown: string[] = [];
  const ends: unknown[] = [];
  const view: ExternalTurnView = {
    event: () => {},
    setUserContent: (text) => void shown.push(text),
    askPermission: () => {},
    clearPermission: () => {},
    askClarification: () => {},
    end: (outcome) => void ends.push(outcome),
  };
  const { run: processor } = botPromptParts(
    botPromptDeps({
      services: {
        transport,
        db: async () => db,
        providers: async () => [{ id: "p1", name: "P", type: "openai", apiKey: "", baseUrl: "http://127.0.0.1:9" }],
        runTurn: (input) => {
          turning();
          return new Promise((_, reject) =>
            input.signal?.addEventListener("abort", () =>
              reject(Object.assign(new Error("stopped"), { name: "AbortError" })),
            ),
          );
        },
      },
      lookups: { dataProtection: { sleep: async () => {} } },
      hooks: { liveView: (_conversationId: string, init: ExternalTurnInit) => ((stop = init.stop), view) },
    }),
  );
  const run = processor.processBotPrompt({
    botId: "b1",
    prompt: "Привет, Алиса 🌸",
    sender: "local",
    senderName: "You",
    conversationId: "c1",
    origin: "local",
  });
  const userRows = () =>
    stored.filter((s) => /INSERT INTO messages/.test(s.sql) && s.params[2] === "user").map((s) => s.params[3]);
  return { run, redactStarted, release, turnStarted, stop: () => stop?.(), shown, ends, userRows };
}

test("a stop during an agent's prompt check stores that nothing was sent; a stop after the check does not", async () => {
  const during = checkedTurn();
  await during.redactStarted;
  during.stop();
  during.release();
  await during.run;
  assert.deepEqual(during.userRows(), [DP_STORED_STOPPED]);
  assert.equal(DP_STORED_STOPPED, "Data Protection check stopped. Nothing was sent.");
  assert.deepEqual(during.shown, [DP_STORED_STOPPED]);
  assert.deepEqual(during.ends[0], { cancelled: true });

  const after = checkedTurn();
  after.release();
  await after.turnStarted;
  after.stop();
  await after.run;
  assert.deepEqual(after.userRows(), []);
  assert.deepEqual(after.shown, ["Привет, Алиса 🌸"]);
  assert.deepEqual(after.ends[0], { cancelled: true });
});

const queueSnapshot = (conversationId: string, running: boolean) => ({
  conversation_id: conversationId,
  is_running: running,
  queued: [],
  pending_steers: [],
  pending_steer_count: 0,
  interrupt_requested: false,
});

// The agent's conversation c1 as the database answers it.
const conversation = {
  id: "c1",
  title: "Agent: hi",
  session_id: "s1",
  workspace_path: null,
  directory_access_json: "[]",
  provider_id: "p1",
  model: "m1",
  working_style: null,
  folder_id: null,
  bot_id: "b1",
  computer_use_enabled: 0,
  search_lens_enabled: 0,
  data_protection_enabled: null,
  data_protection_tool_outputs_enabled: null,
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
};

// An agent whose goal queues one continuation after a local turn in conversation c1.
function goalAgent() {
  const queue: Array<Record<string, unknown>> = [];
  const transport = new FakeTransport({
    get_bot: () => botState({ id: "b1", provider_id: "p1", model: "m1" }),
    dequeue_bot_prompt: () => queue.shift() ?? null,
    complete_bot_processing: () => null,
    turn_queue_begin: ({ conversationId }) => queueSnapshot(String(conversationId), true),
    turn_queue_finish: ({ conversationId }) => queueSnapshot(String(conversationId), false),
  });
  const db: SqlRunner = {
    select: async <T>(sql: string) => (/FROM conversations c WHERE c\.id = \$1/.test(sql) ? [conversation] : []) as T[],
    execute: async () => ({ rowsAffected: 1, lastInsertId: null }),
  };
  const turns: string[] = [];
  let continued = false;
  const deps = botPromptDeps({
    services: {
      transport,
      db: async () => db,
      providers: async () => [{ id: "p1", name: "P", type: "openai", apiKey: "", baseUrl: "http://127.0.0.1:9" }],
      runTurn: async (input) => {
        turns.push(input.modelInputContent);
        return {
          sessionId: "s1",
          userMessageId: input.userMessageId,
          assistantMessageId: input.assistantMessageId,
          assistantContent: "done",
          assistantReasoning: "",
          toolCalls: [],
          warnings: [],
          compacted: false,
          durationMs: 0,
          usage: { inputTokens: 0, outputTokens: 0 },
        };
      },
    },
    lookups: {
      goals: {
        isStale: async () => false,
        afterTurn: async () => {
          if (continued) return false;
          continued = true;
          queue.push({
            prompt: "keep going",
            sender: "",
            sender_name: "",
            channel_id: "",
            chat_id: "",
            conversation_id: "c1",
            metadata: { kind: "goal" },
            queued_at: "2026-01-01T00:00:00.000Z",
          });
          return true;
        },
      },
    },
  });
  return { transport, turns, parts: botPromptParts(deps) };
}

test("a goal's continuation queued by a local turn runs once that turn has ended, never beside it", async () => {
  const { transport, turns, parts } = goalAgent();
  const busy: number[] = [];
  const unwatch = parts.run.busyAgents.subscribe((s) => void busy.push(s.size));
  assert.equal(
    await parts.intake.submitBotPrompt({
      botId: "b1",
      prompt: "Aufräumen, bitte",
      origin: "local",
      conversationId: "c1",
    }),
    true,
  );
  for (let i = 0; i < 500 && (turns.length < 2 || parts.intake.queue.isProcessing("b1")); i++)
    await new Promise((r) => setImmediate(r));
  unwatch();
  assert.deepEqual(turns, ["Aufräumen, bitte", "keep going"]);
  const order = transport.calls
    .map((c) => c.cmd)
    .filter((c) => c === "turn_queue_finish" || c === "dequeue_bot_prompt");
  assert.deepEqual(
    order.slice(0, 2),
    ["turn_queue_finish", "dequeue_bot_prompt"],
    "the queue is read once the first turn has ended",
  );
  assert.deepEqual(busy.slice(0, 4), [0, 1, 0, 1], "one prompt of the agent at a time");
});

// A chat prompt queued with its note r1 whose turn answers "Привет 👋"; `refuse` makes the outbox
// refuse the reply.
async function chatPromptWithNote(refuse: boolean) {
  const queue: Array<Record<string, unknown>> = [
    {
      prompt: "Grüß dich",
      sender: "7",
      sender_name: "Ann",
      channel_id: "ch1",
      chat_id: "tg:42",
      queued_at: "2026-01-01T00:00:00.000Z",
      receipt_id: "r1",
    },
  ];
  const transport = new FakeTransport({
    get_bot: () => botState({ id: "b1", provider_id: "p1", model: "m1" }),
    dequeue_bot_prompt: () => queue.shift() ?? null,
    complete_bot_processing: () => null,
    set_bot_error: () => null,
    send_channel_typing: () => null,
    clear_channel_prompt_receipt: () => null,
    queue_channel_outbox_message: () => {
      if (refuse) throw "database is locked";
      return { id: "o1", queued: true };
    },
  });
  const db: SqlRunner = {
    select: async <T>(sql: string) => (/FROM conversations c WHERE c\.id = \$1/.test(sql) ? [conversation] : []) as T[],
    execute: async () => ({ rowsAffected: 1, lastInsertId: null }),
  };
  const deps = botPromptDeps({
    services: {
      transport,
      db: async () => db,
      providers: async () => [{ id: "p1", name: "P", type: "openai", apiKey: "", baseUrl: "http://127.0.0.1:9" }],
      runTurn: async (input) => ({
        sessionId: "s1",
        userMessageId: input.userMessageId,
        assistantMessageId: input.assistantMessageId,
        assistantContent: "Привет 👋",
        assistantReasoning: "",
        toolCalls: [],
        warnings: [],
        compacted: false,
        durationMs: 0,
        usage: { inputTokens: 0, outputTokens: 0 },
      }),
    },
  });
  await botPromptParts(deps).intake.drainQueue("b1");
  return transport.calls.filter(
    (c) => c.cmd === "queue_channel_outbox_message" || c.cmd === "clear_channel_prompt_receipt",
  );
}

test("a chat prompt's note goes with its queued reply, and is cleared once when no reply took it", async () => {
  const replied = await chatPromptWithNote(false);
  assert.deepEqual(
    replied.map((c) => [c.cmd, c.args.receiptId]),
    [["queue_channel_outbox_message", "r1"]],
    "the reply takes the note along; nothing clears it again",
  );
  const refused = await chatPromptWithNote(true);
  assert.deepEqual(
    refused.map((c) => [c.cmd, c.args.receiptId]),
    [
      ["queue_channel_outbox_message", "r1"],
      ["clear_channel_prompt_receipt", "r1"],
    ],
    "a reply the outbox refused leaves the note to be cleared",
  );
});
