// A page environment for bridge tests: memory storage, the real clock and timers.
import { MemoryStorage, type Env } from "../src/platform/env";

export function browserlessEnv(): Env {
  return {
    storage: new MemoryStorage(),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
    requestFrame: (fn) => setTimeout(fn, 16),
    cancelFrame: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
    hidden: () => false,
    dispatch: () => {},
    on: () => () => {},
    yieldTask: () => Promise.resolve(),
  };
}
