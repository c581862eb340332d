// The one seam between front-end modules and the back-end: commands, back-end events and the
// front-end's own events. The window provides it over the injected bridge; tests provide it over
// the loopback bridge program or an in-memory fake.
import type { Bridge } from "../bridge";

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type Unlisten = () => void;

export interface Transport {
  // Resolves with the command's JSON result, rejects with the back-end's error text.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Resolves once the subscription is in force; the function it yields ends it.
  listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<Unlisten>;
  // Sends an event to every listener (the page's own included).
  emit(event: string, payload?: unknown): Promise<void>;
}

// The transport of the running window.
export function bridgeTransport(bridge: Bridge): Transport {
  return {
    invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
    async listen(event, handler) {
      const stop = await bridge.listen(event, handler as never);
      return () => void stop().catch(() => {});
    },
    emit: (event, payload) => bridge.emit(event, payload),
  };
}

// A subscription that may be ended before it is in force: it then ends the moment it is.
export function subscribe<T>(transport: Transport, event: string, handler: EventCallback<T>, onError?: (err: unknown) => void): () => void {
  let stopped = false;
  let stop: Unlisten | null = null;
  transport.listen<T>(event, (e) => {
    if (!stopped) handler(e);
  }).then(
    (un) => {
      if (stopped) un();
      else stop = un;
    },
    (err) => onError?.(err),
  );
  return () => {
    if (stopped) return;
    stopped = true;
    stop?.();
  };
}

// The back-end's error text of a rejected call (the bridge rejects with the text itself).
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string")
    return (err as { message: string }).message;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}
