// The answer of a local slash command, shown above the composer, and the table of built-in
// commands the local chat offers.
import type { Skill } from "../send/slash";

export interface ModelOption { providerId: string; providerName: string; model: string; displayName: string; optionNumber?: number }
export interface ModelGroup { providerId: string; providerName: string; models: ModelOption[] }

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
  skills?: Array<Pick<Skill, "name" | "description" | "source" | "dirPath" | "argumentHint" | "userInvocable" | "disableModelInvocation">>;
  compaction?: unknown;
  modelAssignments?: unknown;
}

export interface BuiltinCommand {
  name: string;
  usage: string;
  description: string;
  aliases?: string[];
  // The palette's argument hint.
  hint?: string;
  // "now": runs as soon as picked; "exact": runs on an exact match and stays open on a space.
  run?: "now" | "exact";
  hidden?: boolean;
}

export const BUILTIN_COMMANDS: BuiltinCommand[] = [
  { name: "new", usage: "/new", description: "Start fresh without changing the agent or model setup." },
  { name: "help", usage: "/help", description: "Show the built-in commands available here.", run: "now" },
  { name: "status", usage: "/status", description: "Show the current session, model, and access summary.", run: "now" },
  { name: "ai", usage: "/ai status|start|stop|restart|repair", description: "Check or fix the local AI service.", run: "exact", hint: "status | start | stop | restart | repair" },
  { name: "model", usage: "/model list|use|install|remove|recommend", description: "Browse, choose, install, or remove models.", aliases: ["models"], run: "exact", hint: "list | use <model_id> | install <model_id> | remove <model_id>" },
  { name: "list-skills", usage: "/list-skills", description: "List the skills currently installed in your personal and workspace libraries.", run: "now" },
  { name: "recap", usage: "/recap", description: "Summarize what has happened, what is next, and anything to watch.", run: "now" },
  { name: "compact", usage: "/compact", description: "Force context compaction now and show what was condensed.", run: "now" },
  { name: "goal", usage: "/goal <text>|status|pause|resume|clear|limit <turns>", description: "Set or manage a standing goal that continues across turns.", run: "exact", hint: "status | pause | resume | clear | limit <turns> | <goal>" },
  { name: "btw", usage: "/btw <question>", description: "Ask a side question using the current context without changing the main session.", hint: "<question>" },
  { name: "playbook-finish-refinement", usage: "/playbook-finish-refinement", description: "Finish the active Auto Refine run and draft a refinement review.", hidden: true },
];

export function findBuiltin(name: string): BuiltinCommand | null {
  const n = name.toLowerCase();
  return BUILTIN_COMMANDS.find((c) => c.name === n || c.aliases?.includes(n)) ?? null;
}

// Commands an untouched new chat offers.
export const NEW_CHAT_COMMANDS = ["help", "status", "ai", "model", "list-skills", "goal"];
