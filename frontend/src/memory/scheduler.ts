// When the chat window drains the reconciler queue: once shortly after it opens (at an idle moment,
// bounded), then at a steady interval while providers are configured; a hidden or closing window
// queues the open conversation's brief at the top priority. Rounds that find nothing to do space the
// next ones out (twice the wait each time, up to `idleIntervalMs`), so an idle window wakes rarely;
// a round that did some work, or a brief queued, brings the steady interval back.
import type { Env, TimerId } from "../platform";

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
  idleIntervalMs: 60_000,
};

export interface DrainSchedulerDeps {
  env: Env;
  // Answers how many jobs it ran (anything else counts as work done).
  drain(): Promise<unknown>;
  hasProviders(): boolean;
  openConversationId(): string | null;
  enqueueBackground(conversationId: string): Promise<unknown>;
  // Runs `fn` at the next idle moment, at the latest after `maxMs`.
  idle?: (fn: () => void, maxMs: number) => void;
  timings?: Partial<DrainTimings>;
}

export function startMemoryDrainScheduler(deps: DrainSchedulerDeps): () => void {
  const t = { ...DEFAULT_DRAIN_TIMINGS, ...deps.timings };
  const { env } = deps;
  let stopped = false;
  let timer: TimerId | null = null;
  const idle = deps.idle ?? ((fn: () => void) => void env.yieldTask().then(fn));
  let wait = t.intervalMs;
  const run = async () => {
    if (stopped || !deps.hasProviders()) return;
    try {
      const ran = await deps.drain();
      wait = ran === 0 ? Math.min(t.idleIntervalMs, wait * 2) : t.intervalMs;
    } catch {
      /* a failed drain waits for the next round */
    }
  };
  const loop = () => {
    timer = env.setTimeout(() => {
      timer = null;
      void run().finally(() => !stopped && loop());
    }, wait);
  };
  timer = env.setTimeout(() => idle(() => void run().finally(() => !stopped && loop()), t.idleMaxMs), t.firstDelayMs);
  const background = () => {
    const id = deps.openConversationId();
    if (!id) return;
    void deps.enqueueBackground(id).catch(() => {});
    // The brief waits for the next round: bring it back to the steady interval.
    if (wait !== t.intervalMs && timer !== null && !stopped) {
      wait = t.intervalMs;
      env.clearTimeout(timer);
      loop();
    }
  };
  const offHidden = env.on("veldraorlix:window-hidden", background);
  const offClosing = env.on("veldraorlix:window-closing", background);
  return () => {
    stopped = true;
    if (timer !== null) env.clearTimeout(timer);
    offHidden();
    offClosing();
  };
}
