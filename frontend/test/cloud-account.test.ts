import assert from "node:assert/strict";
import { test } from "node:test";
import { CloudAccountStore } from "../src/cloud/account";
import { RECOVERY_MISMATCH } from "../src/cloud/account-devices";
import { SESSION_EXPIRED, deviceNameFor } from "../src/cloud/account-state";
import { SIGN_IN_STARTED_KEY } from "../src/cloud/account-sign-in";
import { unwrapDeviceEnvelope, rootKeyFingerprint } from "../src/cloud/keys";
import { SyncCycle } from "../src/cloud/sync";
import { CloudRequestError } from "../src/cloud/api";
import { FakeBackend, FakeCloud } from "./support/fake-cloud";
import { FakeEnv } from "./support/fake";

function device(cloud: FakeCloud, opts: { confirm?: (t: string) => Promise<boolean> } = {}) {
  const be = new FakeBackend();
  const env = new FakeEnv();
  env.time = Date.parse("2026-03-01T00:00:00Z");
  const service = cloud.service();
  const asked: string[] = [];
  const store = new CloudAccountStore({
    host: {
      transport: be.transport,
      env,
      settings: { get: async (k) => be.settings.get(k) ?? null, set: async (k, v) => void be.settings.set(k, v) },
      platform: "Linux x86_64",
    },
    cloud: {
      service,
      signInBase: "https://cloud.test/",
      sync: new SyncCycle({ transport: be.transport, service, writePause: (fn) => fn() }),
    },
    ui: {
      confirm: async (t) => {
        asked.push(t);
        return (await opts.confirm?.(t)) ?? false;
      },
    },
  });
  return { be, env, store, asked };
}

test("device names by platform text", () => {
  const cases: Array<[string | undefined, string]> = [
    ["MacIntel", "Veldra Fenn on macOS"],
    ["Win32", "Veldra Fenn on Windows"],
    ["iPhone", "Veldra Fenn on iOS"],
    ["Linux armv8l Android", "Veldra Fenn on Android"],
    ["Linux x86_64", "Veldra Fenn on Linux"],
    ["FreeBSD", "Veldra Fenn on FreeBSD"],
    [undefined, "Veldra Fenn on Desktop"],
  ];
  for (const [p, name] of cases) assert.equal(deviceNameFor(p), name);
});

test("the first approved device bootstraps the account once; a second device is approved and gets the key", async () => {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  cloud.codes.set("code-b", "u1");
  const a = device(cloud);
  await a.store.load();
  assert.equal(await a.store.signIn.completeCode("  code-a "), true);
  assert.equal(a.store.view.value.device?.status, "approved");
  assert.equal(cloud.ops("bootstrap").length, 1);
  const auth = a.be.auth as Record<string, string>;
  assert.ok(auth.rootKey && auth.recoveryKey && auth.devicePrivateKey);
  assert.equal(auth.rootKeyFingerprint, await rootKeyFingerprint(auth.rootKey));
  await a.store.refreshAccount();
  assert.equal(cloud.ops("bootstrap").length, 1, "a second refresh sends nothing new");

  const b = device(cloud);
  await b.store.load();
  await b.store.signIn.completeCode("code-b");
  assert.equal(b.store.view.value.device?.status, "pending");
  assert.equal(b.be.auth?.rootKey, undefined);
  // Approval needs the device in the list, and the keys on the approving device.
  await b.store.devices.approve(a.store.view.value.device!.id);
  assert.equal(b.store.view.value.authError, "This device does not currently hold the sync keys.");
  await a.store.devices.approve("nope");
  assert.equal(a.store.view.value.authError, "The requested device could not be found.");
  assert.equal(cloud.ops("approve").length, 0);
  // A pending device may not revoke or remove.
  await b.store.devices.revoke(a.store.view.value.device!.id);
  assert.equal(b.store.view.value.authError, "Only an approved device can revoke other devices.");
  await b.store.devices.remove(a.store.view.value.device!.id);
  assert.equal(b.store.view.value.authError, "Only an approved device can remove device registrations.");

  await a.store.refreshAccount();
  assert.equal(await a.store.devices.approve(b.store.view.value.device!.id), true);
  const envelope = cloud.devices.get(b.store.view.value.device!.id)!.envelope!;
  assert.equal(
    await unwrapDeviceEnvelope(envelope, b.be.auth!.devicePrivateKey, auth.rootKeyFingerprint),
    auth.rootKey,
  );
  await b.store.refreshAccount();
  assert.equal(b.be.auth?.rootKey, auth.rootKey);
  assert.equal(b.store.view.value.device?.status, "approved");

  assert.equal(await a.store.devices.revoke(b.store.view.value.device!.id), true);
  assert.equal(a.store.view.value.devices.find((d) => d.id === b.store.view.value.device!.id)?.status, "revoked");
  assert.equal(await a.store.devices.remove(b.store.view.value.device!.id), true);
  assert.equal(a.store.view.value.devices.length, 1);
});

test("stale keys are dropped; recovery accepts a trimmed key and refuses a typo", async () => {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  cloud.codes.set("code-b", "u1");
  const a = device(cloud);
  await a.store.load();
  await a.store.signIn.completeCode("code-a");
  const recovery = a.be.auth!.recoveryKey;
  const b = device(cloud);
  await b.store.load();
  await b.store.signIn.completeCode("code-b");
  assert.equal(await b.store.devices.recover(recovery + "x"), false);
  assert.equal(b.store.view.value.authError, RECOVERY_MISMATCH);
  assert.equal(b.store.view.value.device?.status, "pending");
  assert.equal(await b.store.devices.recover(`  ${recovery}\n`), true);
  assert.equal(b.store.view.value.device?.status, "approved");
  assert.equal(b.be.auth?.rootKey, a.be.auth!.rootKey);
  assert.equal(b.be.auth?.recoveryKey, recovery);

  // The account is started over elsewhere: this device's keys no longer match and are dropped.
  const oldFingerprint = b.be.auth!.rootKeyFingerprint;
  assert.equal(await a.store.devices.resetAccount(), true);
  assert.notEqual(a.be.auth!.rootKeyFingerprint, oldFingerprint);
  await b.store.refreshAccount();
  assert.equal(b.be.auth?.rootKey, undefined);
  assert.equal(b.be.auth?.rootKeyFingerprint, undefined);
  assert.ok(b.be.auth?.devicePrivateKey, "the device key pair stays");
});

test("a session failure signs out of the session but keeps the device identity", async () => {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  const a = device(cloud);
  await a.store.load();
  await a.store.signIn.completeCode("code-a");
  const pair = { pub: a.be.auth!.devicePublicKey, priv: a.be.auth!.devicePrivateKey, name: a.be.auth!.deviceName };
  cloud.sessions.clear();
  await a.store.refreshAccount();
  assert.equal(a.store.view.value.authError, SESSION_EXPIRED);
  assert.deepEqual(a.be.auth, { deviceName: pair.name, devicePublicKey: pair.pub, devicePrivateKey: pair.priv });
  assert.equal(a.store.view.value.user, null);
});

test("a sign-in link for another account asks first; declining changes nothing and ends the new session", async () => {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  cloud.addUser("u2", "bob@example.com", "code-b");
  cloud.codes.set("code-a2", "u1");
  let answer = false;
  const a = device(cloud, { confirm: async () => answer });
  await a.store.load();
  await a.store.signIn.startSocial("github").catch(() => {});
  a.env.storage.setItem(SIGN_IN_STARTED_KEY, String(a.env.time));
  await a.store.signIn.handleDeepLink({ code: "code-a" });
  assert.equal(a.asked.length, 0, "a sign-in started here within the window needs no question");
  const before = JSON.stringify(a.be.auth);

  await a.store.signIn.handleDeepLink({ code: "code-b" });
  assert.deepEqual(a.asked, ["Sign in as bob@example.com?"]);
  assert.equal(JSON.stringify(a.be.auth), before);
  const newToken = cloud.ops("sign-out").at(-1)?.token;
  assert.ok(newToken && !cloud.sessions.has(newToken) && newToken !== a.be.auth!.sessionToken);

  // The same account, but long after the sign-in started: asked as well; yes signs in.
  a.env.time += 16 * 60 * 1000;
  answer = true;
  await a.store.signIn.handleDeepLink({ code: "code-a2" });
  assert.equal(a.asked.length, 2);
  assert.notEqual(a.be.auth!.sessionToken, JSON.parse(before).sessionToken);
  assert.equal(a.be.auth!.rootKey, JSON.parse(before).rootKey, "the same user keeps the keys");

  // Yes to another account: its session is stored, this account's keys go, the device stays.
  const identity = { pub: a.be.auth!.devicePublicKey, priv: a.be.auth!.devicePrivateKey, name: a.be.auth!.deviceName };
  cloud.codes.set("code-b2", "u2");
  await a.store.signIn.handleDeepLink({ code: "code-b2" });
  assert.equal(a.asked.at(-1), "Sign in as bob@example.com?");
  assert.equal(a.be.auth!.userId, "u2");
  assert.deepEqual(
    { pub: a.be.auth!.devicePublicKey, priv: a.be.auth!.devicePrivateKey, name: a.be.auth!.deviceName },
    identity,
  );
  assert.notEqual(a.be.auth!.rootKey, JSON.parse(before).rootKey);

  await a.store.signIn.handleDeepLink({ error: "access_denied" });
  assert.equal(a.store.view.value.authError, "access_denied");
  assert.equal(await a.store.signOut(), true);
  assert.equal(a.be.auth, null);
});

test("sync runs: the first-sync pause, logging of empty remote checks, session expiry and failures", async () => {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  const be = new FakeBackend();
  const env = new FakeEnv();
  const service = cloud.service();
  const results: Array<() => unknown> = [];
  const logs: string[] = [];
  let reloads = 0;
  const summary = {
    cloudItemCount: 2,
    thisDeviceItemCount: 1,
    cloudOnlyCount: 1,
    thisDeviceOnlyCount: 0,
    identicalItemCount: 0,
    conflictCount: 1,
  };
  const store = new CloudAccountStore({
    host: {
      transport: be.transport,
      env,
      settings: { get: async () => null, set: async () => {} },
      log: (_l, _t, event) => void logs.push(event),
    },
    cloud: {
      service,
      sync: {
        runCycle: async () =>
          (
            results.shift() ?? (() => ({ type: "synced", mode: "incremental", uploaded: 0, downloaded: 0, cursor: 1 }))
          )() as never,
        first: {
          preview: async () => ({ summary, needsChoice: true, autoRestore: false }),
          resolve: async () => ({ type: "synced", mode: "merged", uploaded: 3, downloaded: 2, cursor: 2 }),
        },
      },
    },
    ui: { reloadLists: async () => void reloads++ },
  });
  await store.load();
  results.push(() => ({ type: "needs-choice", summary }));
  await store.signIn.completeCode("code-a");
  assert.deepEqual(store.view.value.firstSyncChoice, summary);
  assert.equal(
    store.view.value.lastSyncSummary,
    "Choose how to bring this device together with your saved data before syncing continues.",
  );
  assert.equal(await store.runs.syncNow(), null, "no run while a choice is pending");
  const merged = await store.runs.resolveChoice("merge", "keep-cloud");
  assert.equal(merged?.type === "synced" && merged.mode, "merged");
  assert.equal(store.view.value.firstSyncChoice, null);
  assert.equal(store.view.value.lastSyncSummary, "Merged this device with your saved data and uploaded 3 items.");

  logs.length = 0;
  await store.runs.syncNow("remote-check");
  assert.deepEqual(logs, [], "an empty remote check is not logged");
  await store.runs.syncNow();
  assert.deepEqual(logs, ["sync_requested", "sync_completed"]);
  assert.equal(reloads, 3);

  results.push(() => {
    throw new Error("Disk full");
  });
  assert.equal(await store.runs.syncNow(), null);
  assert.equal(store.view.value.syncError, "Disk full");
  assert.equal(store.view.value.syncBusy, false);
  results.push(() => {
    throw new CloudRequestError("nope", 401);
  });
  await store.runs.syncNow();
  assert.equal(store.view.value.authError, SESSION_EXPIRED);
  assert.equal(store.view.value.syncError, null);
  assert.equal(be.auth?.sessionToken, undefined);
  assert.ok(be.auth?.devicePrivateKey);
});

test("the data sync tools answer from the account store", async () => {
  const { runSyncTool } = await import("../src/cloud/tools");
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  const a = device(cloud);
  await a.store.load();
  assert.deepEqual(await runSyncTool("sync_devices", {}, a.store), {
    content: "Unknown sync tool: sync_devices",
    isError: true,
  });
  assert.equal((await runSyncTool("list_sync_devices", {}, a.store)).isError, true);
  await a.store.signIn.completeCode("code-a");
  const status = JSON.parse((await runSyncTool("get_sync_status", {}, a.store)).content as string);
  assert.deepEqual(
    [status.signedIn, status.email, status.deviceStatus, status.hasKeys],
    [true, "ann@example.com", "approved", true],
  );
  const devices = JSON.parse((await runSyncTool("list_sync_devices", {}, a.store)).content as string);
  assert.equal(devices.length, 1);
  assert.equal(devices[0].current, true);
  const run = await runSyncTool("sync_now", {}, a.store);
  assert.equal(run.isError, undefined, String(run.content));
  assert.equal((await runSyncTool("resolve_sync_setup", { resolution: "wipe" }, a.store)).isError, true);
});
