// Agents and their chat networks: the bot prompt processor, approvals, quick actions, the channels router.
// Other folders import agents/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { pendingApprovals, resolvePendingApproval } from "./approvals";
export type { PendingApproval } from "./approvals";
export { busyAgents, submitBotPrompt } from "./bot-prompt";
export { channelsRouter } from "./channels-router";
export {
  BUILTIN_COMMANDS,
  recapText,
  runAiCommand,
  runModelCommand,
  sessionStateLines,
  skillsErrorText,
  statusSwitches,
  visibleCommands,
} from "./quick-actions";
export type { BuiltinCommand } from "./quick-actions";
export { approvalsRouter } from "./routers";
export { mountBotProcessor, setBotHooks, setBotModelRuns } from "./runtime";
export { buildHandoffWorkspaceAccess, handoffConversationToBot } from "./scoped";
export { botTurnRunner } from "./turn";
// </faces>
