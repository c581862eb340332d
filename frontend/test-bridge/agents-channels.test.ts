// Agents on Telegram and Discord as a chat user meets them, end to end: the Telegram Bot API
// emulator, the Discord fake, the real back-end and the scripted model server. A file outside the
// agent's folders is refused before any approval is asked; a pressed Discord approval switches its
// buttons off; a message to a stopped agent is answered once per chat within ten minutes.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { ChannelApprovalRegistry } from "../src/agents/approvals";
import { botPromptParts } from "../src/agents/bot-prompt";
import { AGENT_STOPPED_TEXT, STOPPED_NOTICE_MS } from "../src/agents/bot-common";
import { replaceSenderGroups } from "../src/agents/runtime";
import { botTurnRunner } from "../src/agents/turn";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { Registry } from "../src/registry/store";
import { OUTSIDE_ROOTS, OUTSIDE_ROOTS_HINT } from "../src/tools/workspace";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { realEnv } from "../test/support/real-env";
import { botPromptDeps } from "../test/support/records";

const TG_TOKEN = "agents-channels";
let emulator: ChildProcess;
let discord: ChildProcess;
let tg = "";
let dc = "";
let bridge: BridgeProcess;
let models: ModelServer;
let db: SqlSession;
let registry: Registry;
let workspace = "";
let clockOffset = 0;
const approvals = new ChannelApprovalRegistry();
const logged: string[] = [];
const ran: Array<{ tool: string; input: Record<string, unknown> }> = [];
const agents: Record<string, string> = {};

const postJson = async (url: string, body: unknown) =>
  (
    await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })
  ).json();

const firstPort = (child: ChildProcess, what: string) =>
  new Promise<number>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (l) => resolve(Number(l.split(" ")[1])));
    child.once("exit", (code) => reject(new Error(`${what} ended with ${code}`)));
  });

const model = (queue: unknown[]) =>
  fetch(`${models.url}/__control`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ mode: "ok", queue }),
  });
const modelRequests = async () =>
  (await (await fetch(`${models.url}/__requests`)).json()) as Array<{
    body: { messages?: Array<{ role: string; content: unknown }> };
  }>;

// Telegram: a user's message, and what the bot wrote into a chat.
const tgSay = (chat: number, text: string) =>
  postJson(`${tg}/sendMessage`, {
    botToken: TG_TOKEN,
    from: { id: 7, first_name: "Ann", is_bot: false },
    chat: { id: chat, type: "group" },
    text,
    date: Math.floor(Date.now() / 1000),
  });
async function tgTexts(chat: number): Promise<string[]> {
  const history = (await postJson(`${tg}/getUpdatesHistory`, { token: TG_TOKEN })).result as Array<{
    message: { from?: unknown; chat_id?: unknown; text?: string };
  }>;
  return history
    .filter((u) => !u.message.from && String(u.message.chat_id) === String(chat))
    .map((u) => u.message.text ?? "");
}

// Discord: the REST calls the bot made, and a message that mentions it.
type DiscordCall = {
  method: string;
  path: string;
  body: { content?: string; components?: Array<{ components: Array<{ custom_id: string; disabled?: boolean }> }> };
};
const dcCalls = async () => ((await (await fetch(`${dc}/_control/state`)).json()) as { calls: DiscordCall[] }).calls;
let discordIds = 3000;
const dcSay = (channel: string, text: string) =>
  postJson(`${dc}/_control/dispatch`, {
    t: "MESSAGE_CREATE",
    d: {
      id: String(discordIds++),
      channel_id: channel,
      author: { id: "42", username: "ann", bot: false },
      content: `<@999> ${text}`,
      mentions: [{ id: "999" }],
    },
  });
const dcTexts = async (channel: string) =>
  (await dcCalls())
    .filter((c) => c.method === "POST" && c.path === `/channels/${channel}/messages`)
    .map((c) => c.body.content ?? "");

const approvalRows = async (botId: string) =>
  (
    await db.select<{ n: number }>(
      "SELECT COUNT(*) AS n FROM outbound_channel_messages WHERE bot_id = $1 AND kind = 'approval_request'",
      [botId],
    )
  )[0].n;

before(async () => {
  const root = dirname(process.cwd());
  emulator = spawn(process.execPath, [join(root, "tests", "fakes", "telegram-test-api", "server.js")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  tg = `http://127.0.0.1:${await firstPort(emulator, "the Telegram emulator")}`;
  discord = spawn("/usr/bin/python3", [join(root, "tests", "fakes", "discord_fake.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  dc = `http://127.0.0.1:${await firstPort(discord, "the Discord fake")}`;
  models = await startModelServer();
  bridge = await startBridge({ env: { VF_TELEGRAM_API_BASE: tg, VF_DISCORD_API_BASE: dc } });
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  const telegram = await registry.channels.add({ name: "Team bot", platform: "telegram", token: TG_TOKEN });
  const disc = await registry.channels.add({ name: "Guild bot", platform: "discord", token: "good" });
  await registry.channels.load();
  await registry.channels.connect(telegram);
  await registry.channels.connect(disc);
  await until(
    "the Discord gateway session",
    async () => ((await (await fetch(`${dc}/_control/state`)).json()) as { ready: number }).ready >= 1,
  );

  workspace = mkdtempSync(join(tmpdir(), "vf-agent-folders-"));
  const params = { provider_id: "p1", model: "scripted-model", workspace_path: workspace, approval_mode: "balanced" };
  const make = async (name: string, binding: { channelId: string; platform: string; chatId: string }) => {
    agents[name] = (await registry.agents.create(name, params)).id;
    await registry.agents.bind(agents[name], binding);
  };
  await make("tg-reader", { channelId: telegram, platform: "telegram", chatId: "tg:45" });
  await make("dc-reader", { channelId: disc, platform: "discord", chatId: "discord:555" });
  await make("tg-sleeper", { channelId: telegram, platform: "telegram", chatId: "tg:46" });

  const tools = new ToolRegistry();
  for (const name of ["read_file", "email_draft"]) {
    tools.register({
      definition: {
        name,
        description: name,
        input_schema: { type: "object", properties: {}, additionalProperties: true },
      },
      run: async (input) => (ran.push({ tool: name, input }), { content: `${name} done` }),
    });
  }
  const config: ProviderConfig = {
    id: "p1",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: models.url,
    metadata: null,
    customModels: [],
  };
  const processor = botPromptParts(
    botPromptDeps({
      services: {
        transport: bridge.transport,
        db: () => appDb.get(),
        providers: async () => [config],
        runTurn: botTurnRunner({
          transport: bridge.transport,
          db: () => appDb.get(),
          tools,
          createProvider: (c: ProviderConfig) =>
            createModelProvider(c, { transport: bridge.transport, env: realEnv() }),
        }),
      },
      hooks: { setSenderGroups: (groups) => replaceSenderGroups(db, bridge.transport, groups) },
      runtime: {
        approvals,
        log: (_level, message) => void logged.push(message),
        clock: {
          now: () => Date.now() + clockOffset,
          setTimeout: (f, ms) => setTimeout(f, ms),
          clearTimeout: (id) => clearTimeout(id as NodeJS.Timeout),
        },
      },
    }),
  );
  await processor.intake.start();
});
after(async () => {
  await bridge?.stop();
  await models?.stop();
  emulator?.kill();
  discord?.kill();
  if (workspace) rmSync(workspace, { recursive: true, force: true });
});

// The text of the tool result the model got back for a call, from its next request.
async function toolResultSent(callId: string): Promise<string | null> {
  for (const r of await modelRequests()) {
    for (const m of r.body.messages ?? []) {
      const x = m as { role: string; tool_call_id?: string; content: unknown };
      if (x.role === "tool" && x.tool_call_id === callId)
        return typeof x.content === "string" ? x.content : JSON.stringify(x.content);
    }
  }
  return null;
}

test("a file outside the agent's folders is refused before any approval, on Telegram and on Discord", async () => {
  const refusal = `${OUTSIDE_ROOTS}. ${OUTSIDE_ROOTS_HINT}`;
  const roads = [
    { name: "tg-reader", say: () => tgSay(45, "read the hosts file"), texts: () => tgTexts(45) },
    { name: "dc-reader", say: () => dcSay("555", "read the hosts file"), texts: () => dcTexts("555") },
  ];
  for (const [i, road] of roads.entries()) {
    const callId = `call_outside_${i}`;
    const answer = `I cannot read it (${road.name}).`;
    await model([
      { text: "", toolCall: { id: callId, name: "read_file", arguments: { path: "/etc/hosts" } } },
      { text: answer },
    ]);
    await road.say();
    // Either the agent's answer arrives, or (the fault) an approval is asked.
    await until(
      `${road.name}: the answer or an approval`,
      async () => approvals.list().length > 0 || (await road.texts()).includes(answer),
    );
    assert.deepEqual(
      approvals.list().map((a) => a.descriptor.title),
      [],
      `${road.name}: no approval is asked`,
    );
    assert.equal(await approvalRows(agents[road.name]), 0, `${road.name}: no approval request reaches the chat`);
    assert.equal(await toolResultSent(callId), refusal);
    assert.deepEqual(ran, []);
  }
});

test("a pressed Discord approval switches its buttons off", async () => {
  await model([
    { text: "", toolCall: { id: "call_dc_draft", name: "email_draft", arguments: { to: "team@example.com" } } },
    { text: "Drafted it on Discord." },
  ]);
  await dcSay("555", "draft the weekly mail");
  const prompt = await until("the approval prompt with its buttons", async () =>
    (await dcCalls()).find(
      (c) => c.method === "POST" && c.path === "/channels/555/messages" && c.body.components?.length,
    ),
  );
  const buttons = prompt.body.components![0].components;
  assert.deepEqual(
    buttons.map((b) => b.disabled),
    [false, false, false],
  );
  const approve = buttons.find((b) => b.custom_id.startsWith("veldra:approve:"))!;
  await postJson(`${dc}/_control/dispatch`, {
    t: "INTERACTION_CREATE",
    d: {
      id: "9001",
      type: 3,
      token: "itok",
      channel_id: "555",
      member: { user: { id: "42", username: "ann" } },
      data: { custom_id: approve.custom_id },
      message: { id: "1", channel_id: "555", content: prompt.body.content, components: prompt.body.components },
    },
  });
  await until("the reply after the approval", async () => (await dcTexts("555")).includes("Drafted it on Discord."));
  const edit = await until("the edit of the approval prompt", async () =>
    (await dcCalls()).find((c) => c.method === "PATCH" && c.path === "/channels/555/messages/1"),
  );
  assert.deepEqual(
    edit.body.components![0].components.map((b) => [b.custom_id, b.disabled]),
    buttons.map((b) => [b.custom_id, true]),
  );
  const answer = (await dcCalls()).find((c) => c.path === "/interactions/9001/itok/callback");
  assert.deepEqual(answer?.body, { type: 4, data: { content: "Got it.", flags: 64 } });
  assert.deepEqual(
    ran.map((r) => r.tool),
    ["email_draft"],
  );
});

test("a message to a stopped agent is answered once, and again only after ten minutes", async () => {
  await registry.agents.stop(agents["tg-sleeper"]);
  const told = async () => (await tgTexts(46)).filter((t) => t === AGENT_STOPPED_TEXT).length;
  await tgSay(46, "are you there?");
  await until("the stopped notice", async () => (await told()) === 1);
  const skipped = () =>
    logged.filter((m) => m.includes(`agent ${agents["tg-sleeper"]} is stopped; its chat tg:46 was told so already`))
      .length;
  await tgSay(46, "hello?");
  await tgSay(46, "anyone?");
  await until("both messages seen and left untold", async () => skipped() === 2);
  assert.equal(await told(), 1, "one notice within ten minutes");
  clockOffset = STOPPED_NOTICE_MS;
  await tgSay(46, "now?");
  await until("the notice after ten minutes", async () => (await told()) === 2);
  const queued = await db.select<{ n: number }>(
    "SELECT COUNT(*) AS n FROM outbound_channel_messages WHERE chat_id = 'tg:46' AND content = $1",
    [AGENT_STOPPED_TEXT],
  );
  assert.equal(queued[0].n, 2);
  const rows = await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM sessions WHERE bot_id = $1", [
    agents["tg-sleeper"],
  ]);
  assert.equal(rows[0].n, 0, "the stopped agent took no prompt");
});
