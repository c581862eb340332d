// Saved shortcuts: their store and drafts.
// Other folders import shortcuts/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { ShortcutStore } from "./store";
export type { SavedShortcut, ShortcutDraft } from "./store";
// </faces>
