// Chat turns: conversations and their store, the conversation turn, step loop, queue, goals, rules, the chat's tools.
// Other folders import turns/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export {
  discardAttachment,
  imagePreview,
  prepareFromClipboard,
  prepareFromPage,
  prepareFromPath,
} from "./attachment-prepare";
export type { PageFile } from "./attachment-prepare";
export type { TurnAttachment } from "./attachments";
export { connectChatTools, conversationPermissionContext } from "./chat-tools";
export { CHECKPOINT_TEXTS, checkpointFileCount, restoreCheckpoint, restoreSummary } from "./checkpoints";
export { ClarificationRegistry, clarifications } from "./clarification";
export {
  DEFAULT_TITLE,
  appendConversationActivity,
  createConversation,
  deleteConversation,
  getConversation,
  getConversationColumns,
  insertMessage,
  listConversations,
  listMessages,
  loadOrCreateSession,
  recordShortcutUse,
  renameConversation,
  setConversationFields,
} from "./conversation-db";
export type { ConversationDb, ConversationRow } from "./conversation-db";
export type { ConversationView, DisplayMessage, PendingPermission } from "./conversation-views";
export type {
  ClarificationQuestion,
  ClarificationRequest,
  ClarificationResponse,
  PermissionAnswer,
  RequestClarification,
  RequestPermission,
  TurnEvent,
} from "./events";
export type { ExternalTurnInit, ExternalTurnView } from "./external-turn";
export { chatFamilyRouters } from "./family-routers";
export { APP_NAME, appendSessionActivity, goalFromState, goalStatusLine } from "./goal-store";
export type { Goal, GoalDeps } from "./goal-store";
export { NO_MODEL_TEXT, continueAgentGoal, continueChatGoal, goalPromptIsStale, runGoalCommand } from "./goals";
export type { CommandReply, QuickActionOrigin } from "./goals";
export {
  HISTORY_TEXTS,
  fetchAroundHit,
  freshnessText,
  historyFreshness,
  reindexHistory,
  searchHistory,
} from "./history-search";
export type { HistoryFreshness, HistoryHit, HistoryWindow } from "./history-search";
export { newId } from "./ids";
export { IMAGE_REFUSAL, modelImageCapability } from "./image-capability";
export { isAbort } from "./model-types";
export { loadProviderConfigs, readComposerModel, saveComposerModel } from "./providers";
export type { ProviderWithModels } from "./providers";
export type { QueueItem, QueueSnapshot } from "./queue";
export { ACTION_LABELS, ALLOWED_ACTIONS, EVENT_LABELS, loadRules, removeRule, saveRule } from "./rules";
export type { RuleActionType, RuleEvent, WorkspaceRule } from "./rules";
export { runChatSessionTurn, runConversationSessionTurn } from "./session-turn";
export { promptWords, shownPrompt, shownTitle } from "./shown-prompt";
export { contextScoutPreflight, runEphemeralSideReply } from "./side-turns";
export { AssistantStore } from "./store";
export { readTurnSwitches } from "./switches";
export type { TurnSwitches } from "./switches";
export type { AnswerState, TimelineEntry, ToolCallRecord } from "./timeline";
export { ToolRegistry, toolRegistry } from "./tools";
export type { ToolResult } from "./tools";
export { followToolCalls } from "./turn-answer";
export { DEFAULT_SYSTEM_PROMPT, lastRequestUsage } from "./turn-context";
export type {
  ChatTurnOutcome,
  ChatTurnRun,
  PermissionRequesterFor,
  PreparedUserMessage,
  SendPromptOptions,
  SettledPreparation,
  TurnSendInputs,
} from "./turn-host";
export { UNSHOWN_TURN_HOOKS, textOnlyTurn } from "./turn-types";
export type { SessionTurnDeps, SessionTurnInput, SessionTurnResult } from "./turn-types";
// </faces>
