// The chat's send pipeline: slash commands, saved shortcuts and skills in a typed text, the extension hooks.
// Other folders import send/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { VIRTUAL_PROVIDER_ID, sortedRouterEntries } from "./extensions";
export type { ExtensionPlatform, KnowledgeScope } from "./extensions";
export { SendPipeline, listSkills } from "./handle-send";
export type { ChooserRequest, ChooserResult, ScoutReview, SendOptions } from "./send-types";
export { listGlobalShortcuts, skillFromInstalled, skillSourceLabel } from "./slash";
export type { Shortcut, Skill, SlashCommand } from "./slash";
// </faces>
