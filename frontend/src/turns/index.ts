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
export type {
  ClarificationQuestion,
  ClarificationRequest,
  ClarificationResponse,
  PermissionAnswer,
  RequestClarification,
  RequestPermission,
  TurnEvent,
} from "./events";
export { chatFamilyRouters } from "./family-routers";
export {
  APP_NAME,
  NO_MODEL_TEXT,
  appendSessionActivity,
  continueAgentGoal,
  continueChatGoal,
  goalFromState,
  goalPromptIsStale,
  goalStatusLine,
  runGoalCommand,
} from "./goals";
export type { CommandReply, Goal, GoalDeps, QuickActionOrigin } from "./goals";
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
export type { ModelProviderClient, ProviderConfig } from "./model-types";
export { loadProviderConfigs, readComposerModel, saveComposerModel } from "./providers";
export type { ProviderWithModels } from "./providers";
export type { QueueItem, QueueSnapshot } from "./queue";
export { ACTION_LABELS, ALLOWED_ACTIONS, EVENT_LABELS, loadRules, removeRule, saveRule } from "./rules";
export type { RuleActionType, RuleEvent, WorkspaceRule } from "./rules";
export {
  DEFAULT_SYSTEM_PROMPT,
  contextScoutPreflight,
  lastRequestUsage,
  runChatSessionTurn,
  runConversationSessionTurn,
  runEphemeralSideReply,
} from "./session-turn";
export type { SessionTurnDeps, SessionTurnInput, SessionTurnResult } from "./session-turn";
export { promptWords, shownPrompt, shownTitle } from "./shown-prompt";
export { AssistantStore } from "./store";
export type {
  ConversationView,
  DisplayMessage,
  ExternalTurnInit,
  ExternalTurnView,
  PendingPermission,
  PermissionRequesterFor,
  PreparedUserMessage,
  SendPromptOptions,
  TurnSendHooks,
  TurnSendInputs,
} from "./store";
export { readTurnSwitches } from "./switches";
export type { TurnSwitches } from "./switches";
export type { AnswerState, TimelineEntry, ToolCallRecord } from "./timeline";
export { ToolRegistry, toolRegistry } from "./tools";
export type { ToolResult } from "./tools";
export { followToolCalls } from "./turn-answer";
export { UNSHOWN_TURN_HOOKS, textOnlyTurn } from "./turn-types";
// </faces>
