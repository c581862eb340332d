// Conversation memory: working briefs, the reconciler, memory packs, mounts and search.
//
// memory/: briefs, reconciler jobs (each request holds the newest turns that fit the memory model's
// prompt budget), packs with FTS5 search, mounts, folder learning.
export * from "./memory";
export * from "./state";
export {
  startMemoryDrainScheduler,
  DEFAULT_DRAIN_TIMINGS,
  type DrainReport,
  type DrainSchedulerDeps,
} from "./scheduler";
export * from "./folders";
