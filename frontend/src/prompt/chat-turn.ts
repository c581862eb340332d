// The system prompt of a chat turn from the facts the turn engine gathers: the turn's access
// switches, skills, memory and session state. A side reply gets no tools, shell or web.
import type { SkillInfo } from "./types";
import { buildSystemPrompt, type KnowledgeSource } from "./system-prompt";

// What the turn engine knows when it asks for the system prompt of a turn.
export interface TurnPromptFacts {
  workspacePath: string | null;
  conversationId: string;
  toolNames: string[];
  sideReply?: boolean;
  sessionState?: Record<string, unknown>;
  gitContext?: string | null;
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
  // The knowledge sources the send chose for this turn.
  activeKnowledgeSources?: KnowledgeSource[];
  // The turn's access switches (computer-use screenshots only for a model that reads images).
  allowShellAccess?: boolean;
  allowFileEdits?: boolean;
  allowSubagents?: boolean;
  allowComputerUse?: boolean;
  computerUseImages?: boolean;
  skills?: SkillInfo[];
  // Conversation memory in prompt form: one text per attached pack, the working brief's text.
  attachedMemoryPacks?: string[];
  workingBrief?: string | null;
}

export function chatTurnSystemPrompt(i: TurnPromptFacts, now: Date = new Date()): string {
  const on = !i.sideReply;
  return buildSystemPrompt({
    switches: {
      allowShellAccess: on && i.allowShellAccess !== false,
      shellAvailable: on && i.allowShellAccess !== false,
      shellEnvironment: "posix-host",
      // A capability is promised only when its tools are offered this turn.
      allowWebAccess: on && !!i.allowWebAccess && i.toolNames.includes("web_fetch"),
      allowWebSearch: on && !!i.allowWebSearch && i.toolNames.includes("web_search"),
      allowSubagents: on && i.allowSubagents !== false && i.toolNames.includes("spawn_subagent"),
      allowComputerUse: on && i.allowComputerUse === true && i.toolNames.includes("computer_use"),
      computerUseImages: i.computerUseImages === true,
    },
    style: { systemPromptMode: "full" },
    workspace: { workspacePath: i.workspacePath, gitContext: i.gitContext },
    context: {
      activeKnowledgeSources: i.activeKnowledgeSources,
      compactionSummary: typeof i.sessionState?.contextSummary === "string" ? i.sessionState.contextSummary : null,
      compactedContext: (i.sessionState?.compactedContext as never) ?? null,
      skills: i.skills,
      attachedMemoryPacks: i.attachedMemoryPacks,
      workingBrief: i.workingBrief ?? null,
      coreToolNames: i.toolNames,
    },
    clock: { now },
  });
}
