// The face of commands/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { LocalCommands } from "./local";
export { findBuiltin } from "./reply";
export type { CommandReply, ModelGroup } from "./reply";
export { syncAccountFrom } from "./sync";
export type { SyncAccount } from "./sync";
// </faces>
