// Agents answering a Telegram chat end to end: the Telegram Bot API emulator, the real back-end
// (connector, bot manager, prompt queue, outbox) and the scripted model server. Covers the streamed
// reply, approvals from the chat and from the desktop, the built-in commands from the chat, the
// approval time-out, the sender rate window and a stopped agent.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { ChannelApprovalRegistry, desktopOnlyNotice, resolvePendingApproval, TEXT } from "../src/agents/approvals";
import { botPromptParts, type BotPromptParts } from "../src/agents/bot-prompt";
import { DP_NOT_SET_UP_TEXT, DP_STORED_FAILED, NO_MODEL_TEXT, type BotProcessorDeps } from "../src/agents/bot-common";
import { RemoteTurnTracker, type RemoteEvent } from "../src/agents/remote";
import { buildBotSessionScopeKey, getActiveScopedConversation } from "../src/agents/scoped";
import { approvalsRouter } from "../src/agents/routers";
import { agentQuickActions, conversationHooks, replaceSenderGroups } from "../src/agents/runtime";
import { botTurnRunner } from "../src/agents/turn";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { loadSenderGroups, saveSenderGroup } from "../src/registry/sender-groups";
import { Registry } from "../src/registry/store";
import type { DispatchContext } from "../src/tools/dispatch";
import { listMessages } from "../src/turns/conversation-db";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { botPromptDeps } from "../test/support/records";

const TOKEN = "agent-e2e";
let emulator: ChildProcess;
let tg = "";
let bridge: BridgeProcess;
let server: ModelServer;
let db: SqlSession;
let registry: Registry;
let processor: BotPromptParts;
let deps: BotProcessorDeps;
const approvals = new ChannelApprovalRegistry();
const ran: Array<{ tool: string; input: Record<string, unknown> }> = [];
let helper = "";
let idle = "";
let guarded = "";
let keyword = "";
let chooser = "";

const until = async <T>(what: string, probe: () => Promise<T | null | undefined | false>, ms = 20_000): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const post = async (path: string, body: unknown) =>
  (
    await fetch(`${tg}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    })
  ).json();

// What the agent's bot wrote into the chat so far.
async function botTexts(chat = 42): Promise<string[]> {
  const history = await post("/getUpdatesHistory", { token: TOKEN });
  return (history.result as Array<{ message: { from?: unknown; chat_id?: unknown; text?: string } }>)
    .filter((u) => !u.message.from && String(u.message.chat_id) === String(chat))
    .map((u) => u.message.text ?? "");
}

const say = (from: { id: number; name: string }, text: string, chat = 42) =>
  post("/sendMessage", {
    botToken: TOKEN,
    from: { id: from.id, first_name: from.name, is_bot: false },
    chat: { id: chat, type: "group" },
    text,
    date: Math.floor(Date.now() / 1000),
  });

const waitForText = async (what: string, match: (t: string) => boolean, chat = 42) => {
  try {
    return await until(what, async () => (await botTexts(chat)).find(match) ?? null);
  } catch (err) {
    throw new Error(
      `${(err as Error).message}; the chat has: ${JSON.stringify((await botTexts(chat)).map((t) => t.slice(0, 80)))}`,
    );
  }
};

const model = (queue: unknown[]) =>
  fetch(`${server.url}/__control`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ mode: "ok", queue }),
  });

// How many chat requests the model server has answered so far.
const modelRequests = async () => ((await (await fetch(`${server.url}/__requests`)).json()) as unknown[]).length;

const ANN = { id: 7, name: "Ann" };
const BOB = { id: 8, name: "Bob" };
// Senders of their own for the tests that send many prompts (a sender may send ten a minute).
const DEE = { id: 11, name: "Dee" };
const EVE = { id: 12, name: "Eve" };

before(async () => {
  const script = join(dirname(process.cwd()), "tests", "fakes", "telegram-test-api", "server.js");
  emulator = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: emulator.stdout! }).once("line", (l) => resolve(Number(l.split(" ")[1])));
    emulator.once("exit", (code) => reject(new Error(`the Telegram emulator ended with ${code}`)));
  });
  tg = `http://127.0.0.1:${port}`;
  server = await startModelServer();
  bridge = await startBridge({ env: { VF_TELEGRAM_API_BASE: tg } });
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });

  const channel = await registry.channels.add({ name: "Team bot", platform: "telegram", token: TOKEN });
  await registry.channels.load();
  await registry.channels.connect(channel);
  const params = {
    provider_id: "p1",
    model: "scripted-model",
    shell_access_enabled: true,
    web_access_enabled: false,
    approval_mode: "balanced",
  };
  helper = (await registry.agents.create("Helper", params)).id;
  await registry.agents.bind(helper, { channelId: channel, platform: "telegram", chatId: "tg:42" });
  idle = (await registry.agents.create("Idle", { shell_access_enabled: false })).id;
  await registry.agents.bind(idle, { channelId: channel, platform: "telegram", chatId: "tg:43" });
  guarded = (await registry.agents.create("Guarded", { ...params, data_protection_enabled: true })).id;
  await registry.agents.bind(guarded, { channelId: channel, platform: "telegram", chatId: "tg:44" });
  keyword = (await registry.agents.create("Keyword", params)).id;
  await registry.agents.bind(keyword, {
    channelId: channel,
    platform: "telegram",
    chatId: "tg:45",
    triggerWord: "orbit",
  });
  chooser = (await registry.agents.create("Chooser", {})).id;
  await registry.agents.bind(chooser, { channelId: channel, platform: "telegram", chatId: "tg:46" });

  const tools = new ToolRegistry();
  for (const name of ["email_draft", "shell"]) {
    tools.register({
      definition: {
        name,
        description: name,
        input_schema: { type: "object", properties: {}, additionalProperties: true },
      },
      run: async (input) => (ran.push({ tool: name, input }), { content: `${name} done` }),
    });
  }
  const turnDeps = {
    transport: bridge.transport,
    db: () => appDb.get(),
    tools,
    createProvider: (c: ProviderConfig) => createModelProvider(c, { transport: bridge.transport, env: realEnv() }),
  };
  const config: ProviderConfig = {
    id: "p1",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: server.url,
    metadata: null,
    customModels: [{ modelId: "twin-model" }],
  };
  // A second provider that offers the same custom model (its own listing fails: nothing listens).
  const spare: ProviderConfig = { ...config, id: "p2", name: "Spare", baseUrl: "http://127.0.0.1:9" };
  deps = botPromptDeps({
    services: {
      transport: bridge.transport,
      db: () => appDb.get(),
      providers: async () => [config, spare],
      runTurn: botTurnRunner(turnDeps),
    },
    lookups: {
      agentName: async (id) => registry.agents.names.value[id] ?? null,
      quickAction: agentQuickActions({
        transport: bridge.transport,
        env: realEnv(),
        db: () => appDb.get(),
        registry,
        hooks: () => conversationHooks(turnDeps, realEnv()),
      }),
    },
    hooks: { setSenderGroups: (groups) => replaceSenderGroups(db, bridge.transport, groups) },
    runtime: { approvals },
  });
  processor = botPromptParts(deps);
  await processor.intake.start();
});
after(async () => {
  await bridge?.stop();
  await server?.stop();
  emulator?.kill();
});

test("a message to the bound agent is answered in the chat with the streamed reply", async () => {
  const reply = Array.from({ length: 500 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
  await model([{ text: reply, chunkChars: 1 }, { text: "Greeting" }]);
  await say(ANN, "hello agent");
  await waitForText("the 500-character reply", (t) => t === reply);
  const conv = await getActiveScopedConversation(
    db,
    helper,
    buildBotSessionScopeKey((await registry.channels.load())[0].id, "tg:42"),
  );
  assert.ok(conv);
  const rows = await listMessages(db, conv.id);
  assert.deepEqual(
    rows.slice(0, 2).map((r) => [r.role, r.content]),
    [
      ["user", "[Ann]: hello agent"],
      ["assistant", reply],
    ],
  );
  const outbox = await db.select<{ message_id: string; content: string | null; context_conversation_id: string }>(
    "SELECT message_id, content, context_conversation_id FROM outbound_channel_messages WHERE bot_id = $1",
    [helper],
  );
  assert.deepEqual(outbox, [{ message_id: rows[1].id, content: null, context_conversation_id: conv.id }]);
  // The new conversation's title comes from the model in the background.
  await until(
    "the title",
    async () =>
      (
        await getActiveScopedConversation(
          db,
          helper,
          buildBotSessionScopeKey((await registry.channels.load())[0].id, "tg:42"),
        )
      )?.title === "Greeting",
  );
});

test("an approval in the chat: only the person who asked may release it", async () => {
  await model([
    { text: "", toolCall: { id: "call_d1", name: "email_draft", arguments: { to: "team@example.com" } } },
    { text: "Drafted it." },
  ]);
  await say(ANN, "draft the weekly mail");
  const request = await until("the approval request", async () => approvals.list()[0] ?? null);
  assert.deepEqual([request.senderName, request.toolCall.name, request.desktopOnly], ["Ann", "email_draft", false]);
  const row = await until(
    "the approval row",
    async () =>
      (
        await db.select<{ payload_json: string }>(
          "SELECT payload_json FROM outbound_channel_messages WHERE kind = 'approval_request'",
        )
      )[0],
  );
  assert.equal(JSON.parse(row.payload_json).code, request.code);
  await say(BOB, `/approve ${request.code}`);
  await waitForText("the refusal", (t) => t === TEXT.onlyAsker);
  assert.equal(ran.length, 0);
  await say(ANN, `/approve ${request.code.toLowerCase()}`);
  await waitForText("the approval answer", (t) => t === TEXT.approved);
  await waitForText("the reply after the tool", (t) => t === "Drafted it.");
  assert.deepEqual(
    ran.map((r) => r.tool),
    ["email_draft"],
  );
});

test("approval replies reach the page as the back-end read them, from the chat message and from the queue", async () => {
  const seen: unknown[] = [];
  const off = await bridge.transport.listen("orlix:channel-message", ({ payload }) => {
    if (payload?.chat_id === "tg:43") seen.push(payload.approval_reply ?? null);
  });
  try {
    await say(ANN, "  /DENY\tab2c ", 43);
    await waitForText("the answer to the reply", (t) => t === TEXT.nothingWaiting, 43);
    assert.deepEqual(seen, [{ command: "deny", code: "AB2C" }]);
  } finally {
    off();
  }
  // With a trigger word in front the reply becomes the agent's queued prompt, read again there.
  const before = await modelRequests();
  await say(ANN, "orbit /approve-all", 45);
  await waitForText("the answer to the queued reply", (t) => t === TEXT.nothingWaiting, 45);
  assert.equal(await modelRequests(), before, "no model turn");
});

test("a host command is only released on the desktop", async () => {
  ran.length = 0;
  await model([
    { text: "", toolCall: { id: "call_s1", name: "shell", arguments: { command: "rm -rf build" } } },
    { text: "Cleaned up." },
  ]);
  await say(ANN, "clean the build folder");
  const request = await until("the desktop-only request", async () => approvals.list()[0] ?? null);
  assert.equal(request.desktopOnly, true);
  await waitForText("the desktop-only notice", (t) => t === desktopOnlyNotice(request.descriptor.title));
  await say(ANN, `/approve ${request.code}`);
  await waitForText("the desktop-only answer", (t) => t === TEXT.desktopOnly);
  await say(ANN, "/approve-all");
  await until(
    "the second desktop-only answer",
    async () => (await botTexts()).filter((t) => t === TEXT.desktopOnly).length === 2,
  );
  assert.equal(ran.length, 0);
  assert.ok(approvals.getById(request.id), "still waiting");
  await resolvePendingApproval(request.id, "allow", { registry: approvals, db: deps.services.db });
  await waitForText("the reply after the desktop approval", (t) => t === "Cleaned up.");
  assert.deepEqual(ran, [{ tool: "shell", input: { command: "rm -rf build" } }]);
});

test("every built-in command works from the chat: a model chosen there, then the session commands", async () => {
  const chat = 46;
  const answered = async (what: string, text: string, match: (t: string) => boolean) => {
    const before = (await botTexts(chat)).length;
    await say(DEE, text, chat);
    try {
      return await until(what, async () => (await botTexts(chat)).slice(before).find(match) ?? null);
    } catch (err) {
      throw new Error(`${(err as Error).message}; the chat has: ${JSON.stringify(await botTexts(chat))}`);
    }
  };
  await model([]);
  assert.equal(await answered("the missing model", "hello", () => true), NO_MODEL_TEXT);
  assert.equal(
    await answered("the model choice", "/model use scripted-model", () => true),
    "This agent now uses Scripted - scripted-model.",
  );
  await model([{ text: "Answered with the chosen model." }, { text: "Title" }]);
  assert.equal(await answered("the answer", "plain question", () => true), "Answered with the chosen model.");
  // A name both providers offer is a choice the chat answers by number.
  assert.equal(
    await answered("the choices", "/model use twin-model", () => true),
    [
      "I found 2 matches for `twin-model`.",
      "Reply with `/model use 1` or the full id below.",
      "1. p1:twin-model",
      "2. p2:twin-model",
    ].join("\n"),
  );
  assert.equal(
    await answered("the numbered choice", "/model use 1", () => true),
    "This agent now uses Scripted - twin-model.",
  );
  const stored = await bridge.transport.invoke("get_bot", { botId: chooser });
  assert.deepEqual([stored?.provider_id, stored?.model], ["p1", "twin-model"]);

  assert.equal(await answered("the goal status", "/goal status", () => true), "Set one with /goal <text>.");
  await model([{ text: "At ten, as every day." }]);
  assert.equal(await answered("the side reply", "/btw when is the standup?", () => true), "At ten, as every day.");
  assert.equal(
    await answered("the compaction", "/compact", () => true),
    "Nothing needed summarizing yet. Veldra Fenn waits until there is enough older history to summarize.",
  );
  const scope = buildBotSessionScopeKey((await registry.channels.load())[0].id, "tg:46");
  const before = await getActiveScopedConversation(db, chooser, scope);
  assert.equal(await answered("the fresh session", "/new", () => true), "Started a fresh session for this agent.");
  const after = await getActiveScopedConversation(db, chooser, scope);
  assert.ok(before && after && after.id !== before.id, "a new conversation for the chat");
  assert.equal(await botTexts(chat).then((t) => t.some((x) => x.includes("can only be used"))), false);
});

test("an empty reply queues nothing and settles the agent", async () => {
  const count = async () =>
    (
      await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM outbound_channel_messages WHERE bot_id = $1", [helper])
    )[0].n;
  const before = await count();
  await model([{ text: "" }]);
  await say(EVE, "say nothing");
  const conv = await getActiveScopedConversation(
    db,
    helper,
    buildBotSessionScopeKey((await registry.channels.load())[0].id, "tg:42"),
  );
  await until(
    "the empty answer",
    async () =>
      (await listMessages(db, conv!.id)).some((r) => r.role === "user" && r.content === "[Eve]: say nothing") &&
      (await bridge.transport.invoke("get_bot", { botId: helper }))!.status === "ready",
  );
  assert.equal(await count(), before, "nothing was queued");
});

test("an unanswered approval times out with its message and the tool never runs", async () => {
  ran.length = 0;
  const standing = deps.runtime.approvalTimeoutMs;
  deps.runtime.approvalTimeoutMs = 2000;
  try {
    await model([
      { text: "", toolCall: { id: "call_d2", name: "email_draft", arguments: {} } },
      { text: "Okay, leaving it." },
    ]);
    await say(ANN, "draft another one");
    await waitForText("the time-out message", (t) => t === TEXT.timedOut);
    await waitForText("the reply after the refusal", (t) => t === "Okay, leaving it.");
    assert.equal(ran.length, 0);
    assert.equal(approvals.list().length, 0);
  } finally {
    deps.runtime.approvalTimeoutMs = standing;
  }
});

test("the 11th prompt of a sender within a minute is refused; a stopped agent is refused", async () => {
  const channelId = (await registry.channels.load())[0].id;
  const submit = () =>
    processor.intake.submitBotPrompt({
      botId: idle,
      prompt: "hi",
      sender: "tg:9",
      senderName: "Cy",
      channelId,
      chatId: "tg:43",
    });
  const results: boolean[] = [];
  for (let i = 0; i < 11; i++) results.push(await submit());
  assert.deepEqual(results, [...Array(10).fill(true), false]);
  // The agent without a model says so for each accepted prompt.
  await until("ten answers", async () => (await botTexts(43)).filter((t) => t === NO_MODEL_TEXT).length === 10);
  await registry.agents.stop(idle);
  assert.equal(
    await processor.intake.submitBotPrompt({
      botId: idle,
      prompt: "hi",
      sender: "tg:10",
      senderName: "Di",
      channelId,
      chatId: "tg:43",
    }),
    false,
  );
});

test("a remote request reports its progress to the device, is tracked, and can be cancelled", async () => {
  const tracker = new RemoteTurnTracker();
  const standing = deps.runtime.remoteTracker;
  deps.runtime.remoteTracker = tracker;
  try {
    const events: RemoteEvent[] = [];
    await model([{ text: "Remote hello.", chunkChars: 4 }, { text: "Remote title" }]);
    await processor.run.processBotPrompt({
      botId: helper,
      prompt: "status please",
      sender: "phone-user",
      senderName: "Phone",
      origin: "remote",
      remote: { requestId: "req-1", mobileDeviceId: "phone-1", send: (e) => void events.push(e) },
    });
    const types = events.map((e) => e.type);
    assert.deepEqual(
      types.filter((t) => t !== "turn.text_delta"),
      ["turn.status", "turn.status", "turn.user_message", "turn.complete", "conversation.changed"],
    );
    assert.equal(
      events
        .filter((e) => e.type === "turn.text_delta")
        .map((e) => e.payload.delta)
        .join(""),
      "Remote hello.",
    );
    assert.ok(events.every((e) => e.requestId === "req-1"));
    const conv = await getActiveScopedConversation(db, helper, "remote::phone-1::" + helper);
    assert.ok(conv);
    const done = events.find((e) => e.type === "turn.complete")!.payload;
    assert.deepEqual([done.conversationId, done.content], [conv.id, "Remote hello."]);
    assert.deepEqual(
      (await listMessages(db, conv.id)).map((r) => r.content).slice(0, 2),
      ["status please", "Remote hello."],
      "no sender prefix off the chat networks",
    );
    const tracked = tracker.get({ requestId: "req-1", mobileDeviceId: "phone-1" })!;
    assert.deepEqual(
      [tracked.status, tracked.content, tracked.conversationId],
      ["completed", "Remote hello.", conv.id],
    );
    assert.equal(tracker.get({ requestId: "req-1", mobileDeviceId: "phone-2" }), null);

    // The new conversation's title comes from the model in the background; it goes first.
    await until(
      "the title",
      async () =>
        (await getActiveScopedConversation(db, helper, "remote::phone-1::" + helper))?.title === "Remote title",
    );
    // Cancelling a running remote turn ends it as cancelled without a reply.
    const later: RemoteEvent[] = [];
    await model([{ text: "x".repeat(400), chunkChars: 2, chunkDelayMs: 20 }]);
    const running = processor.run.processBotPrompt({
      botId: helper,
      prompt: "long one",
      sender: "phone-user",
      senderName: "Phone",
      origin: "remote",
      remote: { requestId: "req-2", mobileDeviceId: "phone-1", send: (e) => void later.push(e) },
    });
    await until("the first delta", async () => later.some((e) => e.type === "turn.text_delta"));
    assert.equal(processor.stops.cancel("req-2"), true);
    await running;
    assert.deepEqual(later.at(-1), {
      type: "turn.error",
      requestId: "req-2",
      payload: { message: "Cancelled.", cancelled: true },
    });
    assert.equal(tracker.get({ requestId: "req-2", mobileDeviceId: "phone-1" })?.status, "cancelled");
    assert.equal(processor.stops.cancel("req-2"), false);
  } finally {
    deps.runtime.remoteTracker = standing;
  }
});

test("the approvals tool reads and changes which sender groups may address an agent", async () => {
  const router = approvalsRouter({ db: deps.services.db as () => Promise<SqlSession>, registry, approvals });
  const ctx = { transport: bridge.transport, flags: {} } as unknown as DispatchContext;
  const call = async (name: string, input: Record<string, unknown>) => (await router({ id: "t", name, input }, ctx))!;
  const group = await saveSenderGroup(db, {
    id: "team",
    name: "Team",
    members: [{ sender_identity: "tg:7", label: "Ann" }],
  });
  assert.equal(
    (await call("set_sender_groups", { bot_id: helper, groups: ["nope"] })).content,
    "Unknown sender group: nope.",
  );
  assert.equal((await call("set_sender_groups", { groups: [group] })).isError, true);
  const set = await call("set_sender_groups", { bot_id: helper, groups: [group] });
  assert.equal(set.isError, false, set.content);
  assert.deepEqual((await bridge.transport.invoke("get_bot", { botId: helper }))!.channel_binding!.sender_group_ids, [
    group,
  ]);
  const got = JSON.parse((await call("get_sender_groups", { bot_id: helper })).content);
  assert.deepEqual(got.sender_group_ids, [group]);
  assert.deepEqual(got.groups.find((g: { id: string }) => g.id === group).members, [{ sender: "tg:7", label: "Ann" }]);
});

test("sender groups pushed by the local MCP server replace the stored ones", async () => {
  await saveSenderGroup(db, { id: "old-crew", name: "Old crew", members: [{ sender_identity: "tg:1", label: null }] });
  await bridge.transport.emit("mcp-server:set-sender-groups", {
    groups: [
      { id: "anyone", name: "Anyone", sender_identities: [], builtin: true },
      { id: "night-shift", name: "Night shift", sender_identities: ["tg:5", "tg:6"], builtin: false },
    ],
  });
  const groups = await until("the replaced groups", async () => {
    const list = await loadSenderGroups(db);
    return list.some((g) => g.id === "night-shift") && !list.some((g) => g.id === "old-crew") ? list : null;
  });
  assert.deepEqual(
    groups.map((g) => [g.id, g.members.map((m) => m.sender_identity)]),
    [
      ["anyone", []],
      ["night-shift", ["tg:5", "tg:6"]],
    ],
  );
});

test("with data protection on but not set up, nothing reaches the model and the chat is told why", async () => {
  await model([{ text: "must not be used" }]);
  const requestsBefore = await modelRequests();
  await say(ANN, "my card is 4111 1111 1111 1111", 44);
  await waitForText("the data-protection explanation", (t) => t === DP_NOT_SET_UP_TEXT, 44);
  const conv = await getActiveScopedConversation(
    db,
    guarded,
    buildBotSessionScopeKey((await registry.channels.load())[0].id, "tg:44"),
  );
  assert.deepEqual(
    (await listMessages(db, conv!.id)).map((r) => [r.role, r.content]),
    [
      ["user", DP_STORED_FAILED],
      ["assistant", DP_NOT_SET_UP_TEXT],
    ],
  );
  assert.equal(await modelRequests(), requestsBefore);
});
