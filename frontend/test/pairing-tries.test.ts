// The limits on guessing the pairing code, on a fake clock: what strangers fail holds back no other
// address, a try that could not be compared before its connection's deadline is answered at once,
// and one address gets no more comparisons than its own bound allows.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PAIR_TRIES, PAIRING_DEADLINE_MS } from "../src/remote/access";
import { FAILED_TRIES_WINDOW_MS, PairingTries } from "../src/remote/pairing-tries";
import { FakeEnv } from "./support/fake";

const MINUTE = 60_000;
const yes = () => true;
const no = () => false;

// Peers guessing from `addresses`: from each, one connection at a time sends its PAIR_TRIES codes at
// once (all wrong); a connection ends once each of its tries is answered, or at its deadline, and
// the next opens at the next second. Runs until `enough` failures or `ms` of the clock, calling
// `each` every second.
async function guessing(
  env: FakeEnv,
  tries: PairingTries,
  addresses: string[],
  ms: number,
  { enough = Infinity, each = () => {} } = {},
) {
  const compared = new Map<string, number[]>(addresses.map((a) => [a, []]));
  let failures = 0;
  let id = 0;
  const open = new Set<string>();
  const end = env.now() + ms;
  const connect = (address: string) => {
    const me = ++id;
    let alive = true;
    let left = PAIR_TRIES;
    const deadline = env.now() + PAIRING_DEADLINE_MS;
    const close = () => {
      if (!alive) return;
      alive = false;
      env.clearTimeout(timer);
      tries.gone(me);
      open.delete(address);
    };
    const timer = env.setTimeout(close, PAIRING_DEADLINE_MS);
    const answered = () => void (--left === 0 && close());
    open.add(address);
    for (let i = 0; i < PAIR_TRIES; i++) {
      const compare = () => {
        compared.get(address)!.push(env.now());
        failures++;
        return false;
      };
      const outcome = tries.attempt(me, address, () => alive, compare, deadline);
      if (outcome instanceof Promise) void outcome.then(answered);
      else answered();
    }
  };
  while (env.now() < end && failures < enough) {
    for (const address of addresses) if (!open.has(address)) connect(address);
    each();
    await env.advance(1000);
  }
  return { compared, failures };
}

// The most comparisons any ten minutes held.
const busiest = (times: number[]) =>
  Math.max(0, ...times.map((t) => times.filter((u) => u >= t && u < t + FAILED_TRIES_WINDOW_MS).length));

test("while sixteen addresses fail a thousand times, a seventeenth is compared at once every time", async () => {
  const env = new FakeEnv();
  const tries = new PairingTries(env);
  const strangers = Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 2}`);
  // The owner's device sends the right code every second from an address of its own (a try of it
  // that would wait is gone by then).
  const held: number[] = [];
  let asked = 0;
  const owner = () => {
    const deadline = env.now() + PAIRING_DEADLINE_MS;
    if (tries.attempt(-++asked, "127.0.0.18", no, yes, deadline) !== true) held.push(env.now());
  };
  const { compared, failures } = await guessing(env, tries, strangers, 6 * 60 * MINUTE, { enough: 1000, each: owner });
  assert.ok(failures >= 1000, `${failures} failures in ${env.now() / MINUTE} minutes`);
  owner();
  assert.equal(held.length, 0, `held back ${held.length} of ${asked} times, first at ${held[0] / 1000} s`);
  // The strangers stay held back: no address past its own bound, all of them within the host's.
  for (const [address, times] of compared) assert.ok(busiest(times) <= 14, `${address}: ${busiest(times)}`);
  const all = [...compared.values()].flat().sort((a, b) => a - b);
  assert.ok(busiest(all) <= 100, `${busiest(all)} compared in ten minutes`);
});

test("a try whose wait would outlast its connection's deadline is answered at once, uncompared, and is no failure", async () => {
  // [failures of the address before, ms left to the deadline, what the try gets]
  for (const [before, left, want] of [
    [10, 1001, "waits 1000"],
    [10, 1000, "later"],
    [13, 8001, "waits 8000"],
    [13, 7999, "later"],
    [14, PAIRING_DEADLINE_MS, "later"],
  ] as const) {
    const env = new FakeEnv();
    const tries = new PairingTries(env);
    for (let i = 0; i < before; i++) {
      const outcome = tries.attempt(i, "10.0.0.7", yes, no, Infinity);
      if (outcome instanceof Promise) await env.advance(2 ** (i - 10) * 1000);
    }
    const start = env.now();
    let compared = 0;
    const outcome = tries.attempt(99, "10.0.0.7", yes, () => ++compared > 0, start + left);
    const label = `${before} failures, ${left} ms left`;
    if (want === "later") {
      assert.deepEqual([outcome, compared], ["later", 0], label);
      // Not a failure: the next try waits as long as this one would have.
      const next = tries.attempt(100, "10.0.0.7", yes, yes, Infinity);
      assert.ok(next instanceof Promise, label);
      await env.advance(2 ** (before - 10) * 1000);
      assert.equal(await next, true, label);
    } else {
      assert.ok(outcome instanceof Promise, label);
      await env.advance(Number(want.split(" ")[1]) - 1);
      assert.equal(compared, 0, label);
      await env.advance(1);
      assert.deepEqual([await outcome, compared], [true, 1], label);
    }
  }
});

test("one address alone gets fourteen codes compared in ten minutes, and no more in any ten", async () => {
  const env = new FakeEnv();
  const tries = new PairingTries(env);
  const first = await guessing(env, tries, ["10.0.0.9"], 10 * MINUTE);
  assert.equal(first.failures, 14);
  const { compared } = await guessing(env, tries, ["10.0.0.9"], 30 * MINUTE);
  assert.equal(busiest([...first.compared.get("10.0.0.9")!, ...compared.get("10.0.0.9")!]), 14);
});
