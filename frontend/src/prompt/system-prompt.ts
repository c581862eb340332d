// The system prompt of a conversation turn: full, compact or minimal.
import type { SkillInfo, SystemPromptMode, CompactedContext } from "../context/types";

export type ShellEnvironment = "windows-host" | "posix-host" | "container";

export interface DirectoryAccess { path: string; containerPath?: string; readOnly: boolean }
export interface ProfileFile { name: string; content: string; truncated: boolean }
export interface KnowledgeSource { providerLabel: string; label: string; sourceId?: string; kind?: string; status?: string; description?: string }

export interface SystemPromptInput {
  systemPromptMode: SystemPromptMode;
  workingStyle?: string | { id: string; label: string; description: string; lines: string[] };
  cavemanTalkEnabled?: boolean;
  allowShellAccess: boolean;
  shellAvailable: boolean;
  shellEnvironment: ShellEnvironment;
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  allowSubagents: boolean;
  allowComputerUse: boolean;
  computerUseImages?: boolean;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccess[];
  skills?: SkillInfo[];
  omittedSkillNames?: string[];
  customInstructions?: string;
  workspaceProfileFiles?: ProfileFile[];
  // Prompt forms built by the memory module.
  attachedMemoryPacks?: string[];
  workingBrief?: string | null;
  compactionSummary?: string | null;
  compactedContext?: CompactedContext | null;
  activeKnowledgeSources?: KnowledgeSource[];
  gitContext?: string | null;
  coreToolNames?: string[];
  now: Date;
  localTimeZone?: string;
}

export function buildSystemPrompt(_input: SystemPromptInput): string {
  throw new Error("buildSystemPrompt is not built yet");
}
