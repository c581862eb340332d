// In-memory stand-ins for unit tests: a fake clock environment and a scriptable transport.
import { MemoryStorage, type Env } from "../../src/platform/env";
import type { EventCallback, Transport } from "../../src/platform/transport";

export class FakeEnv implements Env {
  storage = new MemoryStorage();
  time = 0;
  isHidden = false;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private frameQueue = new Map<number, () => void>();
  events: Array<[string, unknown]> = [];
  private listeners = new Map<string, Set<(d: unknown) => void>>();

  now() { return this.time; }
  setTimeout(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.time + ms, fn });
    return id;
  }
  clearTimeout(id: unknown) { this.timers.delete(id as number); }
  requestFrame(fn: () => void) {
    const id = ++this.seq;
    this.frameQueue.set(id, fn);
    return id;
  }
  cancelFrame(id: unknown) { this.frameQueue.delete(id as number); }
  hidden() { return this.isHidden; }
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
  yieldTask() { return Promise.resolve(); }

  get pendingTimers() { return this.timers.size; }
  get pendingFrames() { return this.frameQueue.size; }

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
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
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

export class FakeTransport implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<EventCallback>>();

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = handlers;
  }
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return (await h(args)) as T;
  }
  async listen<T>(event: string, handler: EventCallback<T>) {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(handler as EventCallback);
    return () => void set.delete(handler as EventCallback);
  }
  async emit(event: string, payload?: unknown) {
    this.fire(event, payload);
  }
  fire(event: string, payload: unknown) {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload });
  }
  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

