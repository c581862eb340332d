// Direct sharing against peers that do not play fair: real WebSocket peers written apart from our
// code (tests/fakes/direct_peer.py, python3-websockets), each from a loopback address of its own,
// against this back-end's host with the page's pairing store. A burst of codes gets three answers
// and the close; a flood from sixteen addresses has at most a hundred codes compared, and holds back
// no address that has not failed: the owner's device pairs throughout, also while strangers the page
// has answered keep their connections open; peers that connect and never pair hold no slot the
// owner's device needs; a peer writing on without pairing is closed; of the texts sent to a peer that
// stops reading, those the application dropped when the connection ended are marked not sent.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { tryParseJson, type ArgsOf } from "../src/contract";
import type { Transport } from "../src/platform";
import { PAIR_REFUSED, PAIR_REQUEST, RemoteAccess, UNPAIRED_FRAMES, type DirectConnection } from "../src/remote/access";
import { HOST_FAILED_TRIES, type PairingClock } from "../src/remote/pairing-tries";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

const PEER = join(dirname(process.cwd()), "tests", "fakes", "direct_peer.py");
// Peers that read late: a device that stops reading once paired, a host that reads nothing.
const READING = join(dirname(process.cwd()), "tests", "fakes", "direct_reading_peers.py");
// The owner's device as on a slow network (npm `ws`): 100 ms between its connect and its upgrade.
const OWNER = join(dirname(process.cwd()), "tests", "remote", "node", "flood_peers.mjs");
let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

type PeerJob = Record<string, unknown>;
function peers<T>(job: PeerJob): Promise<T> {
  return new Promise((resolve, reject) =>
    execFile("/usr/bin/python3", [PEER, JSON.stringify(job)], { maxBuffer: 64 << 20 }, (err, out) =>
      err ? reject(err) : resolve(JSON.parse(out.trim().split("\n").pop() ?? "null") as T),
    ),
  );
}

// A clock that stands still: no wait ever ends.
const stillClock: PairingClock = { now: () => 1_000_000, setTimeout: () => 0, clearTimeout: () => {} };

// The page's answers to pairing codes as it hands them to the back-end, whatever the back-end could
// still send: the codes it compared and refused, and those it answered uncompared.
class CountedAnswers {
  compared = 0;
  later = 0;
  constructor(private readonly transport: Transport) {}
  readonly invoke: Transport["invoke"] = (cmd, ...args) => {
    if (cmd === "remote_direct_host_send") {
      const { data } = args[0] as ArgsOf<"remote_direct_host_send">;
      const answer = (data.length < 200 ? tryParseJson(data) : null) as { type?: unknown; reason?: unknown } | null;
      if (answer?.type === PAIR_REFUSED) this[answer.reason ? "later" : "compared"]++;
    }
    return this.transport.invoke(cmd, ...args);
  };
  readonly listen: Transport["listen"] = (...a) => this.transport.listen(...a);
  readonly emit: Transport["emit"] = (...a) => this.transport.emit(...a);
}

// A host on a port of the system's choosing with a store of its own (stopped, unsubscribed after);
// `answers` counts the page's answers to codes.
async function hostWith(clock?: PairingClock) {
  const answers = new CountedAnswers(bridge.transport);
  const remote = new RemoteAccess(answers, clock);
  const unlisten = await remote.start();
  const port = await remote.startHost(0);
  return {
    remote,
    answers,
    url: `ws://127.0.0.1:${port}/veldra-orlix-remote`,
    code: remote.hostCode.value ?? "",
    async stop() {
      await remote.stopHost();
      for (const u of unlisten) u();
    },
  };
}

const pair = (code: string) => JSON.stringify({ type: PAIR_REQUEST, code });
const wrong = (i: number) => pair(`ZZZZ-${String(i % 10000).padStart(4, "2")}`);
const types = (texts: string[]) => texts.map((t) => JSON.parse(t).type);
const strangers = Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 2}`);

// The owner's device from `local` sends the right code; once the page has paired it, the page
// closes the connection. What the device received, and how long it took to be answered.
async function ownerPairs(host: Awaited<ReturnType<typeof hostWith>>, local: string, seen: Set<number>) {
  const started = Date.now();
  const device = peers<{ received: string[] }>({
    mode: "burst",
    url: host.url,
    local,
    frames: [pair(host.code)],
    timeout: 15,
  });
  const c = await until(
    "the owner's connection paired or closed",
    async () =>
      host.remote.hostConnections.value.find(
        (x) => x.address?.startsWith(`${local}:`) && !seen.has(x.id) && (x.paired || x.closed),
      ),
    20_000,
  );
  seen.add(c.id);
  const ms = Date.now() - started;
  if (c.paired) await host.remote.hostClose(c.id);
  return { received: types((await device).received), ms };
}

test("a burst of codes is answered three times and closed: the right code as the 401st is never compared", async () => {
  const host = await hostWith();
  try {
    const frames = Array.from({ length: 500 }, (_, i) => (i === 400 ? pair(host.code) : wrong(i)));
    const seen = await peers<{ received: string[]; closed: boolean }>({
      mode: "burst",
      url: host.url,
      local: "127.0.0.1",
      frames,
      timeout: 20,
    });
    assert.deepEqual(
      seen.received.map((t) => JSON.parse(t).type),
      ["veldra-fenn.pair-refused", "veldra-fenn.pair-refused", "veldra-fenn.pair-refused"],
    );
    assert.equal(seen.closed, true);
    const c = await until("the connection closed", async () => host.remote.hostConnections.value.find((x) => x.closed));
    assert.deepEqual([c.paired, c.messages], [false, []]);
  } finally {
    await host.stop();
  }
});

test("a flood from sixteen addresses has at most a hundred codes compared; an address that has not failed is compared at once", async (t) => {
  const host = await hostWith(stillClock);
  try {
    const flood = await peers<{ connections: number; refused: number; later: number; paired: number }>({
      mode: "flood",
      url: host.url,
      locals: strangers,
      frames: Array.from({ length: 2000 }, (_, i) => wrong(i)),
      seconds: 30,
      enough: 100,
      timeout: 10,
    });
    const { compared, later } = host.answers;
    t.diagnostic(
      `${flood.connections} connections; the page compared ${compared} codes and answered ${later} uncompared; ` +
        `the strangers received ${flood.refused} and ${flood.later}`,
    );
    assert.ok(flood.connections > 16, `${flood.connections} connections`);
    assert.equal(flood.paired, 0);
    assert.ok(compared <= HOST_FAILED_TRIES, `${compared} codes compared`);

    // The owner's device, from an address of its own, pairs with the clock standing still.
    assert.deepEqual((await ownerPairs(host, "127.0.0.30", new Set())).received, ["veldra-fenn.paired"]);
  } finally {
    await host.stop();
  }
});

test("strangers from sixteen addresses failing without pause keep no one out: the owner's device pairs 20 of 20", async (t) => {
  const host = await hostWith();
  // Each stranger's connection sends three wrong codes at once and reconnects as soon as it is closed.
  const flood = spawn("/usr/bin/python3", [
    PEER,
    JSON.stringify({
      mode: "flood",
      url: host.url,
      locals: strangers,
      frames: [wrong(1), wrong(2), wrong(3)],
      seconds: 50,
      stdin: true,
      timeout: 15,
    }),
  ]);
  try {
    const tallied = new Promise<string>((resolve, reject) => {
      createInterface({ input: flood.stdout }).once("line", resolve);
      flood.once("close", () => reject(new Error("the strangers' peers ended")));
    });
    // The host's limit is reached before the owner's device comes: the page has compared its
    // hundred codes (whatever the strangers could still read of its answers).
    await until("the page's hundredth code compared", async () => host.answers.compared >= HOST_FAILED_TRIES, 40_000);
    const seen = new Set<number>();
    const tries: { received: string[]; ms: number }[] = [];
    // A device kept out is closed at its deadline; one is enough to tell.
    while (tries.length < 20 && tries.every((p) => p.received[0] === "veldra-fenn.paired"))
      tries.push(await ownerPairs(host, "127.0.0.18", seen));
    flood.stdin.end();
    const tally = JSON.parse(await tallied) as { connections: number; refused: number; later: number };
    const times = tries.map((p) => p.ms);
    const paired = tries.filter((p) => p.received[0] === "veldra-fenn.paired").length;
    const owner = `the owner paired ${paired} of ${tries.length}, answered in ${Math.min(...times)}–${Math.max(...times)} ms`;
    t.diagnostic(
      `strangers: ${tally.connections} connections; the page compared ${host.answers.compared} codes and answered ` +
        `${host.answers.later} uncompared, the strangers received ${tally.refused} and ${tally.later}; ${owner}`,
    );
    assert.deepEqual(
      tries.map((p) => p.received),
      Array(20).fill(["veldra-fenn.paired"]),
      `${owner}; the last received ${JSON.stringify(tries.at(-1)?.received)}`,
    );
    assert.ok(host.answers.later > 0 && tally.later > 0, "the strangers were answered without comparing");
  } finally {
    flood.kill();
    await host.stop();
  }
});

test("strangers the page has answered keep no one out: 16 addresses × 2 connections, each sending a wrong code and staying, from the first second for 60 s; the owner's device pairs 20 of 20", async (t) => {
  const host = await hostWith();
  // Each connection sends one wrong code and stays until the host ends it; its peer connects again at once.
  const answered = spawn("/usr/bin/python3", [
    PEER,
    JSON.stringify({
      mode: "flood",
      url: host.url,
      locals: strangers,
      per: 2,
      frames: [wrong(7)],
      seconds: 600,
      stdin: true,
      timeout: 15,
    }),
  ]);
  try {
    const started = Date.now();
    const device = spawn("node", [
      OWNER,
      "owner",
      JSON.stringify({
        url: host.url,
        local: "127.0.0.18",
        code: host.code,
        tries: 20,
        everyMs: 3100,
        timeoutMs: 15000,
      }),
    ]);
    // Its tries as they come; one kept out is enough to tell.
    const owner: { answer: string; ms: number }[] = [];
    for await (const line of createInterface({ input: device.stdout })) {
      owner.push(JSON.parse(line) as { answer: string; ms: number });
      if (owner.at(-1)?.answer !== "veldra-fenn.paired") device.kill();
    }
    const took = Date.now() - started;
    const tally = await new Promise<{ connections: number; refused: number; later: number }>((resolve) => {
      createInterface({ input: answered.stdout }).on("line", (l) => resolve(JSON.parse(l)));
      answered.stdin.end();
    });
    const times = owner.map((o) => o.ms);
    t.diagnostic(
      `${took} ms; strangers: ${tally.connections} connections, ${tally.refused} codes compared, ${tally.later} answered uncompared; ` +
        `the owner answered in ${Math.min(...times)}–${Math.max(...times)} ms`,
    );
    assert.deepEqual(
      owner.map((o) => o.answer),
      Array(20).fill("veldra-fenn.paired"),
    );
    assert.ok(Math.max(...times) < 10_000, "each before its pairing deadline");
    assert.ok(took >= 60_000, `the strangers ran ${took} ms`);
    assert.ok(tally.connections > 32 && tally.refused > 0, "the strangers were answered");
  } finally {
    answered.kill();
    await host.stop();
  }
});

test("forty peers that never pair hold no slot: the owner's device pairs within a second", async (t) => {
  const host = await hostWith();
  const idle = spawn("/usr/bin/python3", [
    PEER,
    JSON.stringify({ mode: "idle", url: host.url, local: "127.0.0.1", count: 40, timeout: 10 }),
  ]);
  try {
    const lines = createInterface({ input: idle.stdout });
    const opened = await new Promise<{ open: number }>((resolve) => lines.once("line", (l) => resolve(JSON.parse(l))));
    const started = Date.now();
    const id = await host.remote.clientConnect(host.url, host.code);
    await until(
      "the owner's device paired",
      async () => host.remote.clientConnections.value.find((c) => c.id === id)?.paired,
    );
    const took = Date.now() - started;
    t.diagnostic(`paired after ${took} ms`);
    assert.ok(took < 1000, `paired after ${took} ms`);
    await host.remote.clientClose(id);
    assert.equal(opened.open, 40, "each peer past the cap took the place of an earlier one");
  } finally {
    idle.stdin.end();
    idle.kill();
    await host.stop();
  }
});

test("a peer writing on without pairing is closed after its eighth text", async () => {
  const host = await hostWith();
  try {
    const seen = await peers<{ received: string[]; closed: boolean; seconds: number }>({
      mode: "burst",
      url: host.url,
      local: "127.0.0.1",
      frames: Array.from({ length: 1000 }, (_, i) => `Hallo ${i} ✓`),
      timeout: 20,
    });
    assert.deepEqual([seen.received, seen.closed], [[], true]);
    const c = await until("the connection closed", async () => host.remote.hostConnections.value.find((x) => x.closed));
    assert.equal(c.dropped, UNPAIRED_FRAMES + 1);
  } finally {
    await host.stop();
  }
});

// tests/fakes/direct_reading_peers.py running `job`: its JSON lines as they come, and a way to tell
// it to read on (a line on its stdin) or to end (its stdin ended).
function readingPeer(job: PeerJob) {
  const child = spawn("/usr/bin/python3", [READING, JSON.stringify(job)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines: unknown[] = [];
  const waiting: (() => void)[] = [];
  createInterface({ input: child.stdout }).on("line", (l) => {
    lines.push(JSON.parse(l));
    for (const w of waiting.splice(0)) w();
  });
  return {
    async line<T>(n: number): Promise<T> {
      while (lines.length <= n) await new Promise<void>((resolve) => waiting.push(resolve));
      return lines[n] as T;
    },
    readOn: () => child.stdin.write("read\n"),
    end: () => child.stdin.end(),
    kill: () => child.kill(),
  };
}

// Texts of 250,000 characters, each numbered: as many as a peer that reads nothing takes in its
// sockets' buffers and more.
const long = (n: number) => `Text ${n} ✓ `.padEnd(250_000, "x");
const numberOf = (text: string) => Number(/^Text (\d+) /.exec(text)?.[1]);

// Sends numbered long texts one after the other until the back-end refuses one (its queue past the
// bound ended the connection) or `most` are sent: how many it took.
async function sendUntilRefused(send: (data: string) => Promise<void>, most: number): Promise<number> {
  let n = 0;
  while (
    n < most &&
    (await send(long(n + 1)).then(
      () => true,
      () => false,
    ))
  )
    n++;
  return n;
}

// The connection's closed event, once it comes.
async function closedEvent(event: "veldra-orlix-remote-host:closed" | "veldra-orlix-remote-client:closed", id: number) {
  let unlisten: (() => void) | undefined;
  const closed = new Promise<void>((resolve) => {
    void bridge.transport
      .listen(event, ({ payload }) => payload.connectionId === id && resolve())
      .then((u) => (unlisten = u));
  });
  return {
    async done() {
      await closed;
      unlisten?.();
    },
  };
}

// What a peer got, checked against the row of the connection after its closed event: the peer has
// texts 1 to k in order (all the application wrote; it read them at the end), and each text the
// row still lists is marked not sent exactly when its number is past k.
function marksMatch(c: DirectConnection | undefined, received: string[], what: string) {
  const k = received.length;
  assert.deepEqual(
    received.map(numberOf),
    Array.from({ length: k }, (_, i) => i + 1),
    `${what}: the peer got the first texts, in order`,
  );
  const kept = (c?.messages ?? []).filter((m) => m.from === "me");
  assert.ok(kept.length > 0, `${what}: texts listed`);
  assert.deepEqual(
    kept.map((m) => [numberOf(m.data), !!m.notSent]),
    kept.map((m) => [numberOf(m.data), numberOf(m.data) > k]),
    `${what}: marked not sent exactly when the peer did not get it`,
  );
  return { k, notSent: kept.filter((m) => m.notSent).length };
}

// A device that stops reading once paired: numbered long texts sent until the back-end refuses one
// (the queue's bound ended the connection) or `most` are sent, then, unless one was refused, the
// page's close; once the connection has ended, the row's marks are checked against what the device
// got. How many texts were taken, and how many of them the device got.
async function toStoppedDevice(most: number, what: string) {
  const host = await hostWith();
  const device = readingPeer({ mode: "device", url: host.url, local: "127.0.0.30", code: host.code, timeout: 60 });
  try {
    assert.deepEqual(await device.line(0), { answer: "veldra-fenn.paired" });
    const c = await until("the device paired", async () => host.remote.hostConnections.value.find((x) => x.paired));
    const closed = await closedEvent("veldra-orlix-remote-host:closed", c.id);
    const n = await sendUntilRefused((data) => host.remote.hostSend(c.id, data), most);
    if (n === most) await host.remote.hostClose(c.id);
    await closed.done();
    device.readOn();
    const got = await device.line<{ received: string[] }>(1);
    const { k, notSent } = marksMatch(
      host.remote.hostConnections.value.find((x) => x.id === c.id),
      got.received,
      what,
    );
    return { n, k, notSent, refused: n < most };
  } finally {
    device.kill();
    await host.stop();
  }
}

test("a device that stops reading: the texts the application dropped when the connection ended are marked not sent, the others not; at the queue's bound and after the page's own close", async (t) => {
  const told = (what: string, r: Awaited<ReturnType<typeof toStoppedDevice>>) =>
    t.diagnostic(`${what}: ${r.n} texts taken, the device got ${r.k}; of those listed, ${r.notSent} marked not sent`);
  const bound = await toStoppedDevice(400, "at the bound");
  told("at the bound", bound);
  assert.ok(bound.refused && bound.k < bound.n, `at the bound: ${bound.n - bound.k} dropped`);
  // Closed by the page with some texts still queued: more texts than the sockets take, fewer than
  // they and the queue's bound beside them (16 of these texts) take. What the sockets take is not
  // fixed: the kernel sizes their buffers as the connection goes (from 20 to more than 30 of these
  // texts here), so each try sends 8 more than the sockets took in the one before.
  const dropped = "after the page's close, some dropped";
  for (let tries = 1, most = bound.k + 8; ; tries++) {
    const r = await toStoppedDevice(most, dropped);
    told(`${dropped}, try ${tries}`, r);
    if (!r.refused && r.k < r.n) break;
    assert.ok(
      tries < 5,
      `${dropped}: ${r.refused ? "the queue's bound came first" : "every text written"} in ${tries} tries`,
    );
    most = r.k + 8;
  }
  const all = await toStoppedDevice(4, "after the page's close, all written");
  told("after the page's close, all written", all);
  assert.deepEqual([all.refused, all.k], [false, all.n], "after the page's close, all written");
});

test("as client to a host that reads nothing: the texts the application dropped when the queue's bound ended the connection are marked not sent", async (t) => {
  const remote = new RemoteAccess(bridge.transport);
  const unlisten = await remote.start();
  const host = readingPeer({ mode: "host", plans: [{ read: false }], timeout: 60 });
  try {
    const { port } = await host.line<{ port: number }>(0);
    const id = await remote.clientConnect(`ws://127.0.0.1:${port}/veldra-orlix-remote`);
    const closed = await closedEvent("veldra-orlix-remote-client:closed", id);
    const n = await sendUntilRefused((data) => remote.clientSend(id, data), 400);
    await closed.done();
    host.readOn();
    const got = await host.line<{ received: string[] }>(1);
    const { k, notSent } = marksMatch(
      remote.clientConnections.value.find((x) => x.id === id),
      got.received,
      "as client",
    );
    t.diagnostic(`${n} texts taken, the host got ${k}; of those listed, ${notSent} marked not sent`);
    assert.ok(k < n, `${n - k} dropped`);
  } finally {
    host.end();
    host.kill();
    for (const u of unlisten) u();
  }
});
