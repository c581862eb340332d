// One turn's context in one call: budget, prompt profile, system prompt, provider messages fitted
// to the budget, and the estimate for the usage display. The turn engine calls this before the
// step loop; the step loop refits with `fitMessagesToBudget` and `emergencyTrim` at each step.
import type { ProviderConfig, ProviderMessage, ToolDefinition } from "../models";
import { buildSystemPrompt, type SystemPromptInput } from "../prompt";
import { resolvePromptBudget, type BudgetDeps } from "./budget";
import { fitMessagesToBudget } from "./fit";
import { buildProviderMessages, type BuildMessagesInput } from "./messages";
import { selectPromptProfile } from "./profile";
import { estimateConversationPrompt } from "./usage";
import type { ContextRow, FitResult, PromptBudget, PromptProfile } from "./types";
import type { SkillInfo } from "../prompt";

export interface TurnContextInput {
  provider: ProviderConfig;
  model: string;
  rows: ContextRow[];
  userText: string;
  modelInput?: string;
  attachments?: BuildMessagesInput["attachments"];
  skills: SkillInfo[];
  tools: ToolDefinition[];
  // Memory in prompt form: the brief's text and one text per attached pack.
  workingBrief?: string | null;
  memoryPacks?: string[];
  calibrationFactor?: number | null;
  // Everything of the system prompt input that is not decided here.
  // `switches.allowSubagents` is the request; the profile may still turn it off.
  prompt: {
    switches: SystemPromptInput["switches"];
    style: Omit<SystemPromptInput["style"], "systemPromptMode">;
    workspace: SystemPromptInput["workspace"];
    context: Omit<
      SystemPromptInput["context"],
      "skills" | "omittedSkillNames" | "workingBrief" | "attachedMemoryPacks"
    >;
    clock: SystemPromptInput["clock"];
  };
  projectInstructions?: string;
  projectInstructionSourceCount?: number;
}

export interface TurnContext {
  budget: PromptBudget;
  profile: PromptProfile;
  systemPrompt: string;
  messages: ProviderMessage[];
  fit: FitResult;
  estimate: ReturnType<typeof estimateConversationPrompt>;
}

export async function assembleTurnContext(input: TurnContextInput, budgetDeps: BudgetDeps = {}): Promise<TurnContext> {
  const budget = await resolvePromptBudget({ provider: input.provider, model: input.model }, budgetDeps);
  const profile = selectPromptProfile({
    budget,
    userText: input.userText,
    skills: input.skills,
    workingBrief: input.workingBrief,
    memoryPacks: input.memoryPacks,
    allowSubagents: input.prompt.switches.allowSubagents,
  });
  const systemPrompt = buildSystemPrompt({
    switches: { ...input.prompt.switches, allowSubagents: profile.allowSubagents },
    style: { ...input.prompt.style, systemPromptMode: profile.systemPromptMode },
    workspace: input.prompt.workspace,
    context: {
      ...input.prompt.context,
      skills: profile.skills,
      omittedSkillNames: profile.omittedSkillNames,
      workingBrief: (profile.workingBrief as string | null) ?? null,
      attachedMemoryPacks: profile.memoryPacks as string[],
    },
    clock: input.prompt.clock,
  });
  const built = buildProviderMessages({
    rows: input.rows,
    budget,
    modelInput: input.modelInput,
    storedUserText: input.userText,
    attachments: input.attachments,
  });
  const fit = fitMessagesToBudget({
    systemPrompt,
    messages: built,
    tools: input.tools,
    promptBudgetTokens: budget.promptBudgetTokens,
    calibrationFactor: input.calibrationFactor,
  });
  const estimate = estimateConversationPrompt({
    systemPrompt,
    messages: fit.messages,
    tools: input.tools,
    calibrationFactor: input.calibrationFactor,
    systemPromptMode: profile.systemPromptMode,
    skillCount: profile.skills.length,
    omittedSkillCount: profile.omittedSkillCount,
    attachedPackCount: (profile.memoryPacks as string[]).length,
    projectInstructions: input.projectInstructions,
    projectInstructionSourceCount: input.projectInstructionSourceCount,
  });
  return { budget, profile, systemPrompt, messages: fit.messages, fit, estimate };
}
