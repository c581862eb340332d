// When sync runs happen without the user: at start, on a timer that backs off while nothing
// arrives, on focus and network return, and soon after local changes settle; and the account
// polling while this device waits for approval.
import type { Env, TimerId, Transport } from "../platform";
import type { SyncResult } from "./sync-context";

export const REMOTE_STEPS_MS = [300_000, 600_000, 1_200_000, 1_800_000];
export const JITTER = 0.15;
export const LOCAL_QUIET_MS = 120_000;
export const LOCAL_MAX_AGE_MS = 600_000;
export const LOCAL_CHECK_MS = 30_000;
export const LOCAL_HOLD_OFF_MS = 300_000;
export const ACCOUNT_POLL_MS = 15_000;

export interface WindowSignals {
  onFocus: (fn: () => void) => () => void;
  onVisible: (fn: () => void) => () => void;
  onOnline: (fn: () => void) => () => void;
}

export interface SchedulerStore {
  eligible(): boolean;
  syncNow(trigger: string): Promise<SyncResult | null>;
}

export interface PendingWork {
  pending: boolean;
  earliest?: number | null;
  latest?: number | null;
}

// Delay of a back-off step with ±15 % drawn evenly, never below one second.
export function jitteredDelay(step: number, random: () => number = Math.random): number {
  const base = REMOTE_STEPS_MS[Math.max(0, Math.min(3, step))];
  return Math.max(1000, Math.round(base * (1 - JITTER + 2 * JITTER * random())));
}

export function broughtChanges(r: SyncResult | null): boolean {
  return !!r && (r.type === "needs-choice" || r.downloaded > 0);
}

// Reads what the back-end's change capture holds for the next local backup.
export async function readPendingWork(transport: Transport, openDatabase?: () => Promise<void>): Promise<PendingWork> {
  await openDatabase?.();
  const cursor = Number(await transport.invoke("sync_get_last_pulled_cursor")) || 0;
  if (cursor === 0) {
    const snap = await transport.invoke("sync_collect_snapshot");
    return { pending: Array.isArray(snap) && snap.length > 0 };
  }
  const s = await transport.invoke("sync_get_queued_change_status");
  const t = (v?: string | null) => {
    const n = v ? Date.parse(v) : NaN;
    return Number.isFinite(n) ? n : null;
  };
  return { pending: (s?.count ?? 0) > 0, earliest: t(s?.earliestChangedAt), latest: t(s?.latestChangedAt) };
}

export interface SchedulerDeps {
  env: Env;
  signals: WindowSignals;
  store: SchedulerStore;
  pendingWork: () => Promise<PendingWork>;
  random?: () => number;
}

// One activation of the scheduler; `stop` tears it down.
export class SyncScheduler {
  step = 0;
  nextCheckAt = 0;
  firstPendingAt: number | null = null;
  lastPendingAt: number | null = null;
  holdOffUntil = 0;
  private examining = false;
  private running = false;
  private stopped = false;
  // null while none is set (TimerId is opaque and takes it)
  private timer: TimerId = null;
  private interval: TimerId = null;
  private unsubs: Array<() => void> = [];

  constructor(private readonly deps: SchedulerDeps) {}

  start() {
    const { signals, env } = this.deps;
    this.unsubs.push(
      signals.onOnline(() => void this.check("online", false).then(() => this.examineLocal())),
      signals.onFocus(() => void this.onAttention()),
      signals.onVisible(() => void this.onAttention()),
    );
    const tick = () => {
      if (this.stopped) return;
      this.interval = env.setTimeout(tick, LOCAL_CHECK_MS);
      void this.examineLocal();
    };
    this.interval = env.setTimeout(tick, LOCAL_CHECK_MS);
    void (async () => {
      const ran = await this.runScheduled("startup");
      if (this.stopped) return;
      if (ran.ran && broughtChanges(ran.result)) this.step = 0;
      this.arm();
      await this.examineLocal();
    })();
  }

  stop() {
    this.stopped = true;
    if (this.timer !== null) this.deps.env.clearTimeout(this.timer);
    if (this.interval !== null) this.deps.env.clearTimeout(this.interval);
    this.timer = this.interval = null;
    for (const u of this.unsubs.splice(0)) u();
  }

  private async onAttention() {
    if (this.stopped || this.deps.env.hidden()) return;
    if (this.deps.env.now() >= this.nextCheckAt) await this.check("focus", false);
    await this.examineLocal();
  }

  private async runScheduled(trigger: string): Promise<{ ran: boolean; result: SyncResult | null }> {
    if (this.stopped || this.running || !this.deps.store.eligible()) return { ran: false, result: null };
    this.running = true;
    try {
      return { ran: true, result: await this.deps.store.syncNow(trigger) };
    } finally {
      this.running = false;
    }
  }

  private backOff(result: SyncResult | null, advance: boolean) {
    if (broughtChanges(result)) this.step = 0;
    else if (advance) this.step = Math.min(3, this.step + 1);
  }

  arm() {
    if (this.stopped) return;
    if (this.timer !== null) this.deps.env.clearTimeout(this.timer);
    const delay = jitteredDelay(this.step, this.deps.random);
    this.nextCheckAt = this.deps.env.now() + delay;
    this.timer = this.deps.env.setTimeout(() => {
      this.timer = null;
      void this.check("remote-check", true);
    }, delay);
  }

  async check(trigger: string, advance: boolean) {
    if (this.stopped) return;
    if (trigger === "remote-check" && this.deps.env.hidden()) {
      this.nextCheckAt = this.deps.env.now();
      return;
    }
    const r = await this.runScheduled(trigger);
    if (!r.ran || this.stopped) return;
    this.backOff(r.result, advance);
    this.arm();
  }

  async examineLocal() {
    if (this.stopped || this.examining || !this.deps.store.eligible()) return;
    this.examining = true;
    try {
      let work: PendingWork;
      try {
        work = await this.deps.pendingWork();
      } catch {
        return;
      }
      const now = this.deps.env.now();
      if (!work.pending) {
        this.firstPendingAt = this.lastPendingAt = null;
        this.holdOffUntil = 0;
        return;
      }
      if (this.firstPendingAt === null) this.firstPendingAt = work.earliest ?? now;
      this.lastPendingAt = work.latest ?? this.lastPendingAt ?? now;
      const due =
        (now - this.lastPendingAt >= LOCAL_QUIET_MS || now - this.firstPendingAt >= LOCAL_MAX_AGE_MS) &&
        now >= this.holdOffUntil;
      if (!due) return;
      const r = await this.runScheduled("local-backup");
      if (!r.ran || this.stopped) return;
      this.backOff(r.result, true);
      this.arm();
      this.holdOffUntil = r.result ? 0 : this.deps.env.now() + LOCAL_HOLD_OFF_MS;
    } finally {
      this.examining = false;
    }
  }
}

// Polls the account while this device waits for approval.
export function startApprovalPolling(deps: {
  env: Env;
  signals: WindowSignals;
  active: () => boolean;
  busy: () => boolean;
  refresh: () => Promise<unknown>;
}): () => void {
  let stopped = false;
  let timer: TimerId = null; // null while none is set
  const poke = () => {
    if (stopped || deps.busy() || !deps.active()) return;
    void deps.refresh();
  };
  const tick = () => {
    if (stopped) return;
    timer = deps.env.setTimeout(tick, ACCOUNT_POLL_MS);
    poke();
  };
  timer = deps.env.setTimeout(tick, ACCOUNT_POLL_MS);
  const unsubs = [deps.signals.onFocus(poke), deps.signals.onVisible(poke)];
  return () => {
    stopped = true;
    if (timer !== null) deps.env.clearTimeout(timer);
    for (const u of unsubs) u();
  };
}
