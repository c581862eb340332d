// The face of shortcuts/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { ShortcutStore } from "./store";
export type { SavedShortcut, ShortcutDraft } from "./store";
// </faces>
