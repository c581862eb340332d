// The answer of a local slash command, shown above the composer; the built-in commands are the
// agents' shared table.
import { BUILTIN_COMMANDS, type BuiltinCommand } from "../agents";
import type { Skill } from "../send";

export interface ModelOption {
  providerId: string;
  providerName: string;
  model: string;
  displayName: string;
  optionNumber?: number;
}
export interface ModelGroup {
  providerId: string;
  providerName: string;
  models: ModelOption[];
}

export interface CommandReply {
  command: string;
  title: string;
  content: string;
  isStreaming: boolean;
  error: string | null;
  prompt?: string;
  reasoning?: string;
  modelGroups?: ModelGroup[];
  localAI?: { action: string; status: unknown; managedModels: unknown };
  status?: Record<string, unknown>;
  skills?: Array<
    Pick<
      Skill,
      "name" | "description" | "source" | "dirPath" | "argumentHint" | "userInvocable" | "disableModelInvocation"
    >
  >;
  compaction?: unknown;
  modelAssignments?: unknown;
}

export function findBuiltin(name: string): BuiltinCommand | null {
  const n = name.toLowerCase();
  return BUILTIN_COMMANDS.find((c) => c.name === n || c.aliases?.includes(n)) ?? null;
}

// Commands an untouched new chat offers.
export const NEW_CHAT_COMMANDS = ["help", "status", "ai", "model", "list-skills", "goal"];
