// Context assembly entry points. Each is filled in its own module as it is built.
export type * from "./types";

function notBuilt(name: string): never {
  throw new Error(`${name} is not built yet`);
}

export { resolvePromptBudget } from "./budget";
export { estimatePromptTokens, updateCalibrationFactor } from "./estimate";
export { selectPromptProfile } from "./profile";
export { fitMessagesToBudget, emergencyTrim, pruneOldToolResults } from "./fit";
export { buildProviderMessages } from "./messages";

// Compacts old history into a handoff summary (automatic, forced or the "/compact" command).
// `store` reads and writes the conversation's rows and session state; `summarize` runs the
// summary model request (task "context_summary").
export interface CompactionInput {
  conversationId: string;
  sessionId: string;
  budget: import("./types").PromptBudget;
  fixedPromptTokens: number;
  trigger: "auto" | "manual";
  placement: "before_assistant" | "after_assistant" | "manual";
  force?: boolean;
  model: string;
  signal?: AbortSignal;
}

export async function compactConversationContext(_input: CompactionInput, _deps: unknown): Promise<import("./types").CompactionResult> {
  return notBuilt("compactConversationContext");
}
