// Commands the page does not call yet, answered by the real back-end in their declared shapes: the
// secret stores (on a keyring of the bridge's own), e-mail direct routes, the extension trust check,
// the remote relay and direct host state, sync bookkeeping and the schedulers' wake-ups. The
// transport checks every answer against the contract; the assertions read what the page will read.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;

before(async () => {
  bridge = await startBridge({ ownKeyring: true });
  // The database as the page prepares it at start.
  await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
let vonnic: ChildProcess | null = null;
after(async () => {
  vonnic?.kill();
  await bridge?.stop();
});

test("secret stores of MCP servers and extensions: saved, read back, deleted", async () => {
  const t = bridge.transport;
  assert.equal(
    await t.invoke("mcp_save_server_secrets", { serverId: "srv-ü", headers: { Authorization: "Bearer ñ-1" } }),
    null,
  );
  assert.deepEqual(await t.invoke("mcp_load_server_secrets", { serverId: "srv-ü" }), { Authorization: "Bearer ñ-1" });
  assert.equal(await t.invoke("mcp_delete_server_secrets", { serverId: "srv-ü" }), null);
  assert.deepEqual(await t.invoke("mcp_load_server_secrets", { serverId: "srv-ü" }), {});
  assert.equal(await t.invoke("mcp_save_server_env_secrets", { serverId: "srv-ü", env: { API_KEY: "k" } }), null);
  assert.deepEqual(await t.invoke("mcp_load_server_env_secrets", { serverId: "srv-ü" }), { API_KEY: "k" });
  assert.equal(await t.invoke("mcp_delete_server_env_secrets", { serverId: "srv-ü" }), null);

  assert.equal(
    await t.invoke("extension_save_secrets", { extensionId: "acme.weather", secrets: { token: "t-é" } }),
    null,
  );
  assert.deepEqual(await t.invoke("extension_load_secrets", { extensionId: "acme.weather" }), { token: "t-é" });
  assert.equal(await t.invoke("extension_delete_secrets", { extensionId: "acme.weather" }), null);
  assert.deepEqual(await t.invoke("extension_load_secrets", { extensionId: "acme.weather" }), {});
});

test("an extension package's trust check answers its level and the problems found", async () => {
  const report = await bridge.transport.invoke("extension_verify_package_trust", {
    request: {
      manifest: { id: "acme.weather", version: "1.0.0" },
      files: [{ path: "manifest.json", dataBase64: Buffer.from('{"id":"acme.weather"}').toString("base64") }],
    },
  });
  assert.equal(typeof report.trust.level, "string");
  assert.ok(Array.isArray(report.errors));
});

test("e-mail: no direct route for an unknown account; the watcher's wake-up", async () => {
  assert.equal(await bridge.transport.invoke("email_direct_route_get", { accountId: "no-such-account" }), null);
  assert.equal(await bridge.transport.invoke("email_watcher_refresh"), null);
  await assert.rejects(
    bridge.transport.invoke("email_direct_route_save", {
      input: { accountId: "no-such-account", botId: "b1", allowedSenders: ["@example.org"] },
    }),
    (e: unknown) => typeof e === "string",
  );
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
  assert.equal(
    await t.invoke("sync_save_auth_state", {
      state: { sessionToken: "s-1", userId: "u-1", userEmail: "zoë@example.org" },
    }),
    null,
  );
  assert.notEqual(await t.invoke("sync_load_auth_state"), null);
  assert.equal(await t.invoke("sync_clear_auth_state"), null);
  assert.equal(await t.invoke("scheduled_jobs_refresh"), null);
  assert.equal(await t.invoke("playbook_scheduler_refresh"), null);
  assert.equal(await t.invoke("set_sender_group_policy", { groups: await t.invoke("get_sender_group_policy") }), null);
});

test("remote direct connections: a client connects to the running host, each side's messages reach the other", async () => {
  const t = bridge.transport;
  const got: string[] = [];
  const host: number[] = [];
  const stops = await Promise.all([
    t.listen("veldra-orlix-remote-host:connected", (e) => void host.push(e.payload.connectionId)),
    t.listen("veldra-orlix-remote-host:message", (e) => void got.push(`host:${e.payload.data}`)),
    t.listen("veldra-orlix-remote-client:message", (e) => void got.push(`client:${e.payload.data}`)),
  ]);
  const port = await t.invoke("remote_direct_host_start", { port: 0 });
  assert.ok((await t.invoke("remote_direct_host_addresses")).every((a) => typeof a.address === "string"));
  const client = await t.invoke("remote_direct_client_connect", { url: `ws://127.0.0.1:${port}/veldra-orlix-remote` });
  const connection = await until("the host's connection", async () => host[0]);
  assert.equal(await t.invoke("remote_direct_client_send", { connectionId: client, data: "olá" }), null);
  assert.equal(await t.invoke("remote_direct_host_send", { connectionId: connection, data: "ça va" }), null);
  await until("both messages", async () => got.length >= 2);
  assert.deepEqual(got.sort(), ["client:ça va", "host:olá"]);
  assert.equal(await t.invoke("remote_direct_client_close", { connectionId: client }), null);
  assert.equal(await t.invoke("remote_direct_host_close", { connectionId: connection }), null);
  await t.invoke("remote_direct_host_stop");
  for (const stop of stops) stop();
  assert.equal(await t.invoke("remote_relay_disconnect"), null);
  assert.equal(await t.invoke("remote_set_relay_activity_enabled", { enabled: false }), null);
});

test("the companion runtime's version from its local service", async () => {
  vonnic = spawn("/usr/bin/python3", [resolve("../tests/fakes/vonnic_fake.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise<number>((ok, fail) => {
    createInterface({ input: vonnic!.stdout! }).once("line", (l) => ok(Number(l.trim().split(/\s+/).at(-1))));
    vonnic!.once("exit", (code) => fail(new Error(`vonnic fake ended with ${code}`)));
  });
  const info = await bridge.transport.invoke("vonnic_detect_runtime", { baseUrl: `http://127.0.0.1:${port}` });
  assert.equal(info.version, "1.4.2");
});

test("local state the page reads: home, workspace, skills provider keys, skill bundles, attachments, checkpoints", async () => {
  const t = bridge.transport;
  assert.equal(await t.invoke("get_home_dir"), bridge.home);
  const ws = join(bridge.home, "wörk");
  mkdirSync(ws);
  assert.equal(await t.invoke("set_workspace", { path: ws }), null);
  assert.equal(await t.invoke("get_workspace"), ws);
  assert.equal(await t.invoke("app_get_host_platform"), "linux");
  assert.equal(typeof (await t.invoke("sync_has_queued_changes")), "boolean");
  assert.ok(Array.isArray(await t.invoke("list_managed_service_descriptors")));
  assert.ok(Array.isArray(await t.invoke("list_managed_services")));
  assert.equal(typeof (await t.invoke("context_saver_get_status", {})).installed, "boolean");
  assert.equal(typeof (await t.invoke("get_local_ai_runtime_settings")), "object");

  const saved = await t.invoke("skills_catalog_save_provider_api_key", {
    input: { provider: "skills-hub", apiKey: "k-1" },
  });
  assert.equal(saved.hasApiKey, true);
  assert.equal((await t.invoke("skills_catalog_get_provider_auth", { provider: "skills-hub" })).hasApiKey, true);
  assert.equal((await t.invoke("skills_catalog_remove_provider_api_key", { provider: "skills-hub" })).hasApiKey, false);

  const folder = join(bridge.home, "my-skill");
  mkdirSync(folder);
  writeFileSync(
    join(folder, "SKILL.md"),
    "---\nname: Notes Helper\ndescription: Keeps notes — für alle.\n---\nWrite notes.\n",
  );
  const bundle = await t.invoke("skills_read_bundle_from_dir", { dirPath: folder });
  assert.ok(bundle.files.some((f) => f.path === "SKILL.md"));
  const written = await t.invoke("skills_write_bundle_to_personal_library", {
    bundle: {
      skillName: "Notes Helper",
      files: [{ path: "SKILL.md", content: "---\nname: Notes Helper\n---\nWrite notes.\n" }],
    },
  });
  assert.equal(typeof written.installedAs, "string");

  const prepared = await t.invoke("attachment_prepare_text_file_from_base64", {
    input: { filename: "nota.txt", mimeType: "text/plain", data: Buffer.from("olá mundo\n").toString("base64") },
  });
  assert.equal(await t.invoke("attachment_read_stored_text", { storagePath: prepared.storagePath }), "olá mundo\n");
  assert.equal(await t.invoke("attachment_delete_stored_file", { storagePath: prepared.storagePath }), null);

  writeFileSync(join(ws, "a.txt"), "before");
  assert.equal(
    await t.invoke("checkpoint_turn_files", { conversationId: "c-1", turnId: "t-1", paths: [join(ws, "a.txt")] }),
    1,
  );
  assert.equal(await t.invoke("turn_checkpoint_file_count", { conversationId: "c-1", turnId: "t-1" }), 1);
  writeFileSync(join(ws, "a.txt"), "after");
  const restored = await t.invoke("restore_turn_checkpoint", { conversationId: "c-1", turnId: "t-1" });
  assert.equal(typeof restored, "object");
  assert.equal(await t.invoke("email_direct_route_remove", { accountId: "no-such-account" }), null);
});
