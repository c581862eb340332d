// Two devices of one cloud account, each a real back-end with its own data folders, session bus
// and keyring, against the cloud fake on loopback HTTPS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { CloudClient } from "../src/cloud/api";
import { CloudAccountStore } from "../src/cloud/account";
import { CloudService } from "../src/cloud/service";
import { SyncCycle } from "../src/cloud/sync";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, getSetting, setSetting, type SqlSession } from "../src/db/session";
import { browserlessEnv } from "./support-env";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { makeTestCa, startCloudServer, type CloudServer, type TestCa } from "../test/support/cloud-server";
import { FakeCloud } from "../test/support/fake-cloud";

interface Device {
  bridge: BridgeProcess;
  db: SqlSession;
  store: CloudAccountStore;
  answers: boolean[];
  asked: string[];
}

let ca: TestCa;
let cloud: FakeCloud;
let server: CloudServer;
const devices: Device[] = [];

async function device(): Promise<Device> {
  const bridge = await startBridge({ ownKeyring: true, env: { VF_TEST_EXTRA_CA_FILE: ca.ca } });
  const env = browserlessEnv();
  const ctx = new DbContext(bridge.transport, env);
  const appDb = new AppDatabase(ctx, (db) => runLegacyMigrations(db).then(() => {}));
  const db = await appDb.get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  const service = new CloudService(new CloudClient({ transport: bridge.transport }), server.url);
  const answers: boolean[] = [];
  const asked: string[] = [];
  const store = new CloudAccountStore({
    host: {
      transport: bridge.transport,
      env,
      settings: { get: (k) => getSetting<string>(db, k), set: (k, v) => setSetting(db, env, k, v) },
      platform: "Linux x86_64",
    },
    cloud: {
      service,
      signInBase: server.url,
      sync: new SyncCycle({
        transport: bridge.transport,
        service,
        writePause: async (fn) => {
          await ctx.gate.pause();
          try {
            return await fn();
          } finally {
            ctx.gate.resume();
          }
        },
      }),
    },
    ui: { confirm: async (t) => (asked.push(t), answers.shift() ?? false) },
  });
  const d = { bridge, db, store, answers, asked };
  devices.push(d);
  return d;
}

function secretToolAuthState(d: Device): string {
  const bus = readFileSync(join(d.bridge.home, "bus"), "utf8");
  return execFileSync("secret-tool", ["lookup", "account", "auth_state"], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    encoding: "utf8",
  });
}

function databases(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...databases(p));
    else if (name.endsWith(".db")) out.push(p);
  }
  return out;
}

before(async () => {
  ca = makeTestCa();
  cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  cloud.codes.set("code-b", "u1");
  cloud.addUser("u2", "bob@example.com", "code-other");
  server = await startCloudServer(cloud, ca);
});
after(async () => {
  await Promise.all(devices.map((d) => d.bridge.stop()));
  await server?.stop();
  ca?.remove();
});

test("two devices: sign-in, approval, restore, key storage and a refused foreign sign-in", async () => {
  const a = await device();
  await a.db.execute("INSERT INTO conversations (id, title) VALUES ($1, $2)", ["c1", "From A"]);
  await a.db.execute("INSERT INTO mcp_servers (id, name, transport_config) VALUES ($1, $2, $3)", [
    "s1",
    "tools",
    JSON.stringify({ command: "x", env: { TOKEN: "env-secret-value" } }),
  ]);
  await a.store.load();
  assert.equal(await a.store.signIn.completeCode("code-a"), true, a.store.view.value.authError ?? "");
  assert.equal(a.store.view.value.device?.status, "approved");
  assert.equal(a.store.view.value.syncError, null);
  assert.match(a.store.view.value.lastSyncSummary ?? "", /^Saved \d+ items? from this device to the cloud\.$/);
  assert.ok(
    server.requests.some((r) => r.startsWith("PUT /r2/")),
    "blobs go to the object store directly",
  );

  const b = await device();
  await b.store.load();
  await b.store.signIn.completeCode("code-b");
  assert.equal(b.store.view.value.device?.status, "pending");
  await a.store.refreshAccount();
  assert.equal(await a.store.devices.approve(b.store.view.value.device!.id), true, a.store.view.value.authError ?? "");
  await b.store.refreshAccount();
  assert.equal(b.store.view.value.device?.status, "approved");
  const r = await b.store.runs.syncNow();
  assert.equal(r?.type === "synced" && r.mode, "restored", b.store.view.value.syncError ?? "");
  assert.deepEqual(await b.db.select("SELECT title FROM conversations WHERE id = $1", ["c1"]), [{ title: "From A" }]);
  const server1 = (
    await b.db.select<{ transport_config: string }>("SELECT transport_config FROM mcp_servers WHERE id = $1", ["s1"])
  )[0];
  assert.ok(!server1.transport_config.includes("env-secret-value"));
  assert.deepEqual(JSON.parse(server1.transport_config).env_keys, ["TOKEN"]);

  // Changes captured by B's real back-end travel as a delta and are applied by A's.
  await b.db.execute("UPDATE conversations SET title = $1 WHERE id = $2", ["Edited on B", "c1"]);
  await b.db.execute("INSERT INTO conversations (id, title) VALUES ($1, $2)", ["c2", "New on B"]);
  const up = await b.store.runs.syncNow();
  assert.equal(up?.type === "synced" && up.mode, "incremental", b.store.view.value.syncError ?? "");
  assert.ok(up?.type === "synced" && up.uploaded >= 2);
  assert.equal(cloud.manifests.at(-1)!.kind, "delta");
  const down = await a.store.runs.syncNow();
  assert.ok(down?.type === "synced" && down.downloaded >= 2, a.store.view.value.syncError ?? "");
  assert.deepEqual(await a.db.select("SELECT id, title FROM conversations ORDER BY id"), [
    { id: "c1", title: "Edited on B" },
    { id: "c2", title: "New on B" },
  ]);

  // A blob that arrives with the wrong size fails the run before decryption; nothing is applied.
  await a.db.execute("INSERT INTO conversations (id, title) VALUES ($1, $2)", ["c3", "From A again"]);
  await a.store.runs.syncNow();
  const last = cloud.manifests.at(-1)!;
  cloud.tamper = (m) => (m.manifestId === last.manifestId ? new Uint8Array(3) : null);
  assert.equal(await b.store.runs.syncNow(), null);
  assert.equal(b.store.view.value.syncError, `Sync blob size mismatch for manifest ${last.manifestId}.`);
  assert.deepEqual(await b.db.select("SELECT id FROM conversations WHERE id = $1", ["c3"]), []);
  cloud.tamper = null;
  await b.store.runs.syncNow();
  assert.deepEqual(await b.db.select("SELECT title FROM conversations WHERE id = $1", ["c3"]), [
    { title: "From A again" },
  ]);

  // Key material lives in each device's keyring and never in its database.
  for (const d of [a, b]) {
    const stored = JSON.parse(secretToolAuthState(d));
    assert.ok(stored.rootKey && stored.devicePrivateKey && stored.sessionToken);
    const secrets = [stored.rootKey, stored.devicePrivateKey, stored.recoveryKey, stored.sessionToken].filter(Boolean);
    const files = databases(d.bridge.home);
    assert.ok(files.length > 0);
    for (const file of files) {
      const dump = execFileSync("sqlite3", [file, ".dump"], { encoding: "utf8", maxBuffer: 64 << 20 });
      for (const s of secrets) assert.ok(!dump.includes(s), `key material in ${file}`);
    }
  }
  assert.notEqual(
    JSON.parse(secretToolAuthState(a)).devicePrivateKey,
    JSON.parse(secretToolAuthState(b)).devicePrivateKey,
  );

  // A sign-in link for another account while signed in: asked, declined, nothing changes.
  const before = secretToolAuthState(a);
  const signOuts = cloud.ops("sign-out").length;
  a.answers.push(false);
  await a.store.signIn.handleDeepLink({ code: "code-other" });
  assert.deepEqual(a.asked, ["Sign in as bob@example.com?"]);
  assert.equal(secretToolAuthState(a), before);
  assert.equal(cloud.ops("sign-out").length, signOuts + 1);
  const ended = cloud.ops("sign-out").at(-1)!.token!;
  assert.notEqual(ended, JSON.parse(before).sessionToken);
  assert.ok(!cloud.sessions.has(ended));
});

test("promotions, extension authoring and relay pairing answer through the back-end with their bearers", async () => {
  const bridge = await startBridge({ env: { VF_TEST_EXTRA_CA_FILE: ca.ca } });
  try {
    const svc = new CloudService(new CloudClient({ transport: bridge.transport }), server.url);
    cloud.addUser("u3", "cy@example.com", "code-c");
    const { token } = await svc.exchange({
      code: "code-c",
      deviceName: "Desk",
      installId: "i3",
      devicePublicKey: "k3",
    });
    const promo = "spring/2026 ☀";
    cloud.promoList.set(promo, { id: promo, title: "Spring", accepted: false });
    cloud.pairCodes.set("123456", { mobileId: "phone-9", desktopId: "desk-9", desktopName: "Bureau" });
    const requests = server.requests.length;
    const calls = cloud.calls.length;

    assert.deepEqual(await svc.acceptPromo(token, promo), { id: promo, title: "Spring", accepted: true });
    assert.deepEqual(await svc.resetPromo(token, promo), { id: promo, title: "Spring", accepted: false });
    await assert.rejects(svc.acceptPromo(token, "gone"), { message: "Promotion not found.", status: 404 });
    assert.deepEqual(await svc.authorApplication(token), { status: "none" });
    const application = (await svc.submitAuthorApplication(token, {
      displayName: "Zoë",
      website: "https://example.com",
    })) as Record<string, unknown>;
    assert.equal(application.status, "submitted");
    assert.deepEqual(await svc.authorApplication(token), application);
    await assert.rejects(svc.signExtension(token, { sha256: "ab12" }), {
      message: "Author application is not approved.",
      status: 403,
    });
    cloud.authorApplications.get("u3")!.status = "approved";
    assert.deepEqual(await svc.signExtension(token, { sha256: "ab12" }), { signature: "sig:ab12", keyId: "test-key" });
    const paired = await svc.pairRemote(server.url, {
      code: "123456",
      mobileName: "Pixel",
      installId: "i3",
      mobileEncryptionPublicKey: "pk",
    });
    assert.deepEqual(
      { mobile: paired.mobileDevice.id, desktop: paired.desktop },
      { mobile: "phone-9", desktop: { deviceId: "desk-9", name: "Bureau" } },
    );
    const ws = await svc.remoteMobileToken(server.url, paired.token);
    assert.equal(ws.websocketUrl, "wss://relay.test/ws");
    assert.match(ws.token, /^ws-/);
    await assert.rejects(svc.remoteMobileToken(server.url, token), { message: "Relay token is invalid.", status: 401 });

    const encoded = encodeURIComponent(promo);
    assert.deepEqual(server.requests.slice(requests), [
      `POST /api/app/ai/promos/${encoded}/accept`,
      `POST /api/app/ai/promos/${encoded}/reset`,
      "POST /api/app/ai/promos/gone/accept",
      "GET /api/app/extension-authoring/application",
      "POST /api/app/extension-authoring/application",
      "GET /api/app/extension-authoring/application",
      "POST /api/app/extension-authoring/sign",
      "POST /api/app/extension-authoring/sign",
      "POST /api/remote/pair",
      "POST /api/remote/mobile/token",
      "POST /api/remote/mobile/token",
    ]);
    const bearer = (t: string | null | undefined) =>
      t === token ? "session" : t === paired.token ? "relay" : (t ?? "none");
    assert.deepEqual(
      cloud.calls.slice(calls).map((c) => `${c.op} ${bearer(c.token)}`),
      [
        "promo-accept session",
        "promo-reset session",
        "promo-accept session",
        "author-application session",
        "author-apply session",
        "author-application session",
        "author-sign session",
        "author-sign session",
        "remote-pair none",
        "remote-mobile-token relay",
        "remote-mobile-token session",
      ],
    );
    assert.deepEqual(cloud.ops("remote-pair")[0].body, {
      code: "123456",
      mobileName: "Pixel",
      installId: "i3",
      mobileEncryptionPublicKey: "pk",
      clientKind: "desktop",
    });
  } finally {
    await bridge.stop();
  }
});
