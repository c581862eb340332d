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

// <faces> generated: the names other folders import from this folder's files
export {
  archiveMemoryPackById,
  attachPackToOwner,
  cloneMemoryPackById,
  createMemoryPack,
  deleteMemoryPackById,
  detachPackFromOwner,
  getMemoryPackById,
  listMemoryBankMounts,
  listMemoryBankPacks,
  listMountOwnerChoices,
  listOwnerMountedPacks,
  listPackRevisionHistory,
  renameMemoryPackById,
  restoreMemoryPackById,
  runMemoryBankSearch,
  updateMemoryPackTagsById,
} from "./packs";
export type { MountOwnerChoice, OwnerType } from "./packs";
export type { MemoryDeps, MemoryPack, ModelChoice, WorkingBrief } from "./records";
// </faces>
