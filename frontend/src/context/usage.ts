// The prompt estimate of a turn with its breakdown, for budget decisions and the usage display.
import type { ProviderMessage, ToolDefinition } from "../models";
import { estimatePromptTokens, textTokens, toolTokens } from "./estimate";

export interface PromptBreakdown {
  setupTokens: number;
  toolTokens: number;
  skillTokens: number;
  memoryTokens: number;
  projectInstructionTokens: number;
  liveContextTokens: number;
  skillCount: number;
  toolCount: number;
  memorySourceCount: number;
  projectInstructionSourceCount: number;
  systemPromptMode: string;
  omittedSkillCount: number;
}

const MEMORY_HEADINGS = [
  "## Earlier Context",
  "## Compacted Session State",
  "## Working Brief",
  "## Attached Memory Packs",
];

// The text of one "## " section of a prompt, up to the next one.
export function promptSection(prompt: string, heading: string): string {
  const at = prompt.startsWith(`${heading}\n`) ? 0 : prompt.indexOf(`\n${heading}\n`);
  if (at < 0) return "";
  const start = at === 0 ? 0 : at + 1;
  const next = prompt.indexOf("\n## ", start + heading.length);
  return prompt.slice(start, next < 0 ? undefined : next);
}

export function estimateConversationPrompt(input: {
  systemPrompt: string;
  messages: ProviderMessage[];
  tools: ToolDefinition[];
  calibrationFactor?: number | null;
  systemPromptMode: string;
  skillCount: number;
  omittedSkillCount: number;
  attachedPackCount: number;
  projectInstructions?: string;
  projectInstructionSourceCount?: number;
}): {
  estimatedPromptTokens: number;
  estimatedLiveContextTokens: number;
  fixedPromptTokens: number;
  breakdown: PromptBreakdown;
} {
  const f = input.calibrationFactor;
  const scale = (n: number) => Math.round(typeof f === "number" && f > 0 ? n * f : n);
  const live = estimatePromptTokens({ messages: input.messages, calibrationFactor: f });
  const total = estimatePromptTokens({
    systemPrompt: input.systemPrompt,
    messages: input.messages,
    tools: input.tools,
    calibrationFactor: f,
  });
  const fixed = Math.max(0, total - live);
  let tools = scale(input.tools.reduce((n, t) => n + toolTokens(t), 0));
  let skills = scale(textTokens(promptSection(input.systemPrompt, "## Available Skills")));
  const memoryTexts = MEMORY_HEADINGS.map((h) => promptSection(input.systemPrompt, h));
  let memory = scale(memoryTexts.reduce((n, t) => n + textTokens(t), 0));
  let project = scale(textTokens(input.projectInstructions ?? ""));
  const parts = tools + skills + memory + project;
  if (parts > fixed && parts > 0) {
    const k = fixed / parts;
    [tools, skills, memory, project] = [tools, skills, memory, project].map((n) => Math.floor(n * k));
  }
  const memorySources = memoryTexts.slice(0, 3).filter(Boolean).length + (memoryTexts[3] ? input.attachedPackCount : 0);
  return {
    estimatedPromptTokens: total,
    estimatedLiveContextTokens: live,
    fixedPromptTokens: fixed,
    breakdown: {
      setupTokens: Math.max(0, fixed - tools - skills - memory - project),
      toolTokens: tools,
      skillTokens: skills,
      memoryTokens: memory,
      projectInstructionTokens: project,
      liveContextTokens: live,
      skillCount: input.skillCount,
      toolCount: input.tools.length,
      memorySourceCount: memorySources,
      projectInstructionSourceCount: input.projectInstructionSourceCount ?? 0,
      systemPromptMode: input.systemPromptMode,
      omittedSkillCount: input.omittedSkillCount,
    },
  };
}

import type { PromptBudget } from "./types";

export interface PromptUsageRecord {
  updatedAt: string;
  source: string;
  sourceDetail: string;
  contextWindowTokens: number;
  reservedOutputTokens: number;
  promptBudgetTokens: number;
  compactAtTokens: number;
  compactToTokens: number;
  estimatedPromptTokens: number;
  estimatedLiveContextTokens: number;
  liveMessageCount: number;
  lastInputTokens: number | null;
  lastOutputTokens: number | null;
  calibrationFactor: number | null;
  breakdown: PromptBreakdown;
}

// The session's prompt-usage record (`promptUsage` in the session state).
export function buildPromptUsageRecord(input: {
  now: number;
  budget: PromptBudget;
  estimate: ReturnType<typeof estimateConversationPrompt>;
  liveMessageCount: number;
  lastUsage?: { input_tokens?: number; output_tokens?: number } | null;
  calibrationFactor?: number | null;
}): PromptUsageRecord {
  const b = input.budget;
  return {
    updatedAt: new Date(input.now).toISOString(),
    source: b.source,
    sourceDetail: b.sourceDetail,
    contextWindowTokens: b.contextWindowTokens,
    reservedOutputTokens: b.reservedOutputTokens,
    promptBudgetTokens: b.promptBudgetTokens,
    compactAtTokens: b.compactAtTokens,
    compactToTokens: b.compactToTokens,
    estimatedPromptTokens: input.estimate.estimatedPromptTokens,
    estimatedLiveContextTokens: input.estimate.estimatedLiveContextTokens,
    liveMessageCount: input.liveMessageCount,
    lastInputTokens: input.lastUsage?.input_tokens ?? null,
    lastOutputTokens: input.lastUsage?.output_tokens ?? null,
    calibrationFactor: input.calibrationFactor ?? null,
    breakdown: input.estimate.breakdown,
  };
}
