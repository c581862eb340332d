// Agents cut off by a kill: the real back-end (fe_bridge) killed with SIGKILL while one chat's
// prompt waits for a desktop approval and another chat's turn is running (with a second prompt
// queued behind it), then started again on the same data folders. Each cut-off prompt is answered
// once in its chat with the restart notice (which the agent's conversation for that chat shows as
// well), nothing of them runs again, and a prompt that had been answered before the kill gets no
// notice. Against the Telegram Bot API emulator and the scripted model server.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, test } from "node:test";
import { ChannelApprovalRegistry, desktopOnlyNotice } from "../src/agents/approvals";
import { botPromptParts } from "../src/agents/bot-prompt";
import { buildBotSessionScopeKey, getActiveScopedConversation } from "../src/agents/scoped";
import { botTurnRunner } from "../src/agents/turn";
import { AppDatabase, DbContext } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { Registry } from "../src/registry/store";
import type { ProviderConfig } from "../src/models/types";
import { listMessages } from "../src/turns/conversation-db";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { botPromptDeps } from "../test/support/records";

const TOKEN = "agent-restart";
const NOTICE = "Veldra Fenn restarted before it could finish this request. Please send it again.";
const ANN = { id: 7, name: "Ann" };
const BOB = { id: 8, name: "Bob" };
const CAROL = { id: 9, name: "Carol" };

let emulator: ChildProcess | null = null;
let server: ModelServer | null = null;
const bridges: BridgeProcess[] = [];
let home = "";
let tg = "";
const stops: Array<() => void> = [];

after(async () => {
  for (const stop of stops) stop();
  for (const b of bridges) if (b.child.exitCode === null && b.child.signalCode === null) await b.stop().catch(() => {});
  await server?.stop();
  emulator?.kill();
  if (home) rmSync(home, { recursive: true, force: true });
});

const post = async (path: string, body: unknown) =>
  (
    await fetch(`${tg}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    })
  ).json();

// What the bot wrote into a chat so far.
async function botTexts(chat: number): Promise<string[]> {
  const history = await post("/getUpdatesHistory", { token: TOKEN });
  return (history.result as Array<{ message: { from?: unknown; chat_id?: unknown; text?: string } }>)
    .filter((u) => !u.message.from && String(u.message.chat_id) === String(chat))
    .map((u) => u.message.text ?? "");
}

const say = (from: { id: number; name: string }, text: string, chat: number) =>
  post("/sendMessage", {
    botToken: TOKEN,
    from: { id: from.id, first_name: from.name, is_bot: false },
    chat: { id: chat, type: "group" },
    text,
    date: Math.floor(Date.now() / 1000),
  });

const notices = async (chat: number) => (await botTexts(chat)).filter((t) => t === NOTICE).length;

// Timers that do not keep the test process alive: the killed run's approval and typing timers
// are never cleared by anyone.
const clock = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms).unref(),
  clearTimeout: (id: unknown) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

// One run of the application: the back-end on the data folders, the page's registry and agents.
async function run(model: ModelServer, ran: string[]) {
  const bridge = await startBridge({ home: home || undefined, keep: true, env: { VF_TELEGRAM_API_BASE: tg } });
  bridges.push(bridge);
  home = bridge.home;
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  const db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  const registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  const tools = new ToolRegistry();
  tools.register({
    definition: {
      name: "shell",
      description: "shell",
      input_schema: { type: "object", properties: {}, additionalProperties: true },
    },
    run: async (input) => (ran.push(String(input.command)), { content: "done" }),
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
    baseUrl: model.url,
    metadata: null,
    customModels: [],
  };
  const approvals = new ChannelApprovalRegistry(clock);
  const processor = botPromptParts(
    botPromptDeps({
      services: {
        transport: bridge.transport,
        db: () => appDb.get(),
        providers: async () => [config],
        runTurn: botTurnRunner(turnDeps),
      },
      runtime: { approvals, clock },
    }),
  );
  const stop = await processor.intake.start();
  stops.push(stop);
  return { bridge, registry, approvals, db };
}

const modelRequests = async (model: ModelServer) =>
  ((await (await fetch(`${model.url}/__requests`)).json()) as unknown[]).length;

test("prompts cut off by a kill are answered once with the restart notice and not run again", async () => {
  const script = join(dirname(process.cwd()), "tests", "fakes", "telegram-test-api", "server.js");
  emulator = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: emulator!.stdout! }).once("line", (l) => resolve(Number(l.split(" ")[1])));
    emulator!.once("exit", (code) => reject(new Error(`the Telegram emulator ended with ${code}`)));
  });
  tg = `http://127.0.0.1:${port}`;
  const model = await startModelServer();
  server = model;
  const ran: string[] = [];

  const first = await run(model, ran);
  const channel = await first.registry.channels.add({ name: "Team bot", platform: "telegram", token: TOKEN });
  await first.registry.channels.load();
  await first.registry.channels.connect(channel);
  const params = {
    provider_id: "p1",
    model: "scripted-model",
    shell_access_enabled: true,
    web_access_enabled: false,
    approval_mode: "balanced",
  };
  const agents: Record<number, string> = {};
  for (const [chat, name] of [
    [42, "Cleaner"],
    [43, "Writer"],
    [44, "Greeter"],
  ] as const) {
    agents[chat] = (await first.registry.agents.create(name, params)).id;
    await first.registry.agents.bind(agents[chat], { channelId: channel, platform: "telegram", chatId: `tg:${chat}` });
  }
  await fetch(`${model.url}/__control`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      mode: "ok",
      queue: [
        { when: "say hello", text: "Hello Carol." },
        {
          when: "clean the build folder",
          text: "",
          toolCall: { id: "call_rm", name: "shell", arguments: { command: "rm -rf build" } },
        },
        // A turn that is still running when the process is killed.
        { when: "write the long report", text: "Report ".repeat(100), chunkChars: 1, chunkDelayMs: 500 },
      ],
    }),
  });

  // Answered before the kill: no notice later.
  await say(CAROL, "say hello", 44);
  await until("the answer in chat 44", async () => (await botTexts(44)).includes("Hello Carol."));
  // Waiting for a desktop approval.
  await say(ANN, "clean the build folder", 42);
  const request = await until("the approval request", async () => first.approvals.list()[0] ?? null);
  assert.equal(request.desktopOnly, true);
  await until("the desktop-only notice", async () =>
    (await botTexts(42)).includes(desktopOnlyNotice(request.descriptor.title)),
  );
  // Running, and one more prompt queued behind it.
  await say(BOB, "write the long report", 43);
  await until(
    "the running turn",
    async () => (await first.bridge.transport.invoke("get_bot", { botId: agents[43] }))?.status === "processing",
  );
  await say(BOB, "and a summary", 43);
  await until(
    "the queued prompt",
    async () => (await first.bridge.transport.invoke("get_bot", { botId: agents[43] }))?.queue_length === 1,
  );

  first.bridge.child.kill("SIGKILL");
  await new Promise<void>((r) =>
    first.bridge.child.exitCode !== null || first.bridge.child.signalCode !== null
      ? r()
      : first.bridge.child.once("exit", () => r()),
  );
  const requestsAtKill = await modelRequests(model);

  // The start after the kill, as the application starts: its agents restored, its channels reconnected.
  const second = await run(model, ran);
  await second.registry.agents.load();
  await second.registry.reconnectChannels();
  for (const chat of [42, 43])
    await until(`the restart notice in chat ${chat}`, async () => (await notices(chat)) >= (chat === 43 ? 2 : 1));
  // Nothing more comes: one notice per cut-off prompt, none for the answered one.
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual([await notices(42), await notices(43), await notices(44)], [1, 2, 0]);
  assert.equal(second.approvals.list().length, 0);
  assert.deepEqual(ran, [], "the tool waiting for approval never ran");
  for (const chat of [42, 43]) {
    const bot = await second.bridge.transport.invoke("get_bot", { botId: agents[chat] });
    assert.deepEqual([bot?.status, bot?.queue_length], ["ready", 0]);
  }
  assert.equal(await modelRequests(model), requestsAtKill, "no prompt was run again");
  // The agent's conversation for each chat shows the notice as its chat got it, once per prompt.
  const shown = async (chat: number) => {
    const conv = await getActiveScopedConversation(
      second.db,
      agents[chat],
      buildBotSessionScopeKey(channel, `tg:${chat}`),
    );
    return conv ? (await listMessages(second.db, conv.id)).filter((m) => m.content === NOTICE).length : 0;
  };
  await until("the notices in the conversations", async () => (await shown(42)) === 1 && (await shown(43)) === 2);
  assert.equal(await shown(44), 0);
  // A later start has nothing left to tell.
  await until(
    "the notes cleared",
    async () => (await second.db.select<{ n: number }>("SELECT COUNT(*) AS n FROM channel_prompt_receipts"))[0].n === 0,
  );
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual([await shown(42), await shown(43)], [1, 2]);
});
