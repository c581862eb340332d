// Agents' turns seen from the desktop, over the real back-end and the scripted model server: a turn
// in the open conversation streams there, its approvals and questions are answered in the chat, the
// task list shows what waits on approval, saved shortcut uses land in the session's activity, and
// the protected prompt travels to a phone only when its listed redactions cannot rebuild it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { ChannelApprovalRegistry } from "../src/agents/approvals";
import { botPromptParts, type BotPromptParts } from "../src/agents/bot-prompt";
import {
  LOCAL_BOT_SENDER_ID,
  LOCAL_BOT_SENDER_NAME,
  type BotProcessingRequest,
  type BotProcessorDeps,
} from "../src/agents/bot-common";
import type { RemoteEvent } from "../src/agents/remote";
import { buildLocalBotSessionScopeKey, getOrCreateScopedBotConversation } from "../src/agents/scoped";
import { botTurnRunner } from "../src/agents/turn";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { parseJsonOr } from "../src/contract/json";
import { createModelProvider } from "../src/models/providers";
import { Registry } from "../src/registry/store";
import type { SessionTask } from "../src/tools/todo";
import { CLARIFICATION_TEXTS, ClarificationRegistry } from "../src/turns/clarification";
import { listMessages } from "../src/turns/conversation-db";
import type { ProviderConfig } from "../src/models/types";
import { AssistantStore } from "../src/turns/store";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { installRedactionModel, makeRedactionModel, type RedactionModel } from "../test/support/redaction-model";
import { botPromptDeps } from "../test/support/records";

let bridge: BridgeProcess;
let server: ModelServer;
let redaction: RedactionModel | undefined;
let db: SqlSession;
let processor: BotPromptParts;
let deps: BotProcessorDeps;
let store: AssistantStore;
let helper = "";
let guarded = "";
const ran: string[] = [];
const progress: RemoteEvent[] = [];
const session: { tasks: SessionTask[] } = { tasks: [] };
const questions = new ClarificationRegistry();

const until = async <T>(
  what: string,
  probe: () => T | null | undefined | false | Promise<T | null | undefined | false>,
  ms = 20_000,
): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

const model = (queue: unknown[]) =>
  fetch(`${server.url}/__control`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ mode: "ok", queue }),
  });
// The last model request whose messages mention `needle` (titles are asked for in the background).
const requestWith = async (needle: string) => {
  const all = (await (await fetch(`${server.url}/__requests`)).json()) as Array<{ body: { messages?: unknown[] } }>;
  return JSON.stringify(
    all.filter((r) => JSON.stringify(r.body.messages ?? []).includes(needle)).at(-1)?.body.messages ?? null,
  );
};
const titled = (conversationId: string) =>
  until(
    "the background title",
    async () =>
      (await db.select<{ title: string }>("SELECT title FROM conversations WHERE id = $1", [conversationId]))[0]
        ?.title === "Title",
  );

before(async () => {
  // The generated redaction model, installed where the back-end keeps it.
  redaction = makeRedactionModel();
  [bridge, server] = await Promise.all([
    startBridge({ env: { VF_FE_BRIDGE_DP_ASSETS: JSON.stringify(redaction.assets) } }),
    startModelServer(),
  ]);
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  db = await appDb.get();
  installRedactionModel(bridge.home, redaction);

  const registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  const params = {
    provider_id: "p1",
    model: "scripted-model",
    shell_access_enabled: true,
    web_access_enabled: false,
    approval_mode: "balanced",
  };
  helper = (await registry.agents.create("Helper", params)).id;
  guarded = (await registry.agents.create("Guarded", { ...params, data_protection_enabled: true })).id;

  const tools = new ToolRegistry();
  tools.register({
    definition: {
      name: "shell",
      description: "shell",
      input_schema: { type: "object", properties: {}, additionalProperties: true },
    },
    run: async (input) => (ran.push(String(input.command)), { content: "shell done" }),
  });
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
    customModels: [],
  };
  store = new AssistantStore({ transport: bridge.transport, env: realEnv(), db: () => appDb.get() } as never);
  deps = botPromptDeps({
    services: {
      transport: bridge.transport,
      db: () => appDb.get(),
      providers: async () => [config],
      runTurn: botTurnRunner(turnDeps),
    },
    lookups: { dataProtection: { sleep: async () => {} }, sessionTasks: async () => session },
    hooks: { liveView: (id, init) => store.external.begin(id, init), onProgress: (_, e) => void progress.push(e) },
    runtime: { approvals: new ChannelApprovalRegistry(), clarifications: questions },
  });
  processor = botPromptParts(deps);
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.stop()]);
  redaction?.remove();
});

const local = (botId: string, prompt: string, conversationId: string): BotProcessingRequest => ({
  botId,
  prompt,
  sender: LOCAL_BOT_SENDER_ID,
  senderName: LOCAL_BOT_SENDER_NAME,
  origin: "local",
  conversationId,
});

async function openConversation(botId: string, scopeKey = buildLocalBotSessionScopeKey(botId)): Promise<string> {
  const conv = await getOrCreateScopedBotConversation(db, {
    botId,
    scopeKey,
    titleSeed: "Helper",
    providerId: "p1",
    model: "scripted-model",
  });
  store.current.value = conv.id;
  return conv.id;
}

async function sessionState(conversationId: string): Promise<Record<string, unknown>> {
  const rows = await db.select<{ state_json: string }>(
    "SELECT s.state_json FROM sessions s JOIN conversations c ON c.session_id = s.id WHERE c.id = $1",
    [conversationId],
  );
  return parseJsonOr(rows[0]?.state_json, {});
}

test("a turn in the open conversation streams there; its approval is answered on the card and holds the task meanwhile", async () => {
  const conv = await openConversation(helper);
  session.tasks = [
    { id: "t1", content: "Clean the build", status: "in_progress" },
    { id: "t2", content: "Report", status: "pending" },
  ];
  progress.length = 0;
  const reply = "Cleaned up the build folder and nothing else was touched.";
  await model([
    { text: "", toolCall: { id: "call_s1", name: "shell", arguments: { command: "rm -rf build" } } },
    { text: reply, chunkChars: 2, chunkDelayMs: 15 },
    { text: "Title" },
  ]);
  const seen: string[] = [];
  const stop = store.live.subscribe((all) => {
    for (const a of Object.values(all)) if (a.content && a.content !== seen.at(-1)) seen.push(a.content);
  });
  try {
    const running = processor.run.processBotPrompt(local(helper, "clean the build folder", conv));
    const pending = await until("the permission card", () => store.conversations.view(conv).pendingPermission);
    assert.equal(store.conversations.view(conv).assistantState, "awaiting_permission");
    assert.deepEqual(
      store.conversations
        .view(conv)
        .messages.map((m) => [m.role, m.content])
        .slice(-2),
      [
        ["user", "clean the build folder"],
        ["assistant", ""],
      ],
    );
    assert.deepEqual(session.tasks[0], {
      id: "t1",
      content: "Clean the build",
      status: "waiting_on_approval",
      detail: pending.title,
    });
    assert.equal(ran.length, 0);
    assert.equal(store.resolvePermission(conv, "allow"), true);
    await running;
    assert.deepEqual(ran, ["rm -rf build"]);
    assert.deepEqual(session.tasks[0], { id: "t1", content: "Clean the build", status: "in_progress" });
    // The phone-style progress carried both task changes.
    const tasks = progress
      .filter((e) => e.type === "turn.tasks")
      .map((e) => (e.payload.tasks as Array<{ status: string }>)[0].status);
    assert.deepEqual(tasks, ["waiting_on_approval", "in_progress"]);
  } finally {
    stop();
  }
  assert.ok(
    seen.some((c) => c.length > 0 && c.length < reply.length && reply.startsWith(c)),
    `the answer grew in the chat: ${JSON.stringify(seen)}`,
  );
  assert.equal(seen.at(-1), reply);
  const view = store.conversations.view(conv);
  assert.equal(view.assistantState, "idle");
  assert.equal(view.messages.at(-1)!.content, reply);
  assert.deepEqual(
    view.messages.at(-1)!.toolCalls?.map((c) => [c.name, c.status]),
    [["shell", "completed"]],
  );
  assert.deepEqual(Object.keys(store.live.value), []);
  await titled(conv);
});

const ASK = {
  title: "Pick a target",
  questions: [
    {
      id: "env",
      type: "single_choice",
      title: "Where to?",
      options: [
        { id: "stage", label: "Staging" },
        { id: "prod", label: "Production" },
      ],
    },
  ],
};

test("questions of an agent's turn wait for the open chat: answered there, or dismissed there for a chat-network prompt", async () => {
  const conv = await openConversation(helper);
  progress.length = 0;
  await model([
    { text: "", toolCall: { id: "call_q1", name: "request_clarification", arguments: ASK } },
    { text: "Deploying to staging." },
  ]);
  const running = processor.run.processBotPrompt(local(helper, "deploy it", conv));
  const asked = await until("the questions", () => store.conversations.view(conv).pendingClarification?.request);
  assert.equal(store.conversations.view(conv).assistantState, "awaiting_clarification");
  assert.deepEqual(
    questions.list().map((q) => q.id),
    [asked.id],
  );
  const status = await until("the waiting status", () =>
    progress.find((e) => e.type === "turn.status" && e.payload.status === "awaiting_clarification"),
  );
  assert.equal(status.payload.activity, "questions");
  assert.equal(
    (progress.find((e) => e.type === "clarification.request")?.payload.request as { id: string }).id,
    asked.id,
  );
  assert.deepEqual(
    ((await sessionState(conv)).clarifications as Array<{ id: string; status: string }>).map((c) => [c.id, c.status]),
    [[asked.id, "pending"]],
  );
  assert.equal(
    store.resolveClarificationRequest(conv, {
      requestId: asked.id,
      answers: [{ questionId: "env", selectedOptionIds: ["stage"] }],
    }),
    true,
  );
  await running;
  assert.equal(store.conversations.view(conv).messages.at(-1)!.content, "Deploying to staging.");
  assert.match(await requestWith("call_q1"), /\\"selectedOptionIds\\":\[\\"stage\\"\]/);
  assert.equal(((await sessionState(conv)).clarifications as Array<{ status: string }>).at(-1)!.status, "submitted");
  assert.equal(progress.filter((e) => e.type === "turn.status").at(-1)?.payload.status, "running");

  // A chat-network prompt cannot be stopped; dismissing the questions in the open chat lets it go on.
  const channelConv = await openConversation(helper, "bot::default");
  await model([
    { text: "", toolCall: { id: "call_q2", name: "request_clarification", arguments: ASK } },
    { text: "Okay, I'll wait for a decision." },
    { text: "Title" },
  ]);
  const channel = processor.run.processBotPrompt({
    botId: helper,
    prompt: "deploy it",
    sender: "tg:7",
    senderName: "Ann",
    origin: "channel",
  });
  const second = await until(
    "the second questions",
    () => store.conversations.view(channelConv).pendingClarification?.request,
  );
  store.cancelStream(channelConv);
  await channel;
  const rows = await listMessages(db, channelConv);
  assert.equal(rows.at(-1)!.content, "Okay, I'll wait for a decision.");
  assert.ok((await requestWith("call_q2")).includes(CLARIFICATION_TEXTS.inactive));
  assert.equal(
    ((await sessionState(channelConv)).clarifications as Array<{ id: string; status: string }>).at(-1)!.status,
    "cancelled",
  );
  assert.equal(second.conversationId, channelConv);
  assert.deepEqual(questions.list(), []);
  assert.equal(store.conversations.view(channelConv).assistantState, "idle");
  await titled(channelConv);
});

test("a saved shortcut's use is recorded in the session's activity, completed or failed", async () => {
  const conv = await openConversation(helper);
  await db.execute(
    `INSERT INTO shortcuts (id, scope_type, bot_id, name, description, prompt_template) VALUES ('sc1', 'global', NULL, 'deploy', 'd', 'Deploy the site.')`,
  );
  await model([{ text: "Deployed." }]);
  await processor.run.processBotPrompt(local(helper, "/deploy  to staging ", conv));
  assert.notEqual(await requestWith("Deploy the site.\\n\\nExtra context from me:\\nto staging"), "null");
  const runTurn = deps.services.runTurn;
  deps.services.runTurn = async () => {
    throw new Error("The engine is down.");
  };
  try {
    await assert.rejects(processor.run.processBotPrompt(local(helper, "/deploy", conv)), /The engine is down\./);
  } finally {
    deps.services.runTurn = runTurn;
  }
  await model([{ text: "Fine." }]);
  await processor.run.processBotPrompt(local(helper, "plain words", conv));
  const activity = ((await sessionState(conv)).activity as Array<Record<string, unknown>>).map(
    ({ id, at, ...rest }) => (assert.ok(id && at), rest),
  );
  assert.deepEqual(activity, [
    {
      kind: "command",
      commandName: "deploy",
      title: "Ran shortcut /deploy",
      detail: "to staging",
      status: "completed",
      tone: "conversation",
    },
    {
      kind: "command",
      commandName: "deploy",
      title: "Shortcut /deploy failed",
      detail: null,
      status: "failed",
      tone: "conversation",
    },
  ]);
});

test("a protected prompt goes to the phone as its redactions, with the text only when they cannot rebuild it", async () => {
  const sent: RemoteEvent[] = [];
  const remote = (requestId: string, extra: Partial<BotProcessingRequest> = {}) =>
    processor.run.processBotPrompt({
      botId: guarded,
      prompt: "mail me at bob@example.com",
      sender: "phone-user",
      senderName: "Phone",
      origin: "remote",
      remote: { requestId, mobileDeviceId: "phone-1", send: (e) => void sent.push(e) },
      ...extra,
    });
  const userMessage = (requestId: string) =>
    sent.filter((e) => e.requestId === requestId && e.type === "turn.user_message").at(-1)!.payload;

  await model([{ text: "Noted." }, { text: "Title" }]);
  await remote("r1");
  await titled(sent.find((e) => e.type === "turn.complete")!.payload.conversationId as string);
  const covered = userMessage("r1");
  assert.equal(covered.content, undefined, "one span, one listed redaction");
  const dp = covered.dataProtection as { state: string; spanCount: number; redactions: Array<{ replacement: string }> };
  assert.deepEqual(
    [dp.state, dp.spanCount, dp.redactions.map((r) => r.replacement)],
    ["protected", 1, ["[redacted: email]"]],
  );
  assert.ok(!JSON.stringify(sent).includes("bob@example.com"));

  // The model also read a second address the stored text does not hold: the text travels along.
  await model([{ text: "Noted again." }]);
  await remote("r2", { modelContext: "Copy bob@example.com as well." });
  const partial = userMessage("r2");
  assert.equal((partial.dataProtection as { spanCount: number }).spanCount, 2);
  assert.equal(partial.content, "mail me at [redacted: private email]");
});
