// A stopped agent's chat against the real back-end and the scripted Telegram fake: the chat is told
// the agent is stopped, and when the service refuses that notice (the bot was blocked: 403) the
// agent stays stopped with no error of its own; started again, it answers the chat.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { botPromptParts } from "../src/agents/bot-prompt";
import { botTurnRunner } from "../src/agents/turn";
import { AGENT_STOPPED_TEXT, NO_MODEL_TEXT } from "../src/agents/bot-common";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { Registry } from "../src/registry/store";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { startTelegramFake, type TelegramFake } from "../test/support/telegram-fake";
import { botPromptDeps } from "../test/support/records";

const TOKEN = "4343:STOPPED-AGENT";
let fake: TelegramFake | undefined;
let bridge: BridgeProcess;
let db: SqlSession;
let registry: Registry;
let update = 1;

const post = (path: string, body: unknown) =>
  fetch(`${fake!.base}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
const say = (text: string) =>
  post("/_control/updates", {
    token: TOKEN,
    updates: [
      {
        update_id: update++,
        message: {
          message_id: update,
          date: Math.floor(Date.now() / 1000),
          chat: { id: 42, type: "private" },
          from: { id: 7, is_bot: false, first_name: "Ann" },
          text,
        },
      },
    ],
  });
const sends = async () =>
  ((await (await fetch(`${fake!.base}/_control/calls`)).json()) as Array<{ method: string; body: { text?: string } }>)
    .filter((c) => c.method === "sendMessage")
    .map((c) => c.body.text ?? "");

before(async () => {
  fake = await startTelegramFake();
  bridge = await startBridge({ env: { VF_TELEGRAM_API_BASE: fake.base } });
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  await botPromptParts(
    botPromptDeps({
      services: {
        transport: bridge.transport,
        db: () => appDb.get(),
        providers: async () => [],
        runTurn: botTurnRunner({
          transport: bridge.transport,
          db: () => appDb.get(),
          tools: new ToolRegistry(),
          createProvider: () => {
            throw new Error("this test has no model");
          },
        }),
      },
    }),
  ).intake.start();
});
after(async () => {
  await bridge?.stop();
  fake?.stop();
});

test("a refused stopped-agent notice leaves the agent stopped, and started again it answers", async () => {
  const channel = await registry.channels.add({ name: "Team bot", platform: "telegram", token: TOKEN });
  await registry.channels.load();
  await registry.channels.connect(channel);
  const agent = (await registry.agents.create("Paused", {})).id;
  await registry.agents.bind(agent, { channelId: channel, platform: "telegram", chatId: "tg:42" });
  await registry.agents.stop(agent);

  // The service refuses the notice for good: the bot was blocked.
  await post("/_control/config", { send_script: [403] });
  await say("are you there?");
  await until("the refused notice", async () => {
    const rows = await db.select<{ status: string; bot_id: string; content: string }>(
      "SELECT status, bot_id, content FROM outbound_channel_messages",
    );
    return rows.length === 1 && rows[0].status === "failed" ? rows : null;
  });
  assert.deepEqual(await sends(), [AGENT_STOPPED_TEXT]);
  // The outbox reports its delivery outcome right after recording it.
  await new Promise((r) => setTimeout(r, 300));
  const bot = await bridge.transport.invoke("get_bot", { botId: agent });
  assert.deepEqual([bot?.status, bot?.last_error], ["stopped", null]);

  await registry.agents.start(agent);
  await say("and now?");
  await until("the answer", async () => (await sends()).includes(NO_MODEL_TEXT));
  // (A text the service cannot read as Markdown is sent again as plain text: one answer, two calls.)
  assert.deepEqual([...new Set(await sends())], [AGENT_STOPPED_TEXT, NO_MODEL_TEXT]);
});
