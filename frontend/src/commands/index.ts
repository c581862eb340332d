// The chat's local slash commands, their replies above the composer, and the sync command.
// Other folders import commands/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { LocalCommands } from "./local";
export { findBuiltin } from "./reply";
export type { CommandReply, ModelGroup } from "./reply";
export { syncAccountFrom } from "./sync";
export type { SyncAccount } from "./sync";
// </faces>
