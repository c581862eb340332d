// The phone and remote access settings against the real back-end: the relay stand-in of the relay
// tests (tests/remote/node/relay_fake.mjs, HTTPS with the throw-away CA of the cloud tests) with a phone written apart
// from our code (tests/fakes/relay_phone.py), the direct connection from this back-end's client to
// its own host on loopback, and pairing with the companion stand-in (tests/fakes/vonnic_fake.py).
import assert from "node:assert/strict";
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { createPrivateKey, createPublicKey } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { newDeviceKeyPair } from "../src/cloud/keys";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { CompanionPairing, PAIR_REQUEST, PAIR_TRIES, RemoteAccess } from "../src/remote/access";
import { makeTestCa, type TestCa } from "../test/support/cloud-server";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

const root = dirname(process.cwd());
const fakes = join(root, "tests", "fakes");
let scratch = "";
let bridge: BridgeProcess;
const children: ChildProcess[] = [];

// The X25519 public key of a raw secret, as the relay's records write it (base64url).
function x25519Public(secret: Buffer): string {
  const pkcs8 = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), secret]);
  return createPublicKey(createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" })).export({ format: "jwk" }).x!;
}

function startChild(cmd: string, args: string[]): Promise<{ child: ChildProcess; line: string }> {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (line) => resolve({ child, line }));
    child.once("exit", (code) => reject(new Error(`${cmd} ${args[0]} ended with ${code}`)));
  });
}

let certs: TestCa;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "vf-settings-remote-"));
  certs = makeTestCa();
  bridge = await startBridge({ env: { VF_TEST_EXTRA_CA_FILE: certs.ca } });
});
after(async () => {
  await bridge?.stop();
  for (const c of children) c.kill();
  certs?.remove();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const PHONE_SECRET = Buffer.alloc(32, 0x41);

test("a phone's message arrives through the relay and the reply reaches the phone", async () => {
  const settings = {
    desktop: { deviceId: "desk-1", name: "Desk", online: true, enabled: true },
    mobileDevices: [
      {
        id: "phone-1",
        name: "Pixel ☎",
        encryptionPublicKey: x25519Public(PHONE_SECRET),
        status: "active",
        createdAt: "2026-01-01",
      },
    ],
  };
  const { line } = await startChild("node", [
    join(root, "tests", "remote", "node", "relay_fake.mjs"),
    JSON.stringify({ cert: certs.cert, key: certs.key, token: "token-1", settings }),
  ]);
  const relayPort = JSON.parse(line).port as number;
  const remote = new RemoteAccess(bridge.transport);
  await remote.start();

  await assert.rejects(
    bridge.transport.misuse("remote_relay_connect", { input: { serverUrl: "https://127.0.0.1:1/", token: "t" } }),
    /missing field `desktop`/,
  );
  await remote.connectRelay(
    { serverUrl: `https://127.0.0.1:${relayPort}/`, token: "token-1", deviceId: "desk-1", name: "Desk" },
    newDeviceKeyPair,
  );
  await until("the relay connected", async () => remote.relay.value.status === "connected");
  // The phone the relay lists shows as paired before it writes.
  await until("the paired phone listed", async () => remote.phones.value.length > 0, 10_000);
  assert.deepEqual(
    remote.phones.value.map((p) => [p.id, p.name]),
    [["phone-1", "Pixel ☎"]],
  );
  assert.equal((await bridge.transport.invoke("remote_relay_wake", { reason: "settings" })).status, "connected");
  await assert.rejects(
    bridge.transport.misuse("remote_relay_wake", {}),
    (e) => typeof e === "string" && e.includes("reason"),
  );

  const job = join(scratch, "phone.json");
  writeFileSync(
    job,
    JSON.stringify({
      url: `wss://127.0.0.1:${relayPort}/relay/phone/phone-1`,
      ca: certs.ca,
      deviceId: "phone-1",
      desktopId: "desk-1",
      staticSecret: PHONE_SECRET.toString("hex"),
      sessionId: "session-1",
      saltLabel: "veldra.remote.salt.v001",
      infoLabel: "veldra.remote.session.v001",
      send: [[0, "Grüße vom Telefon"]],
      expect: 1,
      timeoutMs: 20000,
    }),
  );
  const phone = new Promise<string>((resolve, reject) =>
    execFile("/usr/bin/python3", [join(fakes, "relay_phone.py"), "phone", job], (err, out) =>
      err ? reject(err) : resolve(out),
    ),
  );
  const message = await until("the phone's message", async () => remote.phoneMessages.value[0]);
  assert.deepEqual([message.text, message.deviceId], ["Grüße vom Telefon", "phone-1"]);
  assert.deepEqual(
    remote.phones.value.map((p) => p.name),
    ["Pixel ☎"],
  );
  assert.equal(await remote.reply(message, "Antwort: ça va"), true);
  const lines = (await phone)
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));
  const opened = lines.find((l) => l.opened)?.opened;
  assert.deepEqual(
    [opened?.type, opened?.payload?.text, opened?.requestId],
    ["chat.reply", "Antwort: ça va", "req-0"],
    JSON.stringify(lines),
  );
  await assert.rejects(
    bridge.transport.misuse("remote_relay_send", {}),
    (e) => typeof e === "string" && e.includes("message"),
  );

  assert.equal(await remote.setActivity(false), null);
  await assert.rejects(
    bridge.transport.misuse("remote_set_relay_activity_enabled", { enabled: "yes" }),
    (e) => typeof e === "string" && e.includes("enabled"),
  );
  await remote.disconnectRelay();
  assert.equal(remote.relay.value.status, "idle");
  assert.equal(await remote.reply(message, "too late"), false);
});

test("the direct connection: a peer's messages wait for the host's code; this back-end's client pairs with its own host and either side closes", async () => {
  const remote = new RemoteAccess(bridge.transport);
  await assert.rejects(
    bridge.transport.misuse("remote_direct_host_start", { port: "any" }),
    (e) => typeof e === "string" && e.includes("port"),
  );
  const port = await remote.startHost(0);
  assert.ok(port > 0);
  assert.equal(remote.hostPort.value, port);
  assert.ok(Array.isArray(remote.hostAddresses.value));
  const code = remote.hostCode.value ?? "";
  assert.match(code, /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/);
  await assert.rejects(
    bridge.transport.invoke("remote_direct_client_connect", { url: "not a url" }),
    (e) => typeof e === "string" && e.length > 0,
  );
  const url = `ws://127.0.0.1:${port}/veldra-orlix-remote`;

  // A peer without the code: listed with its address, its messages dropped, nothing sent to it;
  // three wrong codes are refused and end the connection.
  const stranger = await remote.clientConnect(url);
  await remote.clientSend(stranger, "Hallo ohne Code");
  const waiting = await until("the stranger's message dropped", async () =>
    remote.hostConnections.value.find((c) => c.dropped === 1),
  );
  assert.deepEqual([waiting.paired, waiting.messages], [false, []]);
  assert.match(waiting.address ?? "", /^127\.0\.0\.1:\d+$/);
  await assert.rejects(remote.hostSend(waiting.id, "Geheimnis"), {
    message: "This device has not sent the pairing code yet.",
  });
  for (let i = 0; i < PAIR_TRIES; i++)
    await remote.clientSend(stranger, JSON.stringify({ type: PAIR_REQUEST, code: `ZZZZ-ZZZ${i + 2}` }));
  await until(
    "the stranger closed after its wrong codes",
    async () => remote.clientConnections.value.find((c) => c.id === stranger)?.closed,
  );
  const refused = remote.clientConnections.value.find((c) => c.id === stranger);
  assert.deepEqual(
    [refused?.refused, refused?.paired, refused?.messages.filter((m) => m.from === "them")],
    [true, false, []],
  );

  // With the code (as typed, in small letters): paired, then messages both ways.
  const id = await remote.clientConnect(url, code.toLowerCase());
  await until("the client paired", async () => remote.clientConnections.value.find((c) => c.id === id)?.paired);
  await remote.clientSend(id, "Hallo Gastgeber ✓");
  const host = await until("the host's side of the connection", async () =>
    remote.hostConnections.value.find((c) => c.messages.some((m) => m.data === "Hallo Gastgeber ✓")),
  );
  await remote.hostSend(host.id, "Willkommen ✓");
  await until("the host's answer", async () =>
    remote.clientConnections.value
      .find((c) => c.id === id)
      ?.messages.some((m) => m.from === "them" && m.data === "Willkommen ✓"),
  );
  await remote.hostClose(host.id);
  await until(
    "the client seeing the close",
    async () => remote.clientConnections.value.find((c) => c.id === id)?.closed,
  );
  await assert.rejects(
    bridge.transport.invoke("remote_direct_host_send", { connectionId: host.id, data: "x" }),
    (e) => typeof e === "string" && e.length > 0,
  );
  await assert.rejects(
    bridge.transport.invoke("remote_direct_client_send", { connectionId: id, data: "x" }),
    (e) => typeof e === "string" && e.length > 0,
  );

  // A second connection that the client closes.
  const second = await remote.clientConnect(url, code);
  await remote.clientSend(second, "zwei");
  const other = await until("the second connection", async () =>
    remote.hostConnections.value.find((c) => c.id !== host.id && c.id !== waiting.id),
  );
  await remote.clientClose(second);
  await until(
    "the host seeing the close",
    async () => remote.hostConnections.value.find((c) => c.id === other.id)?.closed,
  );
  for (const cmd of ["remote_direct_host_close", "remote_direct_client_close"] as const)
    await assert.rejects(bridge.transport.misuse(cmd, {}), (e) => typeof e === "string" && e.includes("connectionId"));
  await remote.stopHost();
  assert.equal(await bridge.transport.invoke("remote_direct_host_status"), null);
});

test("a text over the direct message limit is refused from either side before it is sent: the reason, nothing listed as sent, the connection kept", async () => {
  const remote = new RemoteAccess(bridge.transport);
  const port = await remote.startHost(0);
  const id = await remote.clientConnect(`ws://127.0.0.1:${port}/veldra-orlix-remote`, remote.hostCode.value ?? "");
  await until("the client paired", async () => remote.clientConnections.value.find((c) => c.id === id)?.paired);
  await remote.clientSend(id, "Hallo ✓");
  const host = await until("the host's side", async () =>
    remote.hostConnections.value.find((c) => c.paired && c.messages.length === 1),
  );
  // 262,145 bytes of UTF-8 in 131,073 characters.
  const over = `${"ä".repeat(131_072)}!`;
  const reason = { message: "This message is too long for a direct connection (at most 256 KiB)." };
  await assert.rejects(remote.clientSend(id, over), reason);
  await assert.rejects(remote.hostSend(host.id, over), reason);
  // The back-end refuses it too, from a caller that did not ask the page.
  for (const [cmd, connectionId] of [
    ["remote_direct_client_send", id],
    ["remote_direct_host_send", host.id],
  ] as const)
    await assert.rejects(bridge.transport.invoke(cmd, { connectionId, data: over }), (e) => e === reason.message);
  const mine = (list: typeof remote.hostConnections.value, of: number) =>
    list
      .find((c) => c.id === of)
      ?.messages.filter((m) => m.from === "me")
      .map((m) => m.data);
  assert.deepEqual(
    [mine(remote.clientConnections.value, id), mine(remote.hostConnections.value, host.id)],
    [["Hallo ✓"], []],
  );
  // Both ends still talk.
  await remote.clientSend(id, "danach ✓");
  await remote.hostSend(host.id, "auch ✓");
  await until(
    "both texts through",
    async () =>
      remote.hostConnections.value.find((c) => c.id === host.id)?.messages.some((m) => m.data === "danach ✓") &&
      remote.clientConnections.value.find((c) => c.id === id)?.messages.some((m) => m.data === "auch ✓"),
  );
  assert.deepEqual(
    [
      remote.clientConnections.value.find((c) => c.id === id)?.closed,
      remote.hostConnections.value.find((c) => c.id === host.id)?.closed,
    ],
    [false, false],
  );
  await remote.stopHost();
});

test("pairing with the companion: its runtime is found, the code shows, the grant arrives; a cancelled request ends", async () => {
  const { line } = await startChild("python3", [join(fakes, "vonnic_fake.py")]);
  const base = `http://127.0.0.1:${line.split(" ")[1]}`;
  const control = (fields: unknown) => fetch(`${base}/control`, { method: "POST", body: JSON.stringify(fields) });
  await control({
    pairingBody: { id: "req-1", code: "ÄBC-123", expiresAt: "2026-12-18T05:00:00Z" },
    callbacks: [
      {
        object: "veldra.vonnic.pairing_grant",
        requestId: "req-1",
        state: "$STATE",
        runtimeBaseUrl: "http://127.0.0.1:3940",
        token: "tok-1",
        tokenType: "Bearer",
        scope: "local",
      },
    ],
    callbackDelay: 0.5,
  });
  const pairing = new CompanionPairing(bridge.transport);
  await pairing.detect(base);
  assert.equal(pairing.runtime.value?.version, "1.4.2");
  await assert.rejects(pairing.detect("not a url"), /^Veldra Vonnic URL is invalid\.$/);
  const granted = pairing.pair(base);
  const shown = await until("the pairing code", async () => pairing.pending.value);
  assert.equal(shown.code, "ÄBC-123");
  const grant = await granted;
  assert.deepEqual([grant.runtimeBaseUrl, grant.token], ["http://127.0.0.1:3940", "tok-1"]);
  assert.equal(pairing.pending.value, null);
  await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await pairing.useForModels();
  const provider = (await bridge.transport.invoke("app_list_providers")).find((p) => p.name === "Veldra Vonnic");
  assert.ok(provider, "the companion is a model provider");
  await assert.rejects(pairing.pair("not a url"), /^Veldra Vonnic URL is invalid\.$/);
  await assert.rejects(
    bridge.transport.invoke("vonnic_finish_pairing", { sessionId: "no-such-session" }),
    (e) => typeof e === "string" && e.length > 0,
  );

  // The companion never answers: cancelling ends the wait.
  await control({ callbacks: [] });
  const waiting = pairing.pair(base).catch((e: unknown) => e);
  await until("the second code", async () => pairing.pending.value);
  await pairing.cancel();
  assert.equal(typeof (await waiting), "string");
  await assert.rejects(
    bridge.transport.misuse("vonnic_cancel_pairing", {}),
    (e) => typeof e === "string" && e.includes("sessionId"),
  );
});
