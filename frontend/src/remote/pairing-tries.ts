// The limits on guessing the direct-sharing pairing code. Each connection has PAIR_TRIES tries (its
// store counts them); besides, failed tries are counted per peer address and for the whole host over
// a sliding window, and past either limit every comparison waits its turn: one at a time, the first
// a second after the one before it, each further failure doubling the wait. A try whose connection
// ends while it waits is dropped without being compared.
import type { Env } from "../platform";

export type PairingClock = Pick<Env, "now" | "setTimeout" | "clearTimeout">;

export const FAILED_TRIES_WINDOW_MS = 10 * 60_000;
export const ADDRESS_FAILED_TRIES = 10;
export const HOST_FAILED_TRIES = 100;
const FIRST_WAIT_MS = 1000;
const HOST = "";
// Addresses remembered at most; past it the ones without a failure in the window are forgotten.
const KEPT_ADDRESSES = 4096;

// The peer's address without its port: "ip:port" and "[v6]:port" as the host reports them.
export function peerHost(address: string | null | undefined): string {
  if (!address) return "?";
  if (address.startsWith("[")) return address.slice(0, address.indexOf("]") + 1) || address;
  const colon = address.lastIndexOf(":");
  return colon > 0 ? address.slice(0, colon) : address;
}

export class PairingTries {
  private readonly failures = new Map<string, number[]>();
  private turn: Promise<unknown> = Promise.resolve();
  private readonly sleeping = new Map<number, () => void>();

  constructor(private readonly clock: PairingClock) {}

  private recent(key: string): number[] {
    const since = this.clock.now() - FAILED_TRIES_WINDOW_MS;
    const list = (this.failures.get(key) ?? []).filter((t) => t > since);
    if (list.length) this.failures.set(key, list);
    else this.failures.delete(key);
    return list;
  }

  // How long the next comparison of a try from `address` waits: nothing below both limits, else a
  // second doubled for each failure past the limit.
  waitFor(address: string): number {
    const past = Math.max(
      this.recent(address).length - ADDRESS_FAILED_TRIES,
      this.recent(HOST).length - HOST_FAILED_TRIES,
    );
    return past < 0 ? 0 : Math.min(FAILED_TRIES_WINDOW_MS, FIRST_WAIT_MS * 2 ** past);
  }

  private failed(address: string): void {
    const now = this.clock.now();
    for (const key of [address, HOST]) this.failures.set(key, [...this.recent(key), now]);
    if (this.failures.size > KEPT_ADDRESSES) for (const key of [...this.failures.keys()]) this.recent(key);
  }

  // Runs `compare` (true for the right code) for a try of connection `id` from `address`: at once
  // below both limits, else in its turn after its wait. Null when the connection was gone by then.
  attempt(
    id: number,
    address: string,
    alive: () => boolean,
    compare: () => boolean,
  ): boolean | Promise<boolean | null> {
    const settle = () => {
      const right = compare();
      if (!right) this.failed(address);
      return right;
    };
    if (this.waitFor(address) === 0) return settle();
    const mine = this.turn.then(async () => {
      if (!alive()) return null;
      const ms = this.waitFor(address);
      if (ms > 0) await this.sleep(id, ms);
      return alive() ? settle() : null;
    });
    this.turn = mine.catch(() => null);
    return mine;
  }

  // Connection `id` has ended: a try of it that waits stops waiting (and is dropped).
  gone(id: number): void {
    this.sleeping.get(id)?.();
  }

  private sleep(id: number, ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        this.clock.clearTimeout(timer);
        this.sleeping.delete(id);
        resolve();
      };
      const timer = this.clock.setTimeout(done, ms);
      this.sleeping.set(id, done);
    });
  }
}
