// The limits on guessing the direct-sharing pairing code. Each connection has PAIR_TRIES tries (its
// store counts them); besides, failed tries are counted per peer address over a sliding window. Past
// an address's limit its comparisons wait: one at a time, the first a second after the one before
// it, each further failure doubling the wait. Past HOST_FAILED_TRIES failures host-wide, an address
// that has failed has a limit of one; an address without failures is compared at once whatever the
// others did, and the tries of one address never wait behind those of another. A try whose wait
// would not end before its connection's deadline is answered at once, uncompared, and is no failure;
// a try whose connection ends while it waits is dropped without being compared.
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
  // Failure times, oldest first, per address and (under HOST) for the whole host.
  private readonly failures = new Map<string, number[]>();
  // Per address with tries waiting: how many, and when the last of them is compared.
  private readonly queues = new Map<string, { waiting: number; at: number }>();
  private readonly sleeping = new Map<number, Set<() => void>>();

  constructor(private readonly clock: PairingClock) {}

  private recent(key: string): number[] {
    const since = this.clock.now() - FAILED_TRIES_WINDOW_MS;
    const list = this.failures.get(key) ?? [];
    const aged = list.findIndex((t) => t > since);
    if (aged !== 0) list.splice(0, aged < 0 ? list.length : aged);
    if (!list.length) this.failures.delete(key);
    return list;
  }

  // How long the comparison of a try from `address` waits with `ahead` of its tries before it
  // (counted as failures): nothing below the address's limit, else a second doubled for each
  // failure past it.
  private waitFor(address: string, ahead: number): number {
    const failed = this.recent(address).length + ahead;
    const limit = failed > 0 && this.recent(HOST).length >= HOST_FAILED_TRIES ? 1 : ADDRESS_FAILED_TRIES;
    const past = failed - limit;
    return past < 0 ? 0 : Math.min(FAILED_TRIES_WINDOW_MS, FIRST_WAIT_MS * 2 ** past);
  }

  private failed(address: string): void {
    const now = this.clock.now();
    for (const key of [address, HOST]) {
      const list = this.recent(key);
      list.push(now);
      this.failures.set(key, list);
    }
    if (this.failures.size > KEPT_ADDRESSES) for (const key of [...this.failures.keys()]) this.recent(key);
  }

  // Runs `compare` (true for the right code) for a try of connection `id` from `address`, whose
  // connection is closed at the clock's `deadline`: at once below the address's limit, after its
  // wait when that ends before the deadline, else not at all ("later"). Null when the connection was
  // gone by the end of the wait.
  attempt(
    id: number,
    address: string,
    alive: () => boolean,
    compare: () => boolean,
    deadline: number,
  ): boolean | "later" | Promise<boolean | null> {
    const settle = () => {
      const right = compare();
      if (!right) this.failed(address);
      return right;
    };
    const now = this.clock.now();
    const queue = this.queues.get(address);
    const at = Math.max(now, queue?.at ?? now) + this.waitFor(address, queue?.waiting ?? 0);
    if (at <= now) return settle();
    if (at >= deadline) return "later";
    const mine = queue ?? { waiting: 0, at };
    mine.waiting += 1;
    mine.at = at;
    this.queues.set(address, mine);
    return this.sleep(id, at - now).then(() => {
      if (--mine.waiting === 0) this.queues.delete(address);
      return alive() ? settle() : null;
    });
  }

  // Connection `id` has ended: its tries that wait stop waiting (and are dropped).
  gone(id: number): void {
    for (const wake of [...(this.sleeping.get(id) ?? [])]) wake();
  }

  private sleep(id: number, ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        this.clock.clearTimeout(timer);
        const mine = this.sleeping.get(id);
        mine?.delete(done);
        if (!mine?.size) this.sleeping.delete(id);
        resolve();
      };
      const timer = this.clock.setTimeout(done, ms);
      this.sleeping.set(id, (this.sleeping.get(id) ?? new Set()).add(done));
    });
  }
}
