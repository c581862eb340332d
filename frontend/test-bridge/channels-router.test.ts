// The channel tools against the real back-end and a Telegram peer on loopback: an end-to-end setup
// leaves a connected channel, a bound agent and durable rows; answers hold no token; a message
// leaves through the outbox.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { Registry } from "../src/registry/store";
import type { DispatchContext } from "../src/tools/dispatch";
import { channelsRouter } from "../src/agents/channels-router";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startTelegramFake, type TelegramFake } from "../test/support/telegram-fake";

const TOKEN = "4242:BRIDGE-SECRET";
let fake: TelegramFake | undefined;
let base = "";
let bridge: BridgeProcess;
let db: SqlSession;
let registry: Registry;
before(async () => {
  fake = await startTelegramFake();
  base = fake.base;
  process.env.VF_TELEGRAM_API_BASE = base;
  bridge = await startBridge();
  const appDb = new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {}));
  db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
});
after(async () => {
  await bridge?.stop();
  fake?.stop();
});

test("setup, listing and a message through the channel tools", async () => {
  const router = channelsRouter({ registry });
  const ctx = { transport: bridge.transport, flags: {} } as unknown as DispatchContext;
  const call = async (name: string, input: Record<string, unknown> = {}) => {
    const r = await router({ id: "c", name, input }, ctx);
    assert.ok(r, name);
    assert.ok(!r.content.includes("BRIDGE-SECRET"), `${name} leaked the token: ${r.content}`);
    return r;
  };

  const setup = await call("setup_telegram_channel", {
    bot_token: TOKEN,
    chat_id: "777",
    sender_ids: ["55"],
    bot_name: "Desk",
  });
  assert.equal(setup.isError, false, setup.content);
  assert.match(setup.content, /^1\. Telegram is connected as vf_bot\./);

  const channels = JSON.parse((await call("list_channels")).content);
  assert.equal(channels.length, 1);
  assert.deepEqual(
    [channels[0].platform, channels[0].connected, channels[0].has_token, channels[0].auto_connect],
    ["telegram", true, true, true],
  );
  const stored = await db.select<{ token: string; auto_connect_enabled: number }>(
    "SELECT token, auto_connect_enabled FROM channels",
  );
  assert.deepEqual(stored, [{ token: TOKEN, auto_connect_enabled: 1 }]);

  const bots = JSON.parse((await call("list_bots")).content);
  assert.equal(bots.length, 1);
  assert.deepEqual(bots[0].channel, {
    channel_id: channels[0].id,
    platform: "telegram",
    chat_id: "777",
    trigger_word: null,
    sender_group_ids: ["desk-senders"],
    remote_route_id: null,
  });
  const live = await bridge.transport.invoke("list_bots");
  assert.deepEqual(
    [live[0].channel_binding!.chat_id, live[0].channel_binding!.sender_group_ids],
    ["tg:777", ["desk-senders"]],
  );
  const members = await db.select<{ sender_identity: string }>(
    "SELECT sender_identity FROM sender_group_members WHERE group_id = 'desk-senders'",
  );
  assert.deepEqual(members, [{ sender_identity: `telegram:${channels[0].id}:55` }]);

  // A second connection with the same token is refused before the back-end is asked.
  const again = await call("connect_telegram", { bot_token: TOKEN, name: "Copy" });
  assert.equal(again.isError, true);
  assert.match(again.content, /^The token for "Telegram" is already connected\.$/);

  const sent = await call("send_channel_message", {
    channel_id: channels[0].id,
    chat_id: "777",
    text: "hello from a tool",
  });
  assert.equal(sent.isError, false, sent.content);
  const sends = await (await fetch(`${base}/_control/sends?after=0&timeout=15`)).json();
  assert.ok(JSON.stringify(sends).includes("hello from a tool"), JSON.stringify(sends));

  const off = await call("disconnect_channel", { channel_id: channels[0].id });
  assert.equal(off.isError, false);
  const status = JSON.parse((await call("get_channel_status", { channel_id: channels[0].id })).content);
  assert.deepEqual([status.connected, status.auto_connect], [false, false]);
});
