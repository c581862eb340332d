// The input an extension's prompt renderer receives in place of the built-in system prompt, and
// how its answer is read.
import type { SystemPromptInput } from "./system-prompt";
import { dateTimeFormat, isTimeZone, localTimeZone } from "../intl";

export interface HarnessTurnFacts {
  prompt: SystemPromptInput;
  source?: string;
  conversationId?: string | null;
  providerId?: string | null;
  model?: string | null;
  containerBotId?: string | null;
  hostPlatform: string;
  customInstructions?: string;
  projectInstructions?: string;
  projectSourceCount?: number;
  promptWasProtected?: boolean;
  toolOutputsProtected?: boolean;
}

function dateParts(now: Date, zone?: string) {
  const timeZone = zone ? (isTimeZone(zone) ? zone : "UTC") : localTimeZone() || "UTC";
  const fmt = (tz: string, o: Intl.DateTimeFormatOptions) =>
    dateTimeFormat("en-US", { timeZone: tz, ...o }).format(now);
  const f = dateTimeFormat("en-US", {
    timeZone,
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });
  const p = Object.fromEntries(f.formatToParts(now).map((x) => [x.type, x.value]));
  const offsetMin = Math.round(
    (Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour, +p.minute, +p.second) - Math.floor(now.getTime() / 1000) * 1000) /
      60000,
  );
  const abs = Math.abs(offsetMin);
  const offset = `${offsetMin < 0 ? "-" : "+"}${String(Math.floor(abs / 60)).padStart(2, "0")}:${String(abs % 60).padStart(2, "0")}`;
  return {
    local: {
      date: `${p.year}-${p.month}-${p.day}`,
      time: `${p.hour}:${p.minute}:${p.second}`,
      display: `${fmt(timeZone, { dateStyle: "full" })} ${fmt(timeZone, { timeStyle: "long" })}`,
    },
    utc: { date: now.toISOString().slice(0, 10), time: now.toISOString().slice(11, 19) },
    timeZone,
    offset,
  };
}

export function buildAgentHarnessInput(facts: HarnessTurnFacts) {
  const i = facts.prompt;
  const shell = i.switches.shellAvailable && i.switches.allowShellAccess;
  const skills = i.context.skills ?? [];
  const omitted = i.context.omittedSkillNames ?? [];
  return {
    apiVersion: 1 as const,
    timestamp: i.clock.now.toISOString(),
    currentDate: dateParts(i.clock.now, i.clock.localTimeZone),
    run: {
      source: facts.source ?? "chat",
      conversationId: facts.conversationId ?? null,
      providerId: facts.providerId ?? null,
      model: facts.model ?? null,
      systemPromptMode: i.style.systemPromptMode,
      containerBotId: facts.containerBotId ?? null,
    },
    app: { name: "Veldra Fenn", harnessFallbackId: "veldra.builtin.default", hostPlatform: facts.hostPlatform },
    availability: {
      shell: { available: shell, environment: i.switches.shellEnvironment, ...(shell ? {} : { reason: "disabled" }) },
      web: {
        browse: i.switches.allowWebAccess,
        search: i.switches.allowWebAccess && i.switches.allowWebSearch,
        ...(i.switches.allowWebAccess ? {} : { reason: "disabled" }),
      },
      subagents: { available: i.switches.allowSubagents, ...(i.switches.allowSubagents ? {} : { reason: "disabled" }) },
      computerUse: {
        available: i.switches.allowComputerUse,
        imageInput: !!(i.switches.allowComputerUse && i.switches.computerUseImages),
        ...(i.switches.allowComputerUse ? {} : { reason: "disabled" }),
      },
      chatHistory: { search: true, fetch: true, permission: "history.search" },
      dataProtection: {
        promptWasProtected: !!facts.promptWasProtected,
        toolOutputsProtected: !!facts.toolOutputsProtected,
      },
    },
    workspace: {
      path: i.workspace.workspacePath ?? null,
      directoryAccess: i.workspace.directoryAccess ?? [],
      profileFiles: i.workspace.workspaceProfileFiles ?? [],
    },
    instructions: {
      custom: facts.customInstructions ?? "",
      project: facts.projectInstructions ?? "",
      projectSourceCount: facts.projectSourceCount ?? 0,
      workingStyle:
        typeof i.style.workingStyle === "object" ? i.style.workingStyle.id : (i.style.workingStyle ?? "balanced"),
      cavemanTalkEnabled: !!i.switches.cavemanTalkEnabled,
    },
    memory: {
      workingBrief: i.context.workingBrief ?? null,
      attachedPacks: i.context.attachedMemoryPacks ?? [],
      compactionSummary: i.context.compactionSummary ?? null,
      compactedContext: i.context.compactedContext ?? null,
    },
    knowledge: { activeSources: i.context.activeKnowledgeSources ?? [] },
    skills: {
      loaded: skills.map((s) => ({ name: s.name, description: s.description, source: s.source ?? "installed" })),
      omittedNames: omitted,
      omittedCount: omitted.length,
    },
  };
}

export type AgentHarnessInput = ReturnType<typeof buildAgentHarnessInput>;

// A renderer's answer: a non-blank text, or an object with a non-blank `systemPrompt` (else
// `prompt`, else `harnessPrompt`); anything else means no override.
export function readHarnessOverride(answer: unknown): { systemPrompt: string; metadata: unknown } | null {
  if (typeof answer === "string") return answer.trim() ? { systemPrompt: answer, metadata: null } : null;
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  for (const key of ["systemPrompt", "prompt", "harnessPrompt"]) {
    const v = a[key];
    if (typeof v === "string" && v.trim()) {
      let metadata: unknown = null;
      try {
        metadata = a.metadata === undefined ? null : JSON.parse(JSON.stringify(a.metadata));
      } catch {
        metadata = null;
      }
      return { systemPrompt: v, metadata };
    }
  }
  return null;
}
