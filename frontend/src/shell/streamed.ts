// A back-end command with streamed output that the user may stop (agent tools).
import type { Transport } from "../platform/transport";

export const TOOL_STOPPED = "Tool execution stopped.";

export function abortError(): Error {
  const err = new Error(TOOL_STOPPED);
  err.name = "AbortError";
  return err;
}

export interface StreamedCommand {
  cmd: string;
  args: Record<string, unknown>;
  signal?: AbortSignal;
  outputEventId?: string;
  onOutput?: (text: string) => void;
  cancel?: { cmd: string; args: Record<string, unknown> };
}

export async function invokeStreamed<T>(transport: Transport, c: StreamedCommand): Promise<T> {
  if (c.signal?.aborted) throw abortError();
  let unlisten: (() => void) | null = null;
  if (c.outputEventId !== undefined && c.onOutput) {
    const id = c.outputEventId;
    const onOutput = c.onOutput;
    unlisten = await transport.listen<{ id?: unknown; output?: unknown }>("tool-shell-output", ({ payload }) => {
      if (payload && payload.id === id && typeof payload.output === "string") onOutput(payload.output);
    });
  }
  const signal = c.signal;
  let detach = () => {};
  try {
    if (!signal) return await transport.invoke<T>(c.cmd, c.args);
    if (signal.aborted) throw abortError();
    const aborted = new Promise<never>((_, reject) => {
      const onAbort = () => {
        if (c.cancel) void transport.invoke(c.cancel.cmd, c.cancel.args).catch(() => {});
        reject(abortError());
      };
      signal.addEventListener("abort", onAbort, { once: true });
      detach = () => signal.removeEventListener("abort", onAbort);
    });
    return await Promise.race([transport.invoke<T>(c.cmd, c.args), aborted]);
  } finally {
    detach();
    unlisten?.();
  }
}
