// Model downloads started from the window: provider downloads (start_model_download) and managed
// ONNX models (start_managed_local_model_download), both followed through `model-download:progress`
// in the shared download store, with pause, resume and cancel. The jobs are kept in local storage
// (without their progress), so a download left behind by an earlier session can be resumed.
import { assert } from "../assert";
import type { ArgsOf } from "../contract";
import { safeGet, safeRemove, safeSet, type Env, errorText, type Transport } from "../platform";
import { newId } from "../ids";
import { DownloadProgress, type DownloadJob } from "../shell";

export const DOWNLOADS_KEY = "veldraorlix.model-downloads";
const VERSION = 1;

export type StartInput = ArgsOf<"start_model_download">["input"];
export type ProviderType = StartInput["providerType"];

// What a job was started with; a managed model has no provider and no server address.
export interface JobOrigin {
  kind: "model" | "managed";
  providerType?: ProviderType;
  baseUrl?: string;
  modelId: string;
  createdAt: number;
}
export type ModelDownloadJob = DownloadJob & Partial<JobOrigin>;

// The persisted fields of a job; progress is not kept.
const KEPT = ["jobId", "kind", "providerType", "baseUrl", "modelId", "status", "error", "createdAt"] as const;

export function readPersistedJobs(text: string | null): ModelDownloadJob[] {
  if (!text) return [];
  try {
    const data = JSON.parse(text) as { version?: unknown; jobs?: unknown };
    if (data?.version !== VERSION || !Array.isArray(data.jobs)) return [];
    return data.jobs.filter(
      (j): j is ModelDownloadJob =>
        !!j &&
        typeof j === "object" &&
        typeof (j as ModelDownloadJob).jobId === "string" &&
        typeof (j as ModelDownloadJob).modelId === "string" &&
        ((j as ModelDownloadJob).kind === "model" || (j as ModelDownloadJob).kind === "managed"),
    );
  } catch {
    return [];
  }
}

export function persistedJobsText(jobs: ModelDownloadJob[]): string {
  const kept = jobs
    .filter((j) => j.kind)
    .map((j) => Object.fromEntries(KEPT.filter((k) => j[k] !== undefined).map((k) => [k, j[k]])));
  return JSON.stringify({ version: VERSION, jobs: kept });
}

// The back-end no longer holds the job (it ended, or the application was restarted since).
const gone = (err: unknown) => errorText(err).startsWith("No active download for job");

export const isActive = (j: DownloadJob) => j.status === "running" || j.status === "paused" || j.status === "pending";

export class ModelDownloads {
  constructor(
    private readonly transport: Transport,
    private readonly env: Env,
    readonly store: DownloadProgress,
  ) {}

  // Takes the jobs of an earlier session into the store (those left running count as paused) and
  // keeps the store's jobs in storage from now on.
  restore(): () => void {
    const earlier = readPersistedJobs(safeGet(this.env, DOWNLOADS_KEY));
    const known = new Set(this.store.jobs.value.map((j) => j.jobId));
    const fresh = earlier.filter((j) => !known.has(j.jobId));
    if (fresh.length) this.store.jobs.value = [...this.store.jobs.value, ...fresh];
    this.store.pauseInterrupted();
    return this.store.jobs.subscribe((jobs) => {
      const mine = (jobs as ModelDownloadJob[]).filter((j) => j.kind);
      if (mine.length) safeSet(this.env, DOWNLOADS_KEY, persistedJobsText(mine));
      else safeRemove(this.env, DOWNLOADS_KEY);
    });
  }

  get jobs(): ModelDownloadJob[] {
    return this.store.jobs.value;
  }

  private put(job: ModelDownloadJob): void {
    const others = this.store.jobs.value.filter((j) => j.jobId !== job.jobId);
    const jobs = [...others, job];
    assert(new Set(jobs.map((j) => j.jobId)).size === jobs.length, "a job id names one job");
    this.store.jobs.value = jobs;
  }

  private patch(jobId: string, change: Partial<ModelDownloadJob>): void {
    this.store.jobs.value = this.store.jobs.value.map((j) => (j.jobId === jobId ? { ...j, ...change } : j));
  }

  private find(jobId: string): ModelDownloadJob | undefined {
    return this.jobs.find((j) => j.jobId === jobId);
  }

  // Starts a provider download; the job shows at once and follows the progress events.
  async start(input: Omit<StartInput, "jobId">, jobId = `download-${newId()}`): Promise<string> {
    const modelId = input.modelId.trim();
    if (!modelId) throw new Error("Enter the model to download.");
    const job: ModelDownloadJob = {
      jobId,
      kind: "model",
      held: false,
      providerType: input.providerType,
      baseUrl: input.baseUrl.trim(),
      modelId,
      createdAt: this.env.now(),
      status: "running",
      pct: null,
      error: null,
      message: "Starting download",
    };
    this.put(job);
    try {
      await this.transport.invoke("start_model_download", {
        input: { jobId, providerType: input.providerType, baseUrl: job.baseUrl!, modelId },
      });
    } catch (err) {
      this.patch(jobId, { status: "failed", error: errorText(err), message: null });
      throw err;
    }
    return jobId;
  }

  // Starts the download of a managed ONNX model ("owner/repository" on the model hub).
  async startManaged(model: string, jobId = `managed-${newId()}`): Promise<string> {
    const modelId = model.trim();
    if (!modelId) throw new Error("Enter the model to download.");
    this.put({
      jobId,
      kind: "managed",
      held: false,
      modelId,
      createdAt: this.env.now(),
      status: "running",
      pct: null,
      error: null,
      message: "Starting download",
    });
    try {
      await this.transport.invoke("start_managed_local_model_download", {
        input: { jobId, runtime: "onnx", model: modelId },
      });
    } catch (err) {
      this.patch(jobId, { status: "failed", error: errorText(err), message: null });
      throw err;
    }
    return jobId;
  }

  async pause(jobId: string): Promise<void> {
    await this.transport.invoke("pause_model_download", { jobId });
    // A transfer waits where it stands; the job reports no event of its own until it moves again.
    this.patch(jobId, { status: "paused", held: true });
  }

  // Resumes a paused job; one the back-end no longer holds is started again under the same id, and
  // its transfer continues from the part already on disk.
  async resume(jobId: string): Promise<void> {
    try {
      await this.transport.invoke("resume_model_download", { jobId });
      this.patch(jobId, { status: "running", held: false, error: null });
      return;
    } catch (err) {
      if (!gone(err)) throw err;
    }
    const job = this.find(jobId);
    if (!job?.modelId) throw new Error(`No active download for job ${jobId}`);
    if (job.kind === "managed") await this.startManaged(job.modelId, jobId);
    else
      await this.start(
        { providerType: job.providerType ?? "llamacpp", baseUrl: job.baseUrl ?? "", modelId: job.modelId },
        jobId,
      );
  }

  async cancel(jobId: string): Promise<void> {
    await this.transport.invoke("cancel_model_download", { jobId });
    // A job the back-end no longer runs sends no final report.
    const job = this.find(jobId);
    if (job && job.status === "paused") this.patch(jobId, { status: "canceled" });
  }

  // Drops a finished job from the list.
  dismiss(jobId: string): void {
    const job = this.find(jobId);
    if (job && isActive(job)) return;
    this.store.jobs.value = this.store.jobs.value.filter((j) => j.jobId !== jobId);
  }
}
