// Context assembly: budgets, estimates, prompt profile, provider messages, fitting, compaction.
//
// context/: prompt budget with runtime probes, estimates and calibration, profiles, instructions
// through an injected reader, provider messages, fitting, emergency trim, compaction with rollback
// over a `CompactionStore`; `assembleTurnContext`.
export type * from "./types";
export { resolvePromptBudget, finishBudget, refreshModelContextCatalog, type BudgetDeps } from "./budget";
export { estimatePromptTokens, updateCalibrationFactor } from "./estimate";
export { selectPromptProfile } from "./profile";
export { fitMessagesToBudget, emergencyTrim, pruneOldToolResults } from "./fit";
export { buildProviderMessages, toSavedTranscript, type BuildMessagesInput } from "./messages";
export { cutHeadTail } from "./shape";
export {
  loadProjectInstructions,
  combineInstructions,
  loadWorkspaceProfileFiles,
  backendFileReader,
  type FileReader,
} from "./instructions";
export {
  compactConversationContext,
  runManualContextCompaction,
  providerSummarizer,
  sqlCompactionStore,
  type CompactionInput,
  type CompactionDeps,
  type CompactionStore,
  type Summarizer,
} from "./compaction";
export {
  buildAttachmentContext,
  formatSize,
  type AttachmentInfo,
  type AttachmentReader,
  type AttachmentContext,
} from "./attachments";
export { estimateConversationPrompt, type PromptBreakdown } from "./usage";
export { buildPromptUsageRecord, type PromptUsageRecord } from "./usage";
export {
  startModelContextCatalogRefresh,
  parseCatalogDocument,
  readCatalog,
  MODEL_CONTEXT_CATALOG_KEY,
} from "./budget";
export { assembleTurnContext, type TurnContextInput, type TurnContext } from "./assemble";

// <faces> generated: the names other folders import from this folder's files
export { userContent } from "./messages";
// </faces>
