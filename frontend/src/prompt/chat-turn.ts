// The system prompt of a chat turn from the facts the turn engine gathers: the turn's access
// switches, skills, memory and session state. A side reply gets no tools, shell or web.
import type { SkillInfo } from "./types";
import { buildSystemPrompt, type KnowledgeSource } from "./system-prompt";

// What the turn engine knows when it asks for the system prompt of a turn, by what it describes.
export interface TurnPromptFacts {
  conversation: TurnConversationFacts;
  workspace: TurnWorkspaceFacts;
  offer: TurnOfferFacts;
  switches: TurnPromptSwitches;
  knowledge: TurnKnowledgeFacts;
}

// The conversation the turn answers in.
export interface TurnConversationFacts {
  id: string;
  // A side reply gets no tools, shell or web.
  sideReply: boolean;
  // The conversation's session state (null without a session).
  sessionState: Record<string, unknown> | null;
}

// The folder the turn works in and its git status (null without a workspace or when it failed).
export interface TurnWorkspaceFacts {
  path: string | null;
  gitContext: string | null;
}

// What the model is offered this turn: the tools by name and the skills it may invoke.
export interface TurnOfferFacts {
  toolNames: string[];
  skills: SkillInfo[];
}

// What the prompt may promise: the turn's access switches (computer-use screenshots only for a model
// that reads images).
export interface TurnPromptSwitches {
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  allowShellAccess: boolean;
  allowFileEdits: boolean;
  allowSubagents: boolean;
  allowComputerUse: boolean;
  computerUseImages: boolean;
}

// What the turn brings along: the knowledge sources the send chose, and conversation memory in
// prompt form (one text per attached pack, the working brief's text).
export interface TurnKnowledgeFacts {
  activeKnowledgeSources: KnowledgeSource[];
  attachedMemoryPacks: string[];
  workingBrief: string | null;
}

// The switches of a prompt that promises nothing (a side reply).
export const NO_PROMPT_SWITCHES: TurnPromptSwitches = {
  allowWebAccess: false,
  allowWebSearch: false,
  allowShellAccess: false,
  allowFileEdits: false,
  allowSubagents: false,
  allowComputerUse: false,
  computerUseImages: false,
};

export function chatTurnSystemPrompt(i: TurnPromptFacts, now: Date = new Date()): string {
  const { conversation, workspace, offer, switches, knowledge } = i;
  const on = !conversation.sideReply;
  const toolNames = offer.toolNames;
  const state = conversation.sessionState;
  return buildSystemPrompt({
    switches: {
      allowShellAccess: on && switches.allowShellAccess,
      shellAvailable: on && switches.allowShellAccess,
      shellEnvironment: "posix-host",
      // A capability is promised only when its tools are offered this turn.
      allowWebAccess: on && switches.allowWebAccess && toolNames.includes("web_fetch"),
      allowWebSearch: on && switches.allowWebSearch && toolNames.includes("web_search"),
      allowSubagents: on && switches.allowSubagents && toolNames.includes("spawn_subagent"),
      allowComputerUse: on && switches.allowComputerUse && toolNames.includes("computer_use"),
      computerUseImages: switches.computerUseImages,
    },
    style: { systemPromptMode: "full" },
    workspace: { workspacePath: workspace.path, gitContext: workspace.gitContext },
    context: {
      activeKnowledgeSources: knowledge.activeKnowledgeSources,
      compactionSummary: typeof state?.contextSummary === "string" ? state.contextSummary : null,
      compactedContext: (state?.compactedContext as never) ?? null,
      skills: offer.skills,
      attachedMemoryPacks: knowledge.attachedMemoryPacks,
      workingBrief: knowledge.workingBrief,
      coreToolNames: toolNames,
    },
    clock: { now },
  });
}
