// System prompt assembly and the extension renderer's input.
//
// prompt/: full, compact and minimal system prompts; golden files in `frontend/test/golden/`,
// `UPDATE_GOLDEN=1` rewrites them.
export * from "./system-prompt";
export { buildAgentHarnessInput, readHarnessOverride, type AgentHarnessInput, type HarnessTurnFacts } from "./harness";

// <faces> generated: the names other folders import from this folder's files
export { NO_PROMPT_SWITCHES, chatTurnSystemPrompt } from "./chat-turn";
export type { TurnPromptFacts, TurnPromptSwitches } from "./chat-turn";
export type { CompactedContext, CompactedToolActivity, SkillInfo, SystemPromptMode } from "./types";
// </faces>
