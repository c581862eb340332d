// The cloud account, its keys and links, and the data sync with its scheduler and tools.
// Other folders import cloud/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { CloudAccountStore } from "./account";
export type { AccountView } from "./account-state";
export { newDeviceKeyPair } from "./keys";
export { saveDataSync, startCloud } from "./runtime";
export type { CloudRuntime } from "./runtime";
export type { FirstSyncSummary } from "./sync-context";
export { syncRouter } from "./sync-router";
// </faces>
