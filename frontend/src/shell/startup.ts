// The deferred start-up timetable: slots of tasks run after the main shell becomes active, each
// task timed and logged, all pending work cancelled when the shell is left.
import type { Env, TimerId } from "../platform";

export interface Slot {
  kind: "frame" | "idle";
  delayMs: number;
  idleTimeoutMs?: number; // kept for the record: there is no idle callback in this webview
  tasks: string[];
}

// Every delay is a parameter; these are the defaults.
export const STARTUP_TIMETABLE: Slot[] = [
  { kind: "frame", delayMs: 0, tasks: ["enable-background-work", "load-conversations"] },
  {
    kind: "frame",
    delayMs: 120,
    tasks: [
      "start-frontend-listeners",
      "load-global-shortcuts",
      "sync-sender-policy",
      "load-sources",
      "restore-direct-sharing",
      "apply-security-policies",
    ],
  },
  { kind: "idle", delayMs: 500, idleTimeoutMs: 2000, tasks: ["discover-skills", "mark-skills-initialized"] },
  { kind: "idle", delayMs: 900, idleTimeoutMs: 2500, tasks: ["refresh-model-context-catalog"] },
  { kind: "idle", delayMs: 1200, idleTimeoutMs: 2500, tasks: ["mark-automation-ready"] },
  { kind: "idle", delayMs: 1400, idleTimeoutMs: 3000, tasks: ["prepare-extensions"] },
  { kind: "idle", delayMs: 1600, idleTimeoutMs: 3500, tasks: ["restore-bots", "reconnect-channels"] },
  { kind: "idle", delayMs: 2000, idleTimeoutMs: 3500, tasks: ["mark-sync-ready"] },
  { kind: "idle", delayMs: 2400, idleTimeoutMs: 4000, tasks: ["reconnect-mcp-servers", "connect-computer-use"] },
];

// A task may finish at once or return a promise to wait for.
export type StartupTask = () => unknown;

export interface StartupLog {
  info(message: string): void;
  error(message: string, err: unknown): void;
}

// One activation of the main shell. `cancel()` stops every slot that has not started and skips
// the remaining tasks of a slot that has.
export class StartupRun {
  private cancelled = false;
  private timers: TimerId[] = [];
  private frames: TimerId[] = [];
  readonly finished: Promise<void>;

  constructor(
    private readonly env: Env,
    tasks: Record<string, StartupTask>,
    private readonly log: StartupLog,
    timetable: Slot[] = STARTUP_TIMETABLE,
  ) {
    this.finished = Promise.all(timetable.map((slot) => this.schedule(slot, tasks))).then(() => {});
  }

  private wait(slot: Slot): Promise<void> {
    return new Promise<void>((resolve) => {
      const after = () => {
        if (slot.delayMs <= 0) return resolve();
        this.timers.push(this.env.setTimeout(resolve, slot.delayMs));
      };
      // A hidden document gets no frames: the frame slot falls back to its plain delay.
      if (slot.kind === "frame" && !this.env.hidden()) this.frames.push(this.env.requestFrame(after));
      else after();
    });
  }

  private async schedule(slot: Slot, tasks: Record<string, StartupTask>): Promise<void> {
    await this.wait(slot);
    for (const name of slot.tasks) {
      if (this.cancelled) return;
      const task = tasks[name];
      if (!task) continue;
      const started = this.env.now();
      try {
        await task();
        this.log.info(`[startup] ${name} completed in ${Math.round(this.env.now() - started)}ms`);
      } catch (err) {
        this.log.error(`[startup] ${name} failed`, err);
      }
    }
  }

  cancel(): void {
    this.cancelled = true;
    for (const t of this.timers.splice(0)) this.env.clearTimeout(t);
    for (const f of this.frames.splice(0)) this.env.cancelFrame(f);
  }

  get isCancelled() {
    return this.cancelled;
  }
}
