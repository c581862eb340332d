// Local model downloads and their progress.
// Other folders import local-ai/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { ModelDownloads, isActive } from "./downloads";
export type { ModelDownloadJob, ProviderType } from "./downloads";
// </faces>
