// Everything the front-end takes from the page besides the back-end: local storage, window events,
// document visibility, animation frames, the clock and timers. Modules take it as a parameter so
// node tests run them with memory storage and a fake clock.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type TimerId = unknown;

export interface Env {
  storage: StorageLike;
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  // Runs `fn` before the next paint; never runs while the document is hidden.
  requestFrame(fn: () => void): TimerId;
  cancelFrame(id: TimerId): void;
  hidden(): boolean;
  // Window events of the front-end's own ("veldraorlix:setting-changed" and the like).
  dispatch(name: string, detail?: unknown): void;
  on(name: string, fn: (detail: unknown) => void): () => void;
  // A task that runs soon without a timer (timers of a hidden window run at most once a second).
  yieldTask(): Promise<void>;
}

// Storage that may fail (quota, unavailable): every failure reads as missing and is swallowed.
export function safeGet(env: Env, key: string): string | null {
  try {
    return env.storage.getItem(key);
  } catch {
    return null;
  }
}
export function safeSet(env: Env, key: string, value: string): boolean {
  try {
    env.storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
export function safeRemove(env: Env, key: string): void {
  try {
    env.storage.removeItem(key);
  } catch {
    /* storage unavailable */
  }
}

export class MemoryStorage implements StorageLike {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.has(key) ? (this.map.get(key) as string) : null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value));
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

// A task queued through a message channel: not throttled like timers in a hidden window.
function messageChannelYield(): () => Promise<void> {
  if (typeof MessageChannel === "undefined") return () => Promise.resolve();
  const channel = new MessageChannel();
  const queue: Array<() => void> = [];
  channel.port1.onmessage = () => queue.shift()?.();
  return () =>
    new Promise<void>((resolve) => {
      queue.push(resolve);
      channel.port2.postMessage(0);
    });
}

// The environment of the running page.
export function browserEnv(w: Window = window): Env {
  const listeners = new Map<(detail: unknown) => void, EventListener>();
  return {
    storage: {
      getItem: (k) => w.localStorage.getItem(k),
      setItem: (k, v) => w.localStorage.setItem(k, v),
      removeItem: (k) => w.localStorage.removeItem(k),
    },
    now: () => Date.now(),
    setTimeout: (fn, ms) => w.setTimeout(fn, ms),
    clearTimeout: (id) => w.clearTimeout(id as number),
    requestFrame: (fn) => w.requestAnimationFrame(() => fn()),
    cancelFrame: (id) => w.cancelAnimationFrame(id as number),
    hidden: () => w.document.visibilityState === "hidden",
    dispatch: (name, detail) => void w.dispatchEvent(new CustomEvent(name, { detail })),
    on(name, fn) {
      const l: EventListener = (e) => fn((e as CustomEvent).detail);
      listeners.set(fn, l);
      w.addEventListener(name, l);
      return () => w.removeEventListener(name, l);
    },
    yieldTask: messageChannelYield(),
  };
}
