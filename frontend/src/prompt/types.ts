// What the system prompt is built from: its mode, the skills it lists and the compacted context of
// older turns. The context assembler fills them in.

export type SystemPromptMode = "full" | "compact" | "minimal";

export interface SkillInfo {
  name: string;
  description: string;
  source?: string; // "project" for skills of the workspace
  disableModelInvocation?: boolean;
}

export interface CompactedToolActivity {
  name: string;
  count: number;
  lastStatus: "completed" | "failed" | "unknown";
  lastResult: string;
}

export interface CompactedContext {
  updatedAt: string;
  compactionCount: number;
  sourceMessageCount: number;
  compactedMessageCount: number;
  retainedMessageCount: number;
  recentUserRequests: string[];
  assistantNotes: string[];
  toolActivity: CompactedToolActivity[];
  recentActivity: Array<{ title: string; detail?: string }>;
  tasks: Array<{ title: string; status: string }>;
  shellCwd?: string | null;
  filesTouched: string[];
}
