// In-memory registry of the background jobs extensions report: one list per extension, a small
// state machine per job, change notifications, and cancellation when a runtime goes away.

import { assert } from "../assert";

export type ExtensionJobState = "running" | "succeeded" | "failed" | "cancelled";
export type ExtensionJobAction = "started" | "updated" | "finished" | "failed" | "cancelled" | "cleared";

export interface ExtensionJob {
  id: string;
  extensionId: string;
  title: string;
  detail?: string;
  state: ExtensionJobState;
  progress?: number;
  completedSteps?: number;
  totalSteps?: number;
  cancellable: boolean;
  cancelRequested: boolean;
  metadata?: unknown;
  startedAt: string;
  updatedAt: string;
  finishedAt?: string;
  result?: unknown;
  error?: { message: string; detail?: string; data?: unknown };
}

export interface ExtensionJobNotification {
  extensionId: string;
  jobId?: string;
  action: ExtensionJobAction;
}

export const EXTENSION_JOBS_CHANGED_EVENT = "veldraorlix:extension-jobs-changed";
export const MAX_JOBS_PER_EXTENSION = 100;

export type RuntimeShutdownReason = "removed" | "updated" | "disabled" | "permissions" | "stopped";
export const SHUTDOWN_REASONS: Record<RuntimeShutdownReason, string> = {
  removed: "Extension was removed.",
  updated: "Extension was updated.",
  disabled: "Extension was disabled.",
  permissions: "Extension permissions changed.",
  stopped: "Extension runtime stopped.",
};

// The host's argument error.
export class ExtensionJobError extends Error {
  readonly code = "INVALID_ARGUMENT";
  constructor(
    message: string,
    readonly details: Record<string, unknown>,
  ) {
    super(message);
  }
}

export interface ExtensionJobRegistryOptions {
  now?: () => Date;
  // Window event dispatch; the page passes `window.dispatchEvent` wrapped in a CustomEvent.
  dispatchEvent?: (name: string, detail: ExtensionJobNotification) => void;
}

type Patch = Partial<Pick<ExtensionJob, "detail" | "progress" | "completedSteps" | "totalSteps" | "metadata">>;
const PATCH_FIELDS = ["detail", "progress", "completedSteps", "totalSteps", "metadata"] as const;

function copy<T>(v: T): T {
  return v === undefined ? v : structuredClone(v);
}

export class ExtensionJobRegistry {
  private readonly jobs = new Map<string, ExtensionJob[]>();
  private readonly listeners = new Set<(n: ExtensionJobNotification) => void>();
  private readonly now: () => Date;
  constructor(private readonly opts: ExtensionJobRegistryOptions = {}) {
    this.now = opts.now ?? (() => new Date());
  }

  subscribe(listener: (n: ExtensionJobNotification) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(n: ExtensionJobNotification): void {
    for (const l of [...this.listeners]) {
      try {
        l(n);
      } catch {
        // One failing listener does not keep the others from hearing.
      }
    }
    this.opts.dispatchEvent?.(EXTENSION_JOBS_CHANGED_EVENT, n);
  }

  private stamp(): string {
    return this.now().toISOString();
  }

  // The newest entry with this id (a finished id may be reused, leaving older entries behind).
  private find(extensionId: string, jobId: string): ExtensionJob {
    const list = this.jobs.get(extensionId) ?? [];
    for (let i = list.length - 1; i >= 0; i--) if (list[i].id === jobId) return list[i];
    throw new ExtensionJobError("Extension job was not found.", { extensionId, jobId });
  }

  private running(extensionId: string, jobId: string): ExtensionJob {
    const job = this.find(extensionId, jobId);
    if (job.state !== "running") {
      throw new ExtensionJobError("Only running extension jobs can be updated.", {
        extensionId,
        jobId,
        state: job.state,
      });
    }
    assert(job.finishedAt === undefined, "a running job has not finished");
    return job;
  }

  start(extensionId: string, req: { id?: string; title?: string; cancellable?: boolean } & Patch = {}): ExtensionJob {
    const list = this.jobs.get(extensionId) ?? [];
    this.jobs.set(extensionId, list);
    const now = this.now();
    const id = req.id?.trim() || `job:${now.getTime()}:${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;
    if (list.some((j) => j.id === id && j.state === "running")) {
      throw new ExtensionJobError("An extension job with this ID is already running.", { extensionId, jobId: id });
    }
    const job: ExtensionJob = {
      id,
      extensionId,
      title: String(req.title ?? ""),
      state: "running",
      cancellable: req.cancellable === true,
      cancelRequested: false,
      startedAt: now.toISOString(),
      updatedAt: now.toISOString(),
    };
    for (const f of PATCH_FIELDS)
      if (req[f] !== undefined && req[f] !== null) (job as unknown as Record<string, unknown>)[f] = copy(req[f]);
    list.push(job);
    while (list.length > MAX_JOBS_PER_EXTENSION) {
      const idle = list.findIndex((j) => j.state !== "running");
      list.splice(idle >= 0 ? idle : 0, 1);
    }
    assert(list.filter((j) => j.id === id && j.state === "running").length === 1, "one running job per id");
    this.notify({ extensionId, jobId: id, action: "started" });
    return copy(job);
  }

  update(
    extensionId: string,
    jobId: string,
    req: { title?: string } & { [K in keyof Patch]?: Patch[K] | null } = {},
  ): ExtensionJob {
    const job = this.running(extensionId, jobId);
    if (req.title !== undefined && req.title !== null) job.title = String(req.title);
    const rec = job as unknown as Record<string, unknown>;
    for (const f of PATCH_FIELDS) {
      if (!(f in req) || req[f] === undefined) continue;
      if (req[f] === null) delete rec[f];
      else rec[f] = copy(req[f]);
    }
    job.updatedAt = this.stamp();
    this.notify({ extensionId, jobId, action: "updated" });
    return copy(job);
  }

  finish(extensionId: string, jobId: string, req: { detail?: string; result?: unknown } = {}): ExtensionJob {
    const job = this.running(extensionId, jobId);
    job.state = "succeeded";
    if (req.detail !== undefined) job.detail = req.detail;
    job.result = copy(req.result);
    job.progress = 1;
    if (job.totalSteps !== undefined) job.completedSteps = job.totalSteps;
    job.updatedAt = job.finishedAt = this.stamp();
    this.notify({ extensionId, jobId, action: "finished" });
    return copy(job);
  }

  fail(
    extensionId: string,
    jobId: string,
    req: { message?: string; detail?: string; data?: unknown } = {},
  ): ExtensionJob {
    const job = this.running(extensionId, jobId);
    job.state = "failed";
    job.error = { message: String(req.message ?? "") };
    if (req.detail !== undefined) job.error.detail = req.detail;
    if (req.data !== undefined) job.error.data = copy(req.data);
    job.updatedAt = job.finishedAt = this.stamp();
    this.notify({ extensionId, jobId, action: "failed" });
    return copy(job);
  }

  cancel(extensionId: string, jobId: string, req: { reason?: string } = {}): ExtensionJob {
    const job = this.find(extensionId, jobId);
    job.cancelRequested = true;
    if (job.state === "running") {
      job.state = "cancelled";
      if (req.reason) job.error = { message: req.reason };
      job.updatedAt = job.finishedAt = this.stamp();
    }
    this.notify({ extensionId, jobId, action: "cancelled" });
    return copy(job);
  }

  get(extensionId: string, jobId: string): ExtensionJob | null {
    try {
      return copy(this.find(extensionId, jobId));
    } catch {
      return null;
    }
  }

  list(extensionId: string, opts: { states?: ExtensionJobState[]; limit?: number } = {}): ExtensionJob[] {
    const limit = opts.limit ?? MAX_JOBS_PER_EXTENSION;
    return (this.jobs.get(extensionId) ?? [])
      .filter((j) => !opts.states || opts.states.includes(j.state))
      .map((j, i) => ({ j, i }))
      .sort((a, b) => (a.j.updatedAt === b.j.updatedAt ? b.i - a.i : a.j.updatedAt < b.j.updatedAt ? 1 : -1))
      .slice(0, Math.max(0, limit))
      .map(({ j }) => copy(j));
  }

  isCancellationRequested(extensionId: string, jobId: string): boolean {
    return this.find(extensionId, jobId).cancelRequested;
  }

  cancelRunningForExtension(extensionId: string, opts: { reason?: string } = {}): ExtensionJob[] {
    const running = (this.jobs.get(extensionId) ?? []).filter((j) => j.state === "running");
    return running.map((j) => this.cancel(extensionId, j.id, { reason: opts.reason }));
  }

  // Called when an extension's runtime goes away.
  shutdownExtension(extensionId: string, why: RuntimeShutdownReason): ExtensionJob[] {
    return this.cancelRunningForExtension(extensionId, { reason: SHUTDOWN_REASONS[why] });
  }

  clear(extensionId: string): void {
    this.jobs.delete(extensionId);
    this.notify({ extensionId, action: "cleared" });
  }
}
