// The face of local-ai/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { ModelDownloads, isActive } from "./downloads";
export type { ModelDownloadJob, ProviderType } from "./downloads";
// </faces>
