// The face of cloud/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { CloudAccountStore } from "./account";
export type { AccountView } from "./account";
export { newDeviceKeyPair } from "./keys";
export { saveDataSync, startCloud } from "./runtime";
export type { CloudRuntime } from "./runtime";
export type { FirstSyncSummary } from "./sync";
export { syncRouter } from "./sync-router";
// </faces>
