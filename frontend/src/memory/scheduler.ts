// When the chat window drains the reconciler queue: once shortly after it opens (at an idle moment,
// bounded), then at a steady interval while providers are configured; a hidden or closing window
// queues the open conversation's brief at the top priority. Rounds that find nothing to do space the
// next ones out (twice the wait each time, up to `idleIntervalMs`), so an idle window wakes rarely:
// every job is queued by this page, and a job queued (`MEMORY_JOB_QUEUED`) brings the next round
// within the steady interval, or at the time the job becomes due when that is later. A round that
// did some work brings the steady interval back. Without providers a round has nothing to do either,
// so it backs off the same way; providers added bring the steady interval back.
import type { Env, TimerId } from "../platform";

// Sent on the window when a reconciler job is queued; its detail is the job's due time (ISO text).
export const MEMORY_JOB_QUEUED = "veldraorlix:memory-job-queued";

export interface DrainTimings {
  firstDelayMs: number;
  idleMaxMs: number;
  intervalMs: number;
  idleIntervalMs: number;
}
export const DEFAULT_DRAIN_TIMINGS: DrainTimings = {
  firstDelayMs: 4_000,
  idleMaxMs: 8_000,
  intervalMs: 15_000,
  idleIntervalMs: 600_000,
};

export interface DrainSchedulerDeps {
  env: Env;
  // Answers how many jobs it ran (anything else counts as work done).
  drain(): Promise<unknown>;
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
  // When the armed round runs; the first round (waiting for its idle moment) is never moved.
  let firesAt = Infinity;
  let first = true;
  const idle = deps.idle ?? ((fn: () => void) => void env.yieldTask().then(fn));
  let wait = t.intervalMs;
  const run = async () => {
    if (stopped) return;
    if (!deps.hasProviders()) {
      wait = Math.min(t.idleIntervalMs, wait * 2);
      return;
    }
    try {
      const ran = await deps.drain();
      wait = ran === 0 ? Math.min(t.idleIntervalMs, wait * 2) : t.intervalMs;
    } catch {
      /* a failed drain waits for the next round */
    }
  };
  const loop = (delay = wait) => {
    firesAt = env.now() + delay;
    timer = env.setTimeout(() => {
      timer = null;
      firesAt = Infinity;
      void run().finally(() => !stopped && loop());
    }, delay);
  };
  timer = env.setTimeout(
    () =>
      idle(() => {
        first = false;
        timer = null;
        void run().finally(() => !stopped && loop());
      }, t.idleMaxMs),
    t.firstDelayMs,
  );
  // The next round no later than `at` (a round running now arms the next one itself).
  const bringForward = (at: number) => {
    wait = t.intervalMs;
    if (stopped || first || timer === null || at >= firesAt) return;
    env.clearTimeout(timer);
    loop(Math.max(0, at - env.now()));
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
