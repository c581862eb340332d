// Direct sharing against peers that do not play fair: real WebSocket peers written apart from our
// code (tests/fakes/direct_peer.py, python3-websockets), each from a loopback address of its own,
// against this back-end's host with the page's pairing store. A burst of codes gets three answers
// and the close; a flood from sixteen addresses has at most a hundred codes compared, after which the
// right code waits its turn; peers that connect and never pair hold no slot the owner's device
// needs; a peer writing on without pairing is closed.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { PAIR_REQUEST, RemoteAccess, UNPAIRED_FRAMES } from "../src/remote/access";
import type { PairingClock } from "../src/remote/pairing-tries";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

const PEER = join(dirname(process.cwd()), "tests", "fakes", "direct_peer.py");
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

// A clock that moves only when the test moves it.
class StillClock implements PairingClock {
  private t = 1_000_000;
  private next = 1;
  private readonly timers = new Map<number, { at: number; fn: () => void }>();
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    this.timers.set(this.next, { at: this.t + ms, fn });
    return this.next++;
  };
  clearTimeout = (id: unknown) => void this.timers.delete(id as number);
  // Whether a timer is due `ms` from now.
  dueIn(ms: number): boolean {
    return [...this.timers.values()].some((t) => t.at === this.t + ms);
  }
  advance(ms: number): void {
    this.t += ms;
    for (const [id, timer] of [...this.timers].sort((a, b) => a[1].at - b[1].at))
      if (timer.at <= this.t && this.timers.delete(id)) timer.fn();
  }
}

// A host on a port of the system's choosing with a store of its own (stopped, unsubscribed after).
async function hostWith(clock?: PairingClock) {
  const remote = new RemoteAccess(bridge.transport, clock);
  const unlisten = await remote.start();
  const port = await remote.startHost(0);
  return {
    remote,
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

test("a flood from sixteen addresses has at most a hundred codes compared; the right code then waits its turn", async (t) => {
  const clock = new StillClock();
  const host = await hostWith(clock);
  try {
    const flood = await peers<{ connections: number; refused: number; paired: number }>({
      mode: "flood",
      url: host.url,
      locals: Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 2}`),
      frames: Array.from({ length: 2000 }, (_, i) => wrong(i)),
      seconds: 30,
      enough: 100,
      timeout: 10,
    });
    t.diagnostic(`${flood.connections} connections, ${flood.refused} codes compared`);
    assert.ok(flood.connections > 16, `${flood.connections} connections`);
    assert.equal(flood.paired, 0);
    assert.ok(flood.refused <= 100, `${flood.refused} codes compared`);

    // The owner's device, from an address of its own: its code waits a second after the last
    // comparison, then pairs.
    const owner = peers<{ received: string[] }>({
      mode: "burst",
      url: host.url,
      local: "127.0.0.30",
      frames: [pair(host.code)],
      timeout: 10,
    });
    const waiting = await until("the owner's connection", async () =>
      host.remote.hostConnections.value.find((c) => c.address?.startsWith("127.0.0.30:") && c.tries === 1),
    );
    await until("the owner's code waiting a second", async () => clock.dueIn(1000));
    assert.equal(waiting.paired, false);
    clock.advance(999);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.remote.hostConnections.value.find((c) => c.id === waiting.id)?.paired, false);
    clock.advance(1);
    await until(
      "the owner paired",
      async () => host.remote.hostConnections.value.find((c) => c.id === waiting.id)?.paired,
    );
    await host.remote.hostClose(waiting.id);
    assert.deepEqual(
      (await owner).received.map((t) => JSON.parse(t).type),
      ["veldra-fenn.paired"],
    );
  } finally {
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
