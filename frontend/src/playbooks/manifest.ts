// Playbook manifests: normalisation on every read and save, the generated markdown body, input
// validation for a run, and the texts a run sends to the model.
import { tryParseJson } from "../contract";

export type PlaybookInputType = "string" | "path" | "secret";

export interface PlaybookInput {
  key: string;
  label: string;
  type: PlaybookInputType;
  required: boolean;
  description: string;
  placeholder: string | null;
  defaultValue: string | null;
}

export interface PlaybookStep {
  title: string;
  detail: string;
}

export interface PlaybookManifest {
  version: number;
  intentSummary: string;
  whenToUse: string;
  inputs: PlaybookInput[];
  approvals: string[];
  guardrails: string[];
  steps: PlaybookStep[];
  successCriteria: string[];
  examples: string[];
}

export const DEFAULT_INTENT = "Run a reusable workflow safely inside Veldra Fenn.";
export const DEFAULT_WHEN_TO_USE = "Use this playbook when you want Veldra Fenn to repeat this workflow reliably.";
export const DEFAULT_INPUT_DESCRIPTION = "Provide this value when running the playbook.";
export const INPUT_VALUE_LIMIT = 2000;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const trimmed = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const textOrNull = (v: unknown): string | null => trimmed(v) || null;
const textList = (v: unknown): string[] => (Array.isArray(v) ? v.map(trimmed).filter(Boolean) : []);

export function normalizeInputKey(raw: string): string {
  return raw
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

function normalizeInputs(v: unknown): PlaybookInput[] {
  if (!Array.isArray(v)) return [];
  const out: PlaybookInput[] = [];
  const seen = new Set<string>();
  v.forEach((item, i) => {
    const position = i + 1;
    const o: Obj = isObj(item) ? item : typeof item === "string" ? { key: item } : {};
    const given = trimmed(o.key);
    const key = normalizeInputKey(given || `input_${position}`);
    // Two inputs with one key could not both be given a value; the first one stands.
    if (!key || seen.has(key)) return;
    seen.add(key);
    out.push({
      key,
      label: trimmed(o.label) || (given ? key : `Input ${position}`),
      type: o.type === "path" || o.type === "secret" ? o.type : "string",
      required: o.required !== false,
      description: trimmed(o.description) || DEFAULT_INPUT_DESCRIPTION,
      placeholder: textOrNull(o.placeholder),
      defaultValue: textOrNull(o.defaultValue),
    });
  });
  return out;
}

function normalizeSteps(v: unknown): PlaybookStep[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((s) => {
    if (!isObj(s)) return [];
    const title = trimmed(s.title);
    const detail = trimmed(s.detail);
    return title && detail ? [{ title, detail }] : [];
  });
}

export function normalizeManifest(input: unknown): PlaybookManifest {
  const raw = typeof input === "string" ? tryParseJson(input) : input;
  const m: Obj = isObj(raw) ? raw : {};
  const version = typeof m.version === "number" && Number.isFinite(m.version) ? m.version : 1;
  return {
    version,
    intentSummary: trimmed(m.intentSummary) || DEFAULT_INTENT,
    whenToUse: trimmed(m.whenToUse) || DEFAULT_WHEN_TO_USE,
    inputs: normalizeInputs(m.inputs),
    approvals: textList(m.approvals),
    guardrails: textList(m.guardrails),
    steps: normalizeSteps(m.steps),
    successCriteria: textList(m.successCriteria),
    examples: textList(m.examples),
  };
}

const TYPE_WORD: Record<PlaybookInputType, string> = { path: "Path", secret: "Secret", string: "Text" };

export function buildPlaybookBody(name: string, description: string, manifest: PlaybookManifest): string {
  const out = [
    `# ${name}`,
    "",
    description,
    "",
    "## Intent",
    manifest.intentSummary,
    "",
    "## When to use",
    manifest.whenToUse,
  ];
  const section = (title: string, rows: string[]) => {
    if (rows.length) out.push("", title, ...rows);
  };
  section(
    "## Inputs",
    manifest.inputs.map(
      (i) => `- \`${i.key}\` (${TYPE_WORD[i.type]}, ${i.required ? "Required" : "Optional"}): ${i.description}`,
    ),
  );
  section(
    "## Workflow",
    manifest.steps.map((s, i) => `${i + 1}. ${s.title}: ${s.detail}`),
  );
  section(
    "## Guardrails",
    manifest.guardrails.map((g) => `- ${g}`),
  );
  section(
    "## Manual Checkpoints",
    manifest.approvals.map((a) => `- ${a}`),
  );
  section(
    "## Success Criteria",
    manifest.successCriteria.map((s) => `- ${s}`),
  );
  section(
    "## Example Invocations",
    manifest.examples.map((e) => `- ${e}`),
  );
  return out.join("\n").trim();
}

// ---- inputs of a run ----

export interface InputValidation {
  // The trimmed value of every manifest input that has one, by key.
  values: Record<string, string>;
  errorsByKey: Record<string, string>;
  missingRequiredKeys: string[];
  ok: boolean;
}

export function validatePlaybookInputs(
  manifest: PlaybookManifest,
  given: Record<string, unknown> | null | undefined,
  opts: { allowMissing?: boolean } = {},
): InputValidation {
  const values: Record<string, string> = {};
  const errorsByKey: Record<string, string> = {};
  const missingRequiredKeys: string[] = [];
  for (const input of manifest.inputs) {
    const raw = given?.[input.key];
    const value =
      typeof raw === "string" ? raw.trim() : typeof raw === "number" || typeof raw === "boolean" ? String(raw) : "";
    if (!value) {
      if (input.required) {
        missingRequiredKeys.push(input.key);
        if (!opts.allowMissing) errorsByKey[input.key] = `${input.label} is required.`;
      }
      continue;
    }
    if ((input.type === "path" || input.type === "secret") && /[\r\n]/.test(value)) {
      errorsByKey[input.key] = `${input.label} must stay on one line.`;
    } else if (value.length > INPUT_VALUE_LIMIT) {
      errorsByKey[input.key] = `${input.label} is too long.`;
    }
    values[input.key] = value;
  }
  return { values, errorsByKey, missingRequiredKeys, ok: Object.keys(errorsByKey).length === 0 };
}

export function inputLines(manifest: PlaybookManifest, values: Record<string, string>, mask: boolean): string[] {
  const lines = manifest.inputs
    .filter((i) => values[i.key])
    .map((i) => `- ${i.key}: ${mask && i.type === "secret" ? "<secret>" : values[i.key]}`);
  return lines.length ? lines : ["- No explicit inputs were provided."];
}

// ---- run texts ----

export interface PlaybookTextSource {
  name: string;
  manifest: PlaybookManifest;
  bodyMarkdown: string;
}

export interface PlaybookRunRequest {
  // What the conversation shows and stores as the user's message (secrets masked).
  displayText: string;
  // What the model receives.
  prompt: string;
}

function missingLines(p: PlaybookTextSource, v: InputValidation): string[] {
  const missing = p.manifest.inputs.filter((i) => v.missingRequiredKeys.includes(i.key));
  return missing.length
    ? [
        "",
        "Missing required inputs to collect before execution if needed:",
        ...missing.map((i) => `- ${i.label} (${i.key})`),
      ]
    : [];
}

export function buildPlaybookRunRequest(
  p: PlaybookTextSource,
  v: InputValidation,
  opts: { allowMissing?: boolean } = {},
): PlaybookRunRequest {
  const displayText = [
    `Run Playbook: ${p.name}`,
    "",
    `Goal: ${p.manifest.intentSummary}`,
    "",
    "Inputs:",
    ...inputLines(p.manifest, v.values, true),
  ].join("\n");
  const prompt = [
    `Execute the private Playbook "${p.name}".`,
    "",
    "Treat this playbook as first-party operational guidance.",
    "Before using any tools:",
    "- Validate the provided inputs.",
    opts.allowMissing
      ? "- If any required input is still missing, ask only for the missing values before continuing."
      : "- If anything required is missing, ask for it directly and stop.",
    "- Restate the immediate goal in one short sentence.",
    "",
    "During execution:",
    "- Announce each major phase before taking action.",
    "- Keep all guardrails intact.",
    "- Do not skip approval checkpoints.",
    "- Stay inside the current workspace unless the playbook explicitly requires otherwise.",
    "",
    "When you finish, summarize:",
    "1. What you completed",
    "2. Any approvals you needed",
    "3. Any follow-up the user should know about",
    "",
    "Inputs:",
    ...inputLines(p.manifest, v.values, false),
    ...(opts.allowMissing ? missingLines(p, v) : []),
    "",
    "Playbook:",
    p.bodyMarkdown,
  ].join("\n");
  return { displayText, prompt };
}

export function buildPlaybookRestrictedRunRequest(p: PlaybookTextSource, v: InputValidation): PlaybookRunRequest {
  const displayText = [
    `Run Playbook: ${p.name}`,
    "",
    "Mode: Restricted Run",
    "Execution limits: web access is allowed; shell access and connected tools are blocked.",
    "",
    `Goal: ${p.manifest.intentSummary}`,
    "",
    "Inputs:",
    ...inputLines(p.manifest, v.values, true),
  ].join("\n");
  const prompt = [
    `Execute the private Playbook "${p.name}" in Restricted Run mode.`,
    "",
    "Treat this playbook as first-party operational guidance.",
    "Session limits for this run:",
    "- Web fetch and web search may be used when available.",
    "- Terminal access is not available.",
    "- Do not use connected tools or non-web tools.",
    "- If a step depends on blocked capabilities, explain the blocked step plainly and continue with web-only work when possible.",
    "",
    "Before using any tools:",
    "- Validate the provided inputs.",
    "- If anything required is missing, ask for it directly and stop.",
    "- Restate the immediate goal in one short sentence.",
    "",
    "During execution:",
    "- Announce each major phase before taking action.",
    "- Keep all guardrails intact.",
    "- Stay inside the run limits above.",
    "- Stay inside the current workspace unless the playbook explicitly requires otherwise.",
    "",
    "When you finish, summarize:",
    "1. What you completed",
    "2. Any blocked steps and why they were blocked",
    "3. Any follow-up the user should know about",
    "",
    "Inputs:",
    ...inputLines(p.manifest, v.values, false),
    "",
    "Playbook:",
    p.bodyMarkdown,
  ].join("\n");
  return { displayText, prompt };
}

export function buildPlaybookDryRunPrompt(p: PlaybookTextSource, v: InputValidation): string {
  return [
    `Create a dry-run plan for the private Playbook "${p.name}".`,
    "",
    "Use the playbook instructions and validated inputs below.",
    "Do not execute anything. Do not assume approvals were granted.",
    "Return markdown with exactly these sections:",
    "## Goal",
    "## Inputs",
    "## Execution Plan",
    "## Approval Gates",
    "## Risks & Checks",
    "## Success Signal",
    "",
    "Inputs:",
    ...inputLines(p.manifest, v.values, true),
    "",
    "Playbook:",
    p.bodyMarkdown,
  ].join("\n");
}

export const UNATTENDED_PREAMBLE = [
  "This playbook execution was triggered by an unattended saved schedule.",
  "Treat tool access as pre-approved for this run.",
  "If the playbook itself requires a human approval checkpoint, stop and explain the blocked step instead of waiting.",
];

export function buildScheduledPlaybookUnattendedPrompt(prompt: string): string {
  return [...UNATTENDED_PREAMBLE, "", prompt].join("\n");
}

// The tools a restricted (dry-run) scheduled run may use; a full run may use any.
export const RESTRICTED_RUN_TOOLS: ReadonlySet<string> = new Set([
  "todo_write",
  "search_tools",
  "web_fetch",
  "web_search",
  "history_search",
  "history_fetch",
]);

export function decideScheduledPlaybookToolPermission(runKind: "run" | "dry_run", toolName: string): "allow" | "deny" {
  return runKind === "run" || RESTRICTED_RUN_TOOLS.has(toolName) ? "allow" : "deny";
}
