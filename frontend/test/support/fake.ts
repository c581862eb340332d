// In-memory stand-ins for unit tests: a fake clock environment and a scriptable transport.
import { contractChecks } from "../../src/contract";
import { MemoryStorage, type Env } from "../../src/platform/env";
import { typedTransport, type EventCallback, type RawTransport, type Transport } from "../../src/platform/transport";

export class FakeEnv implements Env {
  storage = new MemoryStorage();
  time = 0;
  isHidden = false;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private frameQueue = new Map<number, () => void>();
  events: Array<[string, unknown]> = [];
  private listeners = new Map<string, Set<(d: unknown) => void>>();

  now() {
    return this.time;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.time + ms, fn });
    return id;
  }
  clearTimeout(id: unknown) {
    this.timers.delete(id as number);
  }
  requestFrame(fn: () => void) {
    const id = ++this.seq;
    this.frameQueue.set(id, fn);
    return id;
  }
  cancelFrame(id: unknown) {
    this.frameQueue.delete(id as number);
  }
  hidden() {
    return this.isHidden;
  }
  dispatch(name: string, detail?: unknown) {
    this.events.push([name, detail]);
    for (const fn of this.listeners.get(name) ?? []) fn(detail);
  }
  on(name: string, fn: (d: unknown) => void) {
    const set = this.listeners.get(name) ?? new Set();
    this.listeners.set(name, set);
    set.add(fn);
    return () => set.delete(fn);
  }
  yieldTask() {
    return Promise.resolve();
  }

  get pendingTimers() {
    return this.timers.size;
  }
  get pendingFrames() {
    return this.frameQueue.size;
  }

  async flush() {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  }
  async frame() {
    const fns = [...this.frameQueue.values()];
    this.frameQueue.clear();
    for (const fn of fns) fn();
    await this.flush();
  }
  // Moves the clock, running due timers in order and letting promises settle between them.
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      await this.flush();
      const due = [...this.timers.entries()]
        .filter(([, t]) => t.at <= end)
        .sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
      if (due.length === 0) break;
      const [id, t] = due[0];
      this.timers.delete(id);
      this.time = Math.max(this.time, t.at);
      t.fn();
    }
    this.time = end;
    await this.flush();
  }
}

type Handler = (args: Record<string, unknown>) => unknown;

// Answers with the handlers given per command; every answer and every fired payload is checked
// against the contract, so a handler that answers in a shape the back-end never sends fails.
export class FakeTransport implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<EventCallback>>();
  private readonly typed: Transport;
  invoke: Transport["invoke"];
  listen: Transport["listen"];
  emit: Transport["emit"];

  constructor(handlers: Record<string, Handler> = {}, opts: { validate?: boolean } = {}) {
    this.handlers = handlers;
    this.typed = typedTransport(
      {
        invoke: async (cmd, args) => {
          const a = (args ?? {}) as Record<string, unknown>;
          this.calls.push({ cmd, args: a });
          const h = this.handlers[cmd];
          if (!h) throw `Command ${cmd} not found`;
          // What crosses the bridge is JSON: no answer at all arrives as null.
          return (await h(a)) ?? null;
        },
        listen: async (event, handler) => {
          const set = this.listeners.get(event) ?? new Set();
          this.listeners.set(event, set);
          set.add(handler);
          return () => void set.delete(handler);
        },
        emit: async (event, payload) => this.fire(event, payload),
      },
      opts.validate === false ? undefined : contractChecks,
    );
    this.invoke = this.typed.invoke;
    this.listen = this.typed.listen;
    this.emit = this.typed.emit;
  }
  fire(event: string, payload: unknown) {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload: payload ?? null });
  }
  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// A transport whose answers come from one function of the command and its arguments, checked
// against the contract like the FakeTransport's.
export function scriptedTransport(answer: (cmd: string, args: Record<string, unknown>) => unknown): Transport {
  return typedTransport(
    {
      invoke: async (cmd, args) => (await answer(cmd, (args ?? {}) as Record<string, unknown>)) ?? null,
      listen: async () => () => {},
      emit: async () => {},
    },
    contractChecks,
  );
}

// The untyped calls of a transport, for a test that watches or changes them on their way.
export function rawOf(t: Transport): RawTransport {
  return {
    invoke: (cmd, args) => t.invoke(cmd as never, args as never),
    listen: (event, handler) => t.listen(event as never, handler as never),
    emit: (event, payload) => t.emit(event as never, payload as never),
  };
}
