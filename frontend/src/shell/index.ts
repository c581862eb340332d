// The window shell: start-up, app state, preferences, appearance, zoom, progress, quit.
// Other folders import shell/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { ShellState, VIEW_TITLES, saveLastWorkspace } from "./app-state";
export type { ShellLog, ViewId } from "./app-state";
export { SIDEBAR_DEFAULT, SIDEBAR_MIN, applyAppearance, sidebarWidthAfterDrag } from "./appearance";
export { DownloadProgress, ServiceProgressStore } from "./progress";
export type { DownloadJob, ServiceProgress } from "./progress";
export { QuitCoordinator } from "./quit";
export { SCOUT_LANGUAGES, readSidebarWidth, savePreference, saveSidebarWidth } from "./settings";
export type { Preferences } from "./settings";
export { matchShortcut } from "./shortcuts";
export { hideSplash } from "./splash";
export type { Slot } from "./startup";
export { DIRECT_SHARING_PORT, startupTasks } from "./tasks";
export { ZoomController } from "./zoom";
// </faces>
