// The agent and channel registry against the real back-end: restore after a restart, folder
// checks, token clashes, sender policy, stored-field rules and a create whose record fails.
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { FOLDER_MISSING, readStoredAgents, storeAgent } from "../src/registry/agents";
import { loadSenderGroups, pushSenderPolicy, saveSenderGroup, senderPolicy } from "../src/registry/sender-groups";
import { Registry } from "../src/registry/store";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

async function open(bridge: BridgeProcess) {
  const ctx = new DbContext(bridge.transport);
  const appDb = new AppDatabase(ctx, async () => {});
  const db = await appDb.get();
  const errors: string[] = [];
  const registry = new Registry(bridge.transport, () => appDb.get(), { error: (m) => errors.push(m) });
  return { db, registry, errors };
}

const ids = (list: Array<{ id: string }>) => list.map((a) => a.id).sort();

test("agents survive a restart; a deleted custom folder lists an error and is not registered", async () => {
  const first = await startBridge({ keep: true });
  let home = first.home;
  try {
    const { registry } = await open(first);
    const managed = await registry.agents.create("Helper", {});
    const folder = join(home, "work");
    mkdirSync(folder);
    const custom = await registry.agents.create("Custom", { workspace_path: folder });
    assert.deepEqual(ids(registry.agents.list.value), ids([managed, custom]));
    await first.stop();
    rmSync(folder, { recursive: true });

    const second = await startBridge({ home, keep: true });
    try {
      const { registry: again } = await open(second);
      const loaded = await again.agents.load();
      const byId = new Map(loaded.map((a) => [a.id, a]));
      assert.equal(byId.get(managed.id)?.name, "Helper");
      assert.notEqual(byId.get(managed.id)?.status, "error");
      assert.equal(byId.get(custom.id)?.status, "error");
      assert.equal(byId.get(custom.id)?.last_error, FOLDER_MISSING);
      const live = await second.transport.invoke("list_bots");
      assert.deepEqual(ids(live), [managed.id]);
      const restores = second.transport.calls.filter((c) => c === "restore_bot").length;
      assert.equal(restores, 1);
    } finally {
      await second.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a create whose record cannot be saved rejects and leaves no agent behind", async () => {
  const bridge = await startBridge();
  try {
    const { db, registry, errors } = await open(bridge);
    // A trigger that refuses every new agent row stands in for a failing disk.
    await db.execute("CREATE TRIGGER refuse_bots BEFORE INSERT ON bots BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
    await assert.rejects(registry.agents.create("Doomed", {}), /could not be saved: .*disk refused/);
    assert.deepEqual(await bridge.transport.invoke("list_bots"), []);
    assert.deepEqual(errors, ["[orlixStore] failed to persist bot:"]);
  } finally {
    await bridge.stop();
  }
});

test("a second channel with a connected channel's token is refused without a back-end call", async () => {
  const bridge = await startBridge();
  try {
    const { db, registry } = await open(bridge);
    const a = await registry.channels.add({ name: "Main bot", platform: "telegram", token: "123:abc" });
    const b = await registry.channels.add({ name: "Copy", platform: "telegram", token: "123:abc" });
    await db.execute("UPDATE channels SET auto_connect_enabled = 1 WHERE id = $1", [a]);
    await registry.channels.load();
    registry.channels.list.value = registry.channels.list.value.map((c) =>
      c.id === a ? { ...c, connected: true } : c,
    );
    const before = bridge.transport.calls.length;
    await assert.rejects(registry.channels.connect(b), { message: 'The token for "Main bot" is already connected.' });
    assert.deepEqual(bridge.transport.calls.slice(before), []);
    assert.equal(
      registry.channels.list.value.find((c) => c.id === b)?.error,
      'The token for "Main bot" is already connected.',
    );
    // A status event for a channel whose automatic connection is off leaves it disconnected.
    registry.channels.applyStatus({ id: b, connected: true, bot_name: "x" });
    assert.equal(registry.channels.list.value.find((c) => c.id === b)?.connected, false);
    // A channel that a remote route uses is not removed.
    await registry.savePreset({
      name: "Team chat",
      channel_id: a,
      platform: "telegram",
      address: "12345",
      trigger_word: null,
      sender_group_ids: [],
    });
    await assert.rejects(registry.removeChannel(a), {
      message: 'Remove the remote route "Team chat" before deleting this connection.',
    });
    assert.equal((await db.select("SELECT id FROM channels WHERE id = $1", [a])).length, 1);
  } finally {
    await bridge.stop();
  }
});

test("sender groups normalise their ids and reach the back-end in order", async () => {
  const bridge = await startBridge();
  try {
    const { db } = await open(bridge);
    const id = await saveSenderGroup(db, {
      id: "  Team A! ",
      name: "Zeta team",
      members: [{ sender_identity: "telegram:c1:42", label: "Ann" }],
    });
    assert.equal(id, "team-a");
    await saveSenderGroup(db, { id: "ops", name: "Ålpha ops", members: [] });
    const groups = await loadSenderGroups(db);
    assert.deepEqual(
      groups.map((g) => g.id),
      ["anyone", "ops", "team-a"],
    );
    // The policy sent: built-in first, then by display name with case and accents ignored.
    assert.deepEqual(
      senderPolicy(groups).map((g) => [g.id, g.name]),
      [
        ["anyone", "Anyone in this chat"],
        ["ops", "Ålpha ops"],
        ["team-a", "Zeta team"],
      ],
    );
    await pushSenderPolicy(bridge.transport, groups);
    const policy = await bridge.transport.invoke("get_sender_group_policy");
    assert.deepEqual(policy.map((g) => g.id).sort(), ["anyone", "ops", "team-a"]);
    assert.deepEqual(policy.find((g) => g.id === "team-a")?.sender_identities, ["telegram:c1:42"]);
  } finally {
    await bridge.stop();
  }
});

test("absent container fields keep their stored values, null clears them; null booleans keep theirs", async () => {
  const bridge = await startBridge();
  try {
    const { db } = await open(bridge);
    const base = { id: "a1", name: "A", status: "stopped" };
    await storeAgent(db, {
      ...base,
      container_image: "img:1",
      container_cpu_limit: 2,
      web_access_enabled: true,
    } as never);
    const read = async () => (await readStoredAgents(db as SqlSession)).find((a) => a.id === "a1")!;
    await storeAgent(db, { ...base } as never);
    assert.equal((await read()).container_image, "img:1");
    assert.equal((await read()).container_cpu_limit, 2);
    assert.equal((await read()).web_access_enabled, true);
    await storeAgent(db, { ...base, container_image: null, web_access_enabled: false } as never);
    assert.equal((await read()).container_image, null);
    assert.equal((await read()).container_cpu_limit, 2);
    assert.equal((await read()).web_access_enabled, false);
    await storeAgent(db, {
      ...base,
      channel_binding: { channel_id: "c", platform: "telegram", chat_id: "12345", sender_group_ids: ["anyone"] },
    } as never);
    assert.equal((await read()).channel_binding?.chat_id, "tg:12345");
  } finally {
    await bridge.stop();
  }
});
