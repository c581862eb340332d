// Task Force presets: the built-in helpers, the user's own (kept in local storage) and the
// one-off ones a spawn call describes.
import { parseJson } from "../contract";
import { safeGet, safeSet, type Env } from "../platform";
import { newId } from "../turns";

export interface ToolPolicy {
  shell: boolean;
  editFiles: boolean;
  web: boolean;
  webSearch: boolean;
}

export type PresetCategory = "saved" | "fresh" | "ephemeral";
export type PresetCreator = "built_in" | "user" | "commander" | "ephemeral";

export interface TaskForcePreset {
  id: string;
  name: string;
  role: string;
  category: PresetCategory;
  summary: string;
  whenToUse: string;
  promptStarter: string;
  tools: string[];
  boundaries: string[];
  outputContract: string[];
  contextBudget: string;
  handoffStyle: string;
  toolPolicy: ToolPolicy;
  createdBy: PresetCreator;
}

export const CUSTOM_PRESETS_KEY = "mission-control.custom-task-force.v1";
export const DEFAULT_WHEN_TO_USE = "Use when the task fits what this helper does best.";
export const DEFAULT_BOUNDARIES = ["Stay on task", "Ask before anything risky"];
export const DEFAULT_OUTPUT = ["What it found", "Proof", "What could go wrong", "Suggested next step"];
export const DEFAULT_HANDOFF = "Focused handoff with findings, evidence, risks, and next action";

const NO_TOOLS: ToolPolicy = { shell: false, editFiles: false, web: false, webSearch: false };

// The descriptive tool words of a policy.
export function toolWords(p: ToolPolicy): string[] {
  const out = ["read your files"];
  if (p.editFiles) out.push("edit your files");
  if (p.shell) out.push("run commands");
  if (p.web) out.push("open web pages");
  if (p.webSearch) out.push("search the web");
  out.push("make a to-do list");
  return out;
}

function builtIn(
  id: string,
  name: string,
  role: string,
  summary: string,
  whenToUse: string,
  promptStarter: string,
  policy: Partial<ToolPolicy>,
  boundaries: string[],
  outputContract: string[],
  contextBudget: string,
): TaskForcePreset {
  const toolPolicy = { ...NO_TOOLS, ...policy };
  return {
    id,
    name,
    role,
    category: "saved",
    summary,
    whenToUse,
    promptStarter,
    tools: toolWords(toolPolicy),
    boundaries,
    outputContract,
    contextBudget,
    handoffStyle: DEFAULT_HANDOFF,
    toolPolicy,
    createdBy: "built_in",
  };
}

export const BUILTIN_PRESETS: readonly TaskForcePreset[] = [
  builtIn(
    "codebase-cartographer",
    "Codebase Cartographer",
    "Maps an unfamiliar codebase and points at what matters.",
    "Reads the project and explains how it fits together.",
    "Use when you need a quick map of code you have not seen before.",
    "Map this part of the project. List key files, what they do, and any tricky spots.",
    {},
    ["Read only", "No edits", "No internet"],
    ["Key files", "What to look at first", "Tricky spots"],
    "Small",
  ),
  builtIn(
    "patch-builder",
    "Patch Builder",
    "Makes a small, focused change and checks it.",
    "Writes a narrow patch and runs the checks that prove it.",
    "Use when a small, well-defined change is needed.",
    "Make the smallest change that does the task. Run the relevant checks and report what changed.",
    { shell: true, editFiles: true },
    ["Stay in scope", "No risky commands", "No unrelated cleanup"],
    ["Files changed", "What changed", "Tests run"],
    "Medium",
  ),
  builtIn(
    "skeptic",
    "Skeptic",
    "Gives an independent critique of a plan or a change.",
    "Looks for what could go wrong before you rely on it.",
    "Use when you want a second opinion before you commit to something.",
    "Review this critically. List the top concerns, what looks fine, and which checks would settle the doubts.",
    {},
    ["No edits", "No approvals", "No big rewrites"],
    ["Top concerns", "What looks fine", "Checks to run"],
    "Small",
  ),
  builtIn(
    "evidence-verifier",
    "Evidence Verifier",
    "Checks claims against sources.",
    "Verifies facts and links the sources that support them.",
    "Use when a claim needs checking against the web or the docs.",
    "Check these claims against reliable sources. Say what checks out, cite the sources, and say how sure you are.",
    { web: true, webSearch: true },
    ["No edits to your files", "No private data", "No unsupported claims"],
    ["What checks out", "Sources", "How sure"],
    "Medium",
  ),
  builtIn(
    "test-runner",
    "Test Runner",
    "Runs the tests and explains failures.",
    "Runs the project's checks and traces any failure to its cause.",
    "Use when you need to know whether the tests pass and why not.",
    "Run the relevant tests. Report what was run, the result, and where any failure came from.",
    { shell: true },
    ["No edits", "No installs without your okay", "No risky commands"],
    ["What was run", "Result", "Where the failure came from"],
    "Medium",
  ),
  builtIn(
    "context-compressor",
    "Context Compressor",
    "Distils a long thread into what matters.",
    "Turns long context into facts, decisions and open questions.",
    "Use when a conversation or document is too long to keep in mind.",
    "Compress this into the facts, the decisions made, and the open questions. Mark guesses as guesses.",
    {},
    ["Mark guesses as guesses", "No actions", "No leaking private data"],
    ["Facts", "Decisions", "Open questions"],
    "Small",
  ),
];

const texts = (v: unknown): string[] | null =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim()) : null;
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

function readPolicy(v: unknown): ToolPolicy {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    shell: o.shell === true,
    editFiles: o.editFiles === true,
    web: o.web === true,
    webSearch: o.webSearch === true,
  };
}

// A stored entry, or null when it lacks id, name, role, starter, boundaries or output contract.
export function readStoredPreset(v: unknown): TaskForcePreset | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const boundaries = texts(o.boundaries);
  const outputContract = texts(o.outputContract);
  if (
    !nonEmpty(o.id) ||
    !nonEmpty(o.name) ||
    !nonEmpty(o.role) ||
    !nonEmpty(o.promptStarter) ||
    !boundaries ||
    !outputContract
  )
    return null;
  const toolPolicy = readPolicy(o.toolPolicy);
  const createdBy = o.createdBy === "commander" ? "commander" : "user";
  return {
    id: o.id,
    name: o.name.trim(),
    role: o.role.trim(),
    category: o.category === "fresh" ? "fresh" : "saved",
    summary: nonEmpty(o.summary) ? o.summary : o.role,
    whenToUse: nonEmpty(o.whenToUse) ? o.whenToUse : DEFAULT_WHEN_TO_USE,
    promptStarter: o.promptStarter,
    tools: texts(o.tools) ?? toolWords(toolPolicy),
    boundaries,
    outputContract,
    contextBudget: nonEmpty(o.contextBudget) ? o.contextBudget : "Custom",
    handoffStyle: nonEmpty(o.handoffStyle) ? o.handoffStyle : DEFAULT_HANDOFF,
    toolPolicy,
    createdBy,
  };
}

export function loadCustomPresets(env: Env): TaskForcePreset[] {
  const raw = safeGet(env, CUSTOM_PRESETS_KEY);
  if (!raw) return [];
  try {
    const list = parseJson(raw);
    return Array.isArray(list) ? list.map(readStoredPreset).filter((p): p is TaskForcePreset => p !== null) : [];
  } catch {
    return [];
  }
}

// Built-ins first, then the custom ones newest first (they are stored newest first).
export function listPresets(env: Env): TaskForcePreset[] {
  return [...BUILTIN_PRESETS, ...loadCustomPresets(env)];
}

export function saveCustomPreset(env: Env, preset: TaskForcePreset): boolean {
  const rest = loadCustomPresets(env).filter((p) => p.id !== preset.id);
  return safeSet(env, CUSTOM_PRESETS_KEY, JSON.stringify([preset, ...rest]));
}

export function deleteCustomPreset(env: Env, id: string): boolean {
  const all = loadCustomPresets(env);
  const rest = all.filter((p) => p.id !== id);
  return rest.length !== all.length && safeSet(env, CUSTOM_PRESETS_KEY, JSON.stringify(rest));
}

// `preset_id` matched case-insensitively against ids and names.
export function findPreset(presets: TaskForcePreset[], ref: string): TaskForcePreset | null {
  const k = ref.trim().toLowerCase();
  if (!k) return null;
  return presets.find((p) => p.id.toLowerCase() === k) ?? presets.find((p) => p.name.toLowerCase() === k) ?? null;
}

export interface PresetInput {
  name: string;
  role: string;
  prompt: string;
  whenToUse?: string;
  boundaries?: string[];
  outputContract?: string[];
  policy?: Partial<ToolPolicy>;
}

// A preset built from input: "custom-" or "ephemeral-" with 8 random characters.
export function presetFromInput(
  kind: "custom" | "ephemeral",
  input: PresetInput,
  createdBy: PresetCreator,
): TaskForcePreset {
  const toolPolicy = { ...NO_TOOLS, ...input.policy };
  const boundaries = input.boundaries?.filter((b) => b.trim()).map((b) => b.trim());
  const output = input.outputContract?.filter((b) => b.trim()).map((b) => b.trim());
  return {
    id: `${kind}-${newId(8)}`,
    name: input.name.trim(),
    role: input.role.trim(),
    category: kind === "ephemeral" ? "ephemeral" : "saved",
    summary: input.role.trim(),
    whenToUse: input.whenToUse?.trim() || DEFAULT_WHEN_TO_USE,
    promptStarter: input.prompt.trim(),
    tools: toolWords(toolPolicy),
    boundaries: boundaries?.length ? boundaries : [...DEFAULT_BOUNDARIES],
    outputContract: output?.length ? output : [...DEFAULT_OUTPUT],
    contextBudget: kind === "ephemeral" ? "Run only" : "Custom",
    handoffStyle: DEFAULT_HANDOFF,
    toolPolicy,
    createdBy: kind === "ephemeral" ? "ephemeral" : createdBy,
  };
}

export function resolveSubagentToolPolicy(preset: TaskForcePreset): ToolPolicy {
  return { ...NO_TOOLS, ...preset.toolPolicy };
}

// The tool list of `list_task_force_agents`.
export function toolSummary(p: ToolPolicy): string {
  const out: string[] = [];
  if (p.shell || p.editFiles) out.push("read/search files");
  if (p.editFiles) out.push("edit files");
  if (p.shell) out.push("run commands");
  if (p.web) out.push("web fetch");
  if (p.webSearch) out.push("web search");
  return out.length ? out.join(", ") : "focused chat only";
}
