// A page environment with real timers and memory storage, for tests against real peers.
import { MemoryStorage, type Env } from "../../src/platform/env";

export function realEnv(): Env {
  return {
    storage: new MemoryStorage(),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as NodeJS.Timeout),
    requestFrame: (fn) => setTimeout(fn, 0),
    cancelFrame: (id) => clearTimeout(id as NodeJS.Timeout),
    hidden: () => false,
    dispatch: () => {},
    on: () => () => {},
    yieldTask: () => new Promise((r) => setImmediate(r)),
  };
}
