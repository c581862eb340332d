// Stall watchdog of a streaming model request: a first timer for the response headers, then an
// inactivity timer restarted by every chunk. When one fires the request is aborted and the client
// reports the time-out text; a caller's abort passes through without one.
import type { Env, TimerId, Transport } from "../platform";
import { Logger } from "../log";
import { urlForLog } from "./kinds";
import { DEFAULT_MODEL_TIMINGS, type ModelTimings } from "./types";

export class Watchdog {
  private readonly controller = new AbortController();
  private timer: TimerId = null; // null while none is set (TimerId is opaque and takes it)
  private readonly started: number;
  private unlink: (() => void) | null = null;
  timeoutMessage: string | null = null;
  private readonly t: ModelTimings;

  constructor(
    private readonly env: Env,
    private readonly transport: Transport | null,
    private readonly baseUrl: string,
    private readonly local: boolean,
    timings: Partial<ModelTimings> | undefined,
    private readonly callerSignal?: AbortSignal,
  ) {
    this.t = { ...DEFAULT_MODEL_TIMINGS, ...timings };
    this.started = env.now();
    if (callerSignal) {
      const onAbort = () => this.controller.abort(callerSignal.reason);
      if (callerSignal.aborted) onAbort();
      else {
        callerSignal.addEventListener("abort", onAbort, { once: true });
        this.unlink = () => callerSignal.removeEventListener("abort", onAbort);
      }
    }
    this.arm(this.local ? this.t.headersLocalMs : this.t.headersRemoteMs, "headers");
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }
  get callerAborted(): boolean {
    return !!this.callerSignal?.aborted;
  }
  get timedOut(): boolean {
    return this.timeoutMessage !== null;
  }

  // Headers arrived or a chunk came in: restart the inactivity timer.
  activity(): void {
    if (this.timedOut) return;
    this.arm(this.local ? this.t.idleLocalMs : this.t.idleRemoteMs, "body");
  }

  dispose(): void {
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
    this.unlink?.();
    this.unlink = null;
  }

  private arm(ms: number, phase: "headers" | "body"): void {
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = this.env.setTimeout(() => this.fire(ms, phase), ms);
  }

  private fire(ms: number, phase: "headers" | "body"): void {
    this.timer = null;
    if (this.callerAborted) return;
    const seconds = Math.round(ms / 1000);
    this.timeoutMessage =
      phase === "headers"
        ? `Model request timed out: no response from the provider for ${seconds} seconds.`
        : `Model response timed out: no data from the provider for ${seconds} seconds.`;
    void new Logger(this.transport, "model.request").warn("model_request_stalled", "Model request stalled", {
      baseUrl: urlForLog(this.baseUrl),
      waitedMs: ms,
      elapsedMs: this.env.now() - this.started,
      local: this.local,
    });
    this.controller.abort(new Error(this.timeoutMessage));
  }
}

// Reads a response body chunk by chunk under the watchdog; the reader is always released.
export async function readChunks(
  body: ReadableStream<Uint8Array>,
  dog: Watchdog,
  onChunk: (bytes: Uint8Array) => void,
): Promise<void> {
  const reader = body.getReader();
  let done = false;
  const onAbort = () => void reader.cancel().catch(() => {});
  dog.signal.addEventListener("abort", onAbort, { once: true });
  try {
    for (;;) {
      const r = await reader.read();
      if (dog.signal.aborted) throw abortReason(dog);
      if (r.done) {
        done = true;
        break;
      }
      dog.activity();
      onChunk(r.value);
    }
  } finally {
    dog.signal.removeEventListener("abort", onAbort);
    if (!done) await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

export function abortError(): Error {
  const e = new Error("Request cancelled");
  e.name = "AbortError";
  return e;
}

function abortReason(dog: Watchdog): Error {
  return dog.timedOut ? new Error(dog.timeoutMessage!) : abortError();
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
