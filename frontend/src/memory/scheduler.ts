// When the chat window drains the reconciler queue. Every job is queued by this page, so the drain
// sleeps while nothing is due instead of looking on a timer: an idle window arms no timer at all.
// - Once shortly after the window opens (at an idle moment, bounded): it finds the jobs left from
//   before a reload, and the drain reports when the earliest one still pending falls due.
// - After a round, the next one is armed only when a job is pending: at its due time, and no sooner
//   than the steady interval after a round that ran jobs (so a burst of queued jobs is drained in
//   rounds spaced by `intervalMs`). Nothing pending arms nothing.
// - A job queued (`MEMORY_JOB_QUEUED`, its detail the due time) brings the next round within the
//   steady interval, or at the time the job becomes due when that is later; providers changing bring
//   one within the steady interval (a round without providers has nothing to do and arms nothing).
//   Either one arriving while a round runs is kept for when the round ends.
// - A hidden or closing window queues the open conversation's brief at the top priority.
// - A drain that fails does not know what is pending: it is tried again after the steady interval,
//   twice the wait for each failure in a row, up to `retryMaxMs`.
import type { Env, TimerId } from "../platform";

// Sent on the window when a reconciler job is queued; its detail is the job's due time (ISO text).
export const MEMORY_JOB_QUEUED = "veldraorlix:memory-job-queued";

// What a drain did: how many jobs it ran, and when the earliest job still pending falls due (the
// stored ISO text), or null when none is pending.
export interface DrainReport {
  ran: number;
  nextDueAt: string | null;
}

export interface DrainTimings {
  firstDelayMs: number;
  idleMaxMs: number;
  intervalMs: number;
  retryMaxMs: number;
}
export const DEFAULT_DRAIN_TIMINGS: DrainTimings = {
  firstDelayMs: 4_000,
  idleMaxMs: 8_000,
  intervalMs: 15_000,
  retryMaxMs: 600_000,
};

// The longest delay a page timer takes; a longer one fires at once.
const MAX_TIMER_MS = 2_147_483_647;

export interface DrainSchedulerDeps {
  env: Env;
  drain(): Promise<DrainReport>;
  hasProviders(): boolean;
  openConversationId(): string | null;
  enqueueBackground(conversationId: string): Promise<unknown>;
  // Calls `fn` when the providers may have changed; answers how to stop.
  providersChanged?: (fn: () => void) => () => void;
  // Runs `fn` at the next idle moment, at the latest after `maxMs`.
  idle?: (fn: () => void, maxMs: number) => void;
  timings?: Partial<DrainTimings>;
}

export function startMemoryDrainScheduler(deps: DrainSchedulerDeps): () => void {
  const t = { ...DEFAULT_DRAIN_TIMINGS, ...deps.timings };
  const { env } = deps;
  let stopped = false;
  let timer: TimerId = null; // null while none is set (TimerId is opaque and takes it)
  // When the armed round runs (Infinity while none is armed).
  let firesAt = Infinity;
  // The first round (waiting for its idle moment) is never moved: it reads the queue anyway.
  let first = true;
  let running = false;
  // The earliest round asked for while a round ran; armed when it ends.
  let wanted = Infinity;
  let retry = t.intervalMs;
  const idle = deps.idle ?? ((fn: () => void) => void env.yieldTask().then(fn));

  // When the next round is due after this one (Infinity: none).
  const run = async (): Promise<number> => {
    if (stopped || !deps.hasProviders()) return Infinity;
    let report: DrainReport;
    try {
      report = await deps.drain();
    } catch {
      const at = env.now() + retry;
      retry = Math.min(t.retryMaxMs, retry * 2);
      return at;
    }
    retry = t.intervalMs;
    if (report.nextDueAt === null) return Infinity;
    const now = env.now();
    const soon = now + t.intervalMs;
    const due = Date.parse(report.nextDueAt);
    if (!Number.isFinite(due)) return soon;
    // A job due now after a round that ran none was queued as it ended: still no tighter than `soon`.
    return report.ran === 0 && due > now ? due : Math.max(due, soon);
  };
  const arm = (at: number) => {
    const delay = Math.min(MAX_TIMER_MS, Math.max(0, at - env.now()));
    firesAt = env.now() + delay;
    timer = env.setTimeout(() => {
      timer = null;
      firesAt = Infinity;
      void round();
    }, delay);
  };
  const round = async () => {
    running = true;
    let next = Infinity;
    try {
      next = await run();
    } finally {
      running = false;
    }
    const at = Math.min(next, wanted);
    wanted = Infinity;
    if (!stopped && at < Infinity) arm(at);
  };
  timer = env.setTimeout(
    () =>
      idle(() => {
        first = false;
        timer = null;
        void round();
      }, t.idleMaxMs),
    t.firstDelayMs,
  );
  // The next round no later than `at`.
  const bringForward = (at: number) => {
    if (stopped || first) return;
    if (running) {
      wanted = Math.min(wanted, at);
      return;
    }
    if (at >= firesAt) return;
    if (timer !== null) env.clearTimeout(timer);
    arm(at);
  };
  const steady = () => bringForward(env.now() + t.intervalMs);
  const background = () => {
    const id = deps.openConversationId();
    if (!id) return;
    void deps.enqueueBackground(id).catch(() => {});
    steady();
  };
  const queued = (detail: unknown) => {
    const due = typeof detail === "string" ? Date.parse(detail) : NaN;
    const soon = env.now() + t.intervalMs;
    bringForward(Number.isFinite(due) ? Math.max(due, soon) : soon);
  };
  const offHidden = env.on("veldraorlix:window-hidden", background);
  const offClosing = env.on("veldraorlix:window-closing", background);
  const offQueued = env.on(MEMORY_JOB_QUEUED, queued);
  const offProviders = deps.providersChanged?.(steady) ?? (() => {});
  return () => {
    stopped = true;
    if (timer !== null) env.clearTimeout(timer);
    offHidden();
    offClosing();
    offQueued();
    offProviders();
  };
}
