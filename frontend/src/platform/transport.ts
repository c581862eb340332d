// The one seam between front-end modules and the back-end: commands, back-end events and the
// front-end's own events. The window provides it over the injected bridge; tests provide it over
// the loopback bridge program or an in-memory fake.
import type { Bridge } from "../bridge";
import type { AnswerOf, ArgList, CallName, ContractChecks, EventName, PayloadOf } from "../contract";

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type Unlisten = () => void;

export interface Transport {
  // Resolves with the command's JSON result, rejects with the back-end's error text.
  invoke<N extends CallName>(cmd: N, ...args: ArgList<N>): Promise<AnswerOf<N>>;
  // Resolves once the subscription is in force; the function it yields ends it.
  listen<E extends EventName>(event: E, handler: EventCallback<PayloadOf<E>>): Promise<Unlisten>;
  // Sends an event to every listener (the page's own included).
  emit<E extends EventName>(event: E, payload: PayloadOf<E>): Promise<void>;
}

// The untyped calls a transport is built from: command name, arguments, answer as JSON.
export interface RawTransport {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventCallback): Promise<Unlisten>;
  emit(event: string, payload: unknown): Promise<void>;
}

// A typed transport over raw calls. With `checks` (the contract's, in tests and debug builds),
// every answer and every event payload is checked first, and one that does not match fails the
// call (or is thrown from the delivery) instead of passing on a shape the page never declared.
export function typedTransport(raw: RawTransport, checks?: ContractChecks): Transport {
  return {
    invoke: async (cmd: string, args?: unknown) => {
      const value = await raw.invoke(cmd, args ?? {});
      checks?.answer(cmd, value);
      return value;
    },
    listen: ((event: string, handler: EventCallback) =>
      raw.listen(event, (e) => {
        checks?.payload(e.event, e.payload);
        handler(e);
      })) as Transport["listen"],
    emit: (event: string, payload: unknown) => raw.emit(event, payload ?? null),
  };
}

// The transport of the running window; debug builds check what the back-end sends.
export function bridgeTransport(bridge: Bridge, checks?: ContractChecks): Transport {
  return typedTransport(
    {
      invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
      async listen(event, handler) {
        const stop = await bridge.listen(event, handler);
        return () => void stop().catch(() => {});
      },
      emit: (event, payload) => bridge.emit(event, payload),
    },
    checks,
  );
}

// A subscription that may be ended before it is in force: it then ends the moment it is.
export function subscribe<E extends EventName>(
  transport: Transport,
  event: E,
  handler: EventCallback<PayloadOf<E>>,
  onError?: (err: unknown) => void,
): () => void {
  let stopped = false;
  let stop: Unlisten | null = null;
  transport
    .listen(event, (e) => {
      if (!stopped) handler(e);
    })
    .then(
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
