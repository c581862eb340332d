// How rich the system prompt may be for a budget.
import type { PromptBudget, PromptProfile, SkillInfo } from "./types";

export function selectPromptProfile(_input: {
  budget: PromptBudget;
  userText: string;
  skills: SkillInfo[];
  workingBrief?: unknown;
  memoryPacks?: unknown[];
  allowSubagents: boolean;
}): PromptProfile {
  throw new Error("selectPromptProfile is not built yet");
}
