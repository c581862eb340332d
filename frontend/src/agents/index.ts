// Agents and their chat networks: the bot prompt processor, approvals, quick actions, the channels router.
// Other folders import agents/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { pendingApprovals, resolvePendingApproval } from "./approvals";
export type { PendingApproval } from "./approvals";
export { busyAgents, submitBotPrompt } from "./bot-prompt";
export { channelsRouter } from "./channels-router";
export { skillsErrorText } from "./quick-actions";
export { runAiCommand } from "./quick-actions-ai";
export { runModelCommand } from "./quick-actions-models";
export { recapText, sessionStateLines, statusSwitches } from "./quick-actions-status";
export { BUILTIN_COMMANDS, visibleCommands } from "./quick-actions-table";
export type { BuiltinCommand } from "./quick-actions-table";
export { approvalsRouter } from "./routers";
export { mountBotProcessor, setBotHooks, setBotModelRuns } from "./runtime";
export { buildHandoffWorkspaceAccess, handoffConversationToBot } from "./scoped";
export { botTurnRunner } from "./turn";
// </faces>
