// Progress the back-end reports: model downloads (merged field by field into the matching job) and
// local AI / managed services (per service id).
import { signal } from "@preact/signals";

export interface DownloadJob {
  jobId: string;
  status?: string | null;
  pct?: number | null;
  bytes?: number | null;
  totalBytes?: number | null;
  currentFile?: string | null;
  message?: string | null;
  error?: string | null;
  // Paused from the window: running reports still in flight do not undo the pause.
  held?: boolean;
  [k: string]: unknown;
}

const DOWNLOAD_FIELDS = ["status", "pct", "bytes", "totalBytes", "currentFile", "message", "error"] as const;

// A field that is absent keeps its value; an explicit null clears it.
export function mergeDownload(job: DownloadJob, payload: Record<string, unknown>): DownloadJob {
  const next: DownloadJob = { ...job };
  for (const f of DOWNLOAD_FIELDS) if (Object.prototype.hasOwnProperty.call(payload, f)) next[f] = payload[f] as never;
  if (job.held) {
    if (next.status === "running") next.status = "paused";
    else if (next.status !== "paused") next.held = false;
  }
  return next;
}

export class DownloadProgress {
  readonly jobs = signal<DownloadJob[]>([]);
  constructor(private readonly onCompleted: () => void = () => {}) {}

  apply(payload: Record<string, unknown>): void {
    const id = payload.jobId;
    if (typeof id !== "string") return;
    const known = this.jobs.value.some((j) => j.jobId === id);
    this.jobs.value = known
      ? this.jobs.value.map((j) => (j.jobId === id ? mergeDownload(j, payload) : j))
      : [...this.jobs.value, mergeDownload({ jobId: id }, payload)];
    if (payload.status === "completed") this.onCompleted();
  }

  // On activation, downloads left running or pending by an earlier session are paused.
  pauseInterrupted(): void {
    this.jobs.value = this.jobs.value.map((j) =>
      j.status === "running" || j.status === "pending" ? { ...j, status: "paused" } : j,
    );
  }
}

export interface ServiceProgress {
  busy: boolean;
  stage?: string | null;
  progress?: number | null;
  message?: string | null;
}

export class ServiceProgressStore {
  readonly services = signal<Record<string, ServiceProgress>>({});
  readonly completionRevision = signal(0);

  apply(event: "local-ai:progress" | "managed-service:progress", payload: Record<string, unknown>): void {
    let id = typeof payload.service_id === "string" ? payload.service_id : null;
    if (!id && event === "local-ai:progress") {
      const busy = Object.entries(this.services.value).filter(([k, v]) => v.busy && k.startsWith("local-ai-"));
      if (busy.length === 1) id = busy[0][0];
    }
    if (!id) return;
    const stage = (payload.stage as string | null | undefined) ?? null;
    // The Data Protection and search installs end with "complete".
    const done =
      stage === "completed" || stage === "complete" || stage === "failed" || stage === "done" || stage === "error";
    this.services.value = {
      ...this.services.value,
      [id]: {
        busy: !done,
        stage,
        progress: (payload.progress as number | null | undefined) ?? null,
        message: (payload.message as string | null | undefined) ?? null,
      },
    };
    if (done) this.completionRevision.value += 1;
  }

  begin(id: string): void {
    this.services.value = { ...this.services.value, [id]: { busy: true } };
  }
}
