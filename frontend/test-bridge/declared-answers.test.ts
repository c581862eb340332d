// Commands the page does not call yet, answered by the real back-end in their declared shapes: the
// secret stores (on a keyring of the bridge's own), e-mail direct routes, the extension trust check,
// the remote relay and direct host state, sync bookkeeping and the schedulers' wake-ups. The
// transport checks every answer against the contract; the assertions read what the page will read.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;

before(async () => {
  bridge = await startBridge({ ownKeyring: true });
  // The database as the page prepares it at start.
  await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
after(async () => {
  await bridge?.stop();
});

test("secret stores of MCP servers and extensions: saved, read back, deleted", async () => {
  const t = bridge.transport;
  assert.equal(await t.invoke("mcp_save_server_secrets", { serverId: "srv-ü", headers: { Authorization: "Bearer ñ-1" } }), null);
  assert.deepEqual(await t.invoke("mcp_load_server_secrets", { serverId: "srv-ü" }), { Authorization: "Bearer ñ-1" });
  assert.equal(await t.invoke("mcp_delete_server_secrets", { serverId: "srv-ü" }), null);
  assert.deepEqual(await t.invoke("mcp_load_server_secrets", { serverId: "srv-ü" }), {});
  assert.equal(await t.invoke("mcp_save_server_env_secrets", { serverId: "srv-ü", env: { API_KEY: "k" } }), null);
  assert.deepEqual(await t.invoke("mcp_load_server_env_secrets", { serverId: "srv-ü" }), { API_KEY: "k" });
  assert.equal(await t.invoke("mcp_delete_server_env_secrets", { serverId: "srv-ü" }), null);

  assert.equal(await t.invoke("extension_save_secrets", { extensionId: "acme.weather", secrets: { token: "t-é" } }), null);
  assert.deepEqual(await t.invoke("extension_load_secrets", { extensionId: "acme.weather" }), { token: "t-é" });
  assert.equal(await t.invoke("extension_delete_secrets", { extensionId: "acme.weather" }), null);
  assert.deepEqual(await t.invoke("extension_load_secrets", { extensionId: "acme.weather" }), {});
});

test("an extension package's trust check answers its level and the problems found", async () => {
  const report = await bridge.transport.invoke("extension_verify_package_trust", { request: {
    manifest: { id: "acme.weather", version: "1.0.0" },
    files: [{ path: "manifest.json", dataBase64: Buffer.from('{"id":"acme.weather"}').toString("base64") }],
  } });
  assert.equal(typeof report.trust.level, "string");
  assert.ok(Array.isArray(report.errors));
});

test("e-mail: no direct route for an unknown account; the watcher's wake-up", async () => {
  assert.equal(await bridge.transport.invoke("email_direct_route_get", { accountId: "no-such-account" }), null);
  assert.equal(await bridge.transport.invoke("email_watcher_refresh"), null);
  await assert.rejects(bridge.transport.invoke("email_direct_route_save", { input: { accountId: "no-such-account", botId: "b1",
    allowedSenders: ["@example.org"] } }), (e: unknown) => typeof e === "string");
});

test("remote: the direct host's port while it runs, the relay's state before a connection", async () => {
  const t = bridge.transport;
  assert.equal(await t.invoke("remote_direct_host_status"), null);
  const port = await t.invoke("remote_direct_host_start", { port: 0 });
  assert.equal(await t.invoke("remote_direct_host_status"), port);
  await t.invoke("remote_direct_host_stop");
  const woken = await t.invoke("remote_relay_wake", { reason: "test" });
  assert.equal(typeof woken.status, "string");
  assert.equal(await t.invoke("remote_relay_send", { message: { kind: "ping" } }), false);
});

test("sync bookkeeping, the schedulers' wake-ups and the sender groups", async () => {
  const t = bridge.transport;
  assert.equal(await t.invoke("sync_set_last_pulled_cursor", { cursor: 42 }), null);
  assert.equal(await t.invoke("sync_get_last_pulled_cursor"), 42);
  assert.equal(await t.invoke("sync_clear_queued_changes", { changes: [] }), null);
  assert.equal(await t.invoke("sync_clear_all_queued_changes"), null);
  assert.equal(await t.invoke("sync_save_auth_state", { state: { sessionToken: "s-1", userId: "u-1", userEmail: "zoë@example.org" } }), null);
  assert.notEqual(await t.invoke("sync_load_auth_state"), null);
  assert.equal(await t.invoke("sync_clear_auth_state"), null);
  assert.equal(await t.invoke("scheduled_jobs_refresh"), null);
  assert.equal(await t.invoke("playbook_scheduler_refresh"), null);
  assert.equal(await t.invoke("set_sender_group_policy", { groups: await t.invoke("get_sender_group_policy") }), null);
});
