// The built-in command table shared by every chat: the commands, how a prompt names one, and the
// token numbers the replies show.

export interface BuiltinCommand {
  name: string;
  usage: string;
  description: string;
  aliases?: string[];
  // "now": runs when picked; "exact": runs on an exact match; "pick": fills the composer.
  runs: "now" | "exact" | "pick";
  staysOpenOnSpace?: boolean;
  hint?: string;
  // Offered only while the session has an active refinement run.
  needsRefinementRun?: boolean;
}

export const BUILTIN_COMMANDS: readonly BuiltinCommand[] = [
  { name: "new", usage: "/new", description: "Start fresh without changing the agent or model setup.", runs: "pick" },
  { name: "help", usage: "/help", description: "Show the built-in commands available here.", runs: "now" },
  {
    name: "status",
    usage: "/status",
    description: "Show the current session, model, and access summary.",
    runs: "now",
  },
  {
    name: "ai",
    usage: "/ai status|start|stop|restart|repair",
    description: "Check or fix the local AI service.",
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "status | start | stop | restart | repair",
  },
  {
    name: "model",
    usage: "/model list|use|install|remove|recommend",
    description: "Browse, choose, install, or remove models.",
    aliases: ["models"],
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "list | use <model_id> | install <model_id> | remove <model_id>",
  },
  {
    name: "list-skills",
    usage: "/list-skills",
    description: "List the skills currently installed in your personal and workspace libraries.",
    runs: "now",
  },
  {
    name: "recap",
    usage: "/recap",
    description: "Summarize what has happened, what is next, and anything to watch.",
    runs: "now",
  },
  {
    name: "compact",
    usage: "/compact",
    description: "Force context compaction now and show what was condensed.",
    runs: "now",
  },
  {
    name: "goal",
    usage: "/goal <text>|status|pause|resume|clear|limit <turns>",
    description: "Set or manage a standing goal that continues across turns.",
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "status | pause | resume | clear | limit <turns> | <goal>",
  },
  {
    name: "btw",
    usage: "/btw <question>",
    description: "Ask a side question using the current context without changing the main session.",
    runs: "pick",
    hint: "<question>",
  },
  {
    name: "playbook-finish-refinement",
    usage: "/playbook-finish-refinement",
    description: "Finish the active Auto Refine run and draft a refinement review.",
    runs: "now",
    needsRefinementRun: true,
  },
];

export interface ParsedQuickAction {
  name: string;
  command: BuiltinCommand;
  args: string;
}

// A trimmed prompt "/" + name (a letter, then letters, digits, "_" or "-") + optional arguments.
// Names outside the table answer null: they may be saved shortcuts.
export function parseQuickAction(prompt: string): ParsedQuickAction | null {
  const m = /^\/([a-zA-Z][a-zA-Z0-9_-]*)(?:\s+([\s\S]*))?$/.exec((prompt ?? "").trim());
  if (!m) return null;
  const name = m[1].toLowerCase();
  const command = BUILTIN_COMMANDS.find((c) => c.name === name || c.aliases?.includes(name));
  return command ? { name: command.name, command, args: (m[2] ?? "").trim() } : null;
}

export function visibleCommands(opts: { refinementActive?: boolean } = {}): BuiltinCommand[] {
  return BUILTIN_COMMANDS.filter((c) => !c.needsRefinementRun || opts.refinementActive);
}

// The first word of the arguments (lower-cased) is the action, the rest is trimmed text.
export function splitAction(args: string): { action: string; rest: string } {
  const m = /^(\S+)(?:\s+([\s\S]*))?$/.exec(args.trim());
  return m ? { action: m[1].toLowerCase(), rest: (m[2] ?? "").trim() } : { action: "", rest: "" };
}

// ---- numbers ----

// Millions with one decimal from one million (none from ten million), thousands with one decimal,
// a trailing ".0" dropped; smaller numbers as locale whole numbers.
export function formatTokens(n: number): string {
  const v = Math.max(0, Math.round(Number(n) || 0));
  const strip = (s: string) => s.replace(/\.0$/, "");
  if (v >= 10_000_000) return `${Math.round(v / 1_000_000)}M`;
  if (v >= 1_000_000) return `${strip((v / 1_000_000).toFixed(1))}M`;
  if (v >= 1_000) return `${strip((v / 1_000).toFixed(1))}k`;
  return v.toLocaleString();
}
