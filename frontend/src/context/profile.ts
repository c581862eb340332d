// How rich the system prompt may be for a budget: the prompt mode, the memory it carries and the
// skills described in full.
import type { PromptBudget, PromptProfile, MemoryPromptMode } from "./types";
import type { SkillInfo, SystemPromptMode } from "../prompt";

const normalize = (text: string) =>
  text
    .toLowerCase()
    .replace(/[^a-z0-9/_.:\-]+/g, " ")
    .trim();

export function scoreSkill(skill: SkillInfo, text: string): number {
  const t = normalize(text);
  const name = skill.name.toLowerCase();
  const desc = (skill.description ?? "").toLowerCase();
  let score = skill.source === "project" ? 2 : 0;
  if (name && t.includes(name)) score += 20;
  for (const w of new Set(t.split(/\s+/).filter((x) => x.length >= 3))) {
    if (name.includes(w)) score += 4;
    if (desc.includes(w)) score += 1;
  }
  return score;
}

export function selectPromptProfile(input: {
  budget: PromptBudget;
  userText: string;
  skills: SkillInfo[];
  workingBrief?: unknown;
  memoryPacks?: unknown[];
  allowSubagents: boolean;
}): PromptProfile & { workingBrief: unknown; memoryPacks: unknown[] } {
  const b = input.budget.promptBudgetTokens;
  const mode: SystemPromptMode = b <= 6_000 ? "minimal" : b <= 12_000 ? "compact" : "full";
  const memoryMode: MemoryPromptMode = mode === "minimal" ? "none" : mode === "compact" ? "brief" : "full";
  const invocable = input.skills.filter((s) => !s.disableModelInvocation);
  let chosen: SkillInfo[];
  if (mode === "full") chosen = invocable;
  else {
    const [maxCount, maxChars] = mode === "compact" ? [8, 3_200] : [4, 1_600];
    const ranked = invocable
      .map((s) => ({ s, score: scoreSkill(s, input.userText) }))
      .filter((x) => x.score > 0 || x.s.source === "project")
      .sort((a, b) => b.score - a.score || a.s.name.localeCompare(b.s.name));
    chosen = [];
    let chars = 0;
    for (const { s } of ranked) {
      const cost = s.name.length + (s.description ?? "").length + 12;
      if (chosen.length && (chosen.length >= maxCount || chars + cost > maxChars)) break;
      chosen.push(s);
      chars += cost;
    }
  }
  const omitted = invocable.filter((s) => !chosen.includes(s)).map((s) => s.name);
  return {
    systemPromptMode: mode,
    memoryPromptMode: memoryMode,
    skills: chosen,
    omittedSkillNames: omitted,
    omittedSkillCount: omitted.length,
    allowSubagents: input.allowSubagents && mode === "full",
    smallContextMode: mode !== "full",
    workingBrief: memoryMode === "none" ? null : (input.workingBrief ?? null),
    memoryPacks: memoryMode === "full" ? (input.memoryPacks ?? []) : [],
  };
}
