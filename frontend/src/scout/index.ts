// Context scout: a workspace scan and an optional read-only preflight turn a rough coding request
// into a brief with starting points, excerpts and code maps. The stored message stays as typed.

import { tryParseJson, type AnswerOf } from "../contract";
import { answerWithHardBlocks, type Decision, type DirectoryAccessEntry, type ToolCallLike } from "../permissions";
import type { Transport } from "../platform";
import { cutChars } from "../text";

export type ScoutIntent = "fix" | "plan" | "review";
export type ScoutDepth = "lean" | "balanced" | "deep";
export type IncludeAs = "full" | "codeMap" | "pathOnly";

export const DEPTH_LIMITS: Record<ScoutDepth, { maxFiles: number; cut: number }> = {
  lean: { maxFiles: 4, cut: 2400 },
  balanced: { maxFiles: 8, cut: 3600 },
  deep: { maxFiles: 12, cut: 5000 },
};

// A file the back-end's scan or collection found, with how the turn includes it (a scan's own hits
// carry no choice).
type FoundFile = AnswerOf<"context_scout_scan">["hits"][number];
export type ScoutHit = Omit<FoundFile, "excerpt" | "codeMap" | "codeMapText"> & {
  excerpt?: string | null;
  codeMap?: FoundFile["codeMap"] | null;
  codeMapText?: string | null;
  includeAs?: IncludeAs;
};

export type ScanResult = AnswerOf<"context_scout_scan">;

export interface ScoutSuggestion {
  relativePath: string;
  reason: string;
  confidence: number;
  includeAs: IncludeAs;
}
export interface PreflightResult {
  refinedPrompt: string;
  findings: string[];
  suggestedApproach: string[];
  risks: string[];
  openQuestions: string[];
  suggestions: ScoutSuggestion[];
  reasoning: string;
  architectureNotes: string;
  queries: string[];
  raw: string;
  toolCalls: number;
}

export const UNREADABLE = "Assistant preflight returned an unreadable result, so the native scan was used.";
export const NOT_USABLE =
  "Assistant preflight did not return a usable task brief or file hints, so the native scan was used.";
export const PREFLIGHT_FAILED = "Assistant preflight failed, so the native scan was used.";
export const PREFLIGHT_STALLED = "Assistant preflight stalled with no activity, so the native scan was used.";
export const NO_PREFLIGHT_MODEL = "No provider or model was available for assistant preflight.";

// The JSON of a preflight answer: a fenced block (optionally marked json), else the outermost braces.
export function extractJson(text: string): unknown {
  const fence = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(text);
  const candidates: string[] = [];
  if (fence) candidates.push(fence[1]);
  const a = text.indexOf("{");
  const b = text.lastIndexOf("}");
  if (a >= 0 && b > a) candidates.push(text.slice(a, b + 1));
  for (const c of candidates) {
    const v = tryParseJson(c);
    if (v !== undefined) return v;
  }
  return undefined;
}

const strings = (v: unknown, max: number) =>
  (Array.isArray(v) ? v : [])
    .filter((x): x is string => typeof x === "string" && x.trim().length > 0)
    .map((x) => x.trim())
    .slice(0, max);
const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function normalizeIncludeAs(v: unknown): IncludeAs {
  const s = typeof v === "string" ? v.trim().toLowerCase() : "";
  if (s === "codemap" || s === "code-map" || s === "codecrumbs") return "codeMap";
  if (s === "pathonly" || s === "path-only") return "pathOnly";
  return "full";
}

export function parsePreflight(
  raw: string,
  toolCalls = 0,
): { ok: true; result: PreflightResult } | { ok: false; reason: string } {
  const json = extractJson(raw);
  if (!json || typeof json !== "object" || Array.isArray(json)) return { ok: false, reason: UNREADABLE };
  const j = json as Record<string, unknown>;
  const suggestions: ScoutSuggestion[] = (Array.isArray(j.suggestions) ? j.suggestions : []).flatMap((s) => {
    if (!s || typeof s !== "object") return [];
    const r = s as Record<string, unknown>;
    const relativePath = text(r.relativePath) || text(r.path);
    if (!relativePath) return [];
    const c = Number(r.confidence);
    return [
      {
        relativePath,
        reason: text(r.reason) || "relevant to the task",
        confidence: Number.isFinite(c) ? Math.min(5, Math.max(1, Math.round(c))) : 3,
        includeAs: normalizeIncludeAs(r.includeAs),
      },
    ];
  });
  const result: PreflightResult = {
    refinedPrompt: text(j.refinedPrompt),
    findings: strings(j.findings, 8),
    suggestedApproach: strings(j.suggestedApproach, 8),
    risks: strings(j.risks, 8),
    openQuestions: strings(j.openQuestions, 5),
    suggestions,
    reasoning: text(j.reasoning),
    architectureNotes: text(j.architectureNotes),
    queries: strings(j.queries, 20),
    raw,
    toolCalls,
  };
  const usable =
    result.refinedPrompt ||
    suggestions.length ||
    result.findings.length ||
    result.suggestedApproach.length ||
    result.risks.length ||
    result.openQuestions.length;
  return usable ? { ok: true, result } : { ok: false, reason: NOT_USABLE };
}

export function cutText(t: string, limit: number): string {
  return cutChars(t, limit, "\n[truncated]");
}

export function shouldScout(a: {
  enabled: boolean;
  workspacePath?: string | null;
  prompt: string;
  queued?: boolean;
}): boolean {
  return a.enabled && !!a.workspacePath && !a.queued && !a.prompt.trimStart().startsWith("/");
}

// The answer the preflight's read-only loop gives to permission requests: the hard blocks first,
// then reading tools only.
export function preflightPermission(
  toolCall: ToolCallLike,
  ctx: { workspacePath: string; directoryAccess?: DirectoryAccessEntry[]; blockedPatterns?: string[] },
): { decision: Decision; denyMessage?: string } {
  const READ = new Set(["glob", "grep", "read_file", "search_tools"]);
  const r = answerWithHardBlocks(toolCall, { ...ctx, allowShellAccess: false, allowWebAccess: false }, () =>
    READ.has(toolCall.name) ? "allow" : "deny",
  );
  return { decision: r.decision, ...(r.denyMessage ? { denyMessage: r.denyMessage } : {}) };
}

const INTENT_PRIORITY: Record<ScoutIntent, string> = {
  fix: "Prioritize files that can explain the bug, reproduce the behavior, receive the fix, or validate it with focused tests.",
  plan: "Prioritize entry points, contracts, existing patterns, and files that define where a clean implementation should land.",
  review:
    "Prioritize changed or risky paths, tests, shared contracts, error handling, and assumptions that could cause regressions.",
};
const DEPTH_INVESTIGATION: Record<ScoutDepth, string> = {
  lean: "Keep the investigation narrow. Return only the strongest files and a short brief.",
  balanced: "Follow the main references needed to ground the brief without over-collecting files.",
  deep: "Trace nearby call sites, contracts, and tests when they materially sharpen the brief or file list.",
};
const INTENT_INSTRUCTION: Record<ScoutIntent, string> = {
  fix: "Find the likely fault, confirm it against the included context, then make the smallest coherent fix.",
  plan: "Use the included context to propose a concrete implementation plan before changing code.",
  review: "Use the included context to look for regressions, missing coverage, and risky assumptions.",
};
const DEPTH_INSTRUCTION: Record<ScoutDepth, string> = {
  lean: "Stay focused on the most relevant starting points.",
  balanced: "Use the suggested starting points as a working map, then inspect only what the task requires.",
  deep: "Inspect the suggested starting points carefully and follow nearby references when needed.",
};

export const PREFLIGHT_INSTRUCTIONS = [
  "You are running an internal read-only preflight investigation.",
  "Only use read-only workspace search and file-reading tools.",
  "Do not run terminal commands, edit files, write files, browse the web, or spawn agents.",
  "Return the requested JSON result and keep it concise.",
];

export function buildPreflightPrompt(a: {
  workspacePath: string;
  intent: ScoutIntent;
  depth: ScoutDepth;
  languages: string[];
  task: string;
  scan: ScanResult;
}): string {
  const candidates = a.scan.hits.map(
    (h, i) =>
      `${i + 1}. ${h.relativePath} (${h.language || "unknown"}) - ${h.reason}` +
      (h.codeMapText ? `\n${cutText(h.codeMapText, 1200)}` : ""),
  );
  return [
    "You are a read-only preflight assistant. Turn the user's rough coding request into a grounded task brief and identify the files that matter.",
    "",
    "Rules:",
    "- Use only read-only tools (glob, grep, read_file).",
    "- The native scan below is a map, not the truth; verify before you rely on it.",
    "- Prefer fewer, high-confidence files.",
    "- The refined prompt is a normal task brief for the coding assistant and never mentions this preflight.",
    "- Ground every statement in evidence you inspected.",
    "- Return only JSON.",
    "",
    `Workspace: ${a.workspacePath}`,
    `Intent: ${a.intent}`,
    INTENT_PRIORITY[a.intent],
    `Depth: ${a.depth}`,
    DEPTH_INVESTIGATION[a.depth],
    `Enabled languages: ${a.languages.length ? a.languages.join(", ") : "none"}`,
    "",
    "User task:",
    a.task,
    "",
    "Native scan candidates:",
    ...(candidates.length ? candidates : ["(none)"]),
    "",
    "Project map:",
    ...a.scan.projectMap.slice(0, 120),
    "",
    "Return JSON of this shape:",
    JSON.stringify(
      {
        refinedPrompt: "",
        findings: [""],
        suggestedApproach: [""],
        risks: [""],
        openQuestions: [""],
        suggestions: [{ relativePath: "", reason: "", confidence: 3, includeAs: "full | codeMap | pathOnly" }],
        reasoning: "",
        architectureNotes: "",
        queries: [""],
      },
      null,
      2,
    ),
  ].join("\n");
}

function relativeTo(path: string, workspace: string): string {
  const ws = workspace.replace(/\/+$/, "");
  const p = path.replace(/\\/g, "/");
  return p.startsWith(ws + "/") ? p.slice(ws.length + 1) : p.replace(/^\.\//, "");
}

export interface ScoutDeps {
  transport: Pick<Transport, "invoke">;
}

// Turns the preflight's suggestions into hits; an empty list means the scan is used.
export async function mergeSuggestions(
  deps: ScoutDeps,
  a: {
    workspacePath: string;
    depth: ScoutDepth;
    languages: string[];
    scan: ScanResult;
    suggestions: ScoutSuggestion[];
  },
): Promise<ScoutHit[]> {
  const max = DEPTH_LIMITS[a.depth].maxFiles;
  const seen = new Set<string>();
  const picked: ScoutSuggestion[] = [];
  for (const s of a.suggestions) {
    const rel = relativeTo(s.relativePath, a.workspacePath);
    if (seen.has(rel)) continue;
    seen.add(rel);
    picked.push({ ...s, relativePath: rel });
    if (picked.length >= max) break;
  }
  if (!picked.length) return [];
  const hits = await deps.transport.invoke("context_scout_collect_files", {
    input: { workspacePath: a.workspacePath, paths: picked.map((p) => p.relativePath), enabledLanguages: a.languages },
  });
  return picked.flatMap((s) => {
    const hit =
      hits.find((h) => h.relativePath === s.relativePath) ?? a.scan.hits.find((h) => h.relativePath === s.relativePath);
    if (!hit) return [];
    return [{ ...hit, score: Math.max(hit.score ?? 0, s.confidence * 10), reason: s.reason, includeAs: s.includeAs }];
  });
}

// The text the model sees in place of the user's request.
export function buildScoutModelInput(a: {
  task: string;
  intent: ScoutIntent;
  depth: ScoutDepth;
  scan: ScanResult;
  hits: ScoutHit[];
  preflight?: PreflightResult | null;
  languages: string[];
}): string {
  const { cut, maxFiles } = DEPTH_LIMITS[a.depth];
  const p = a.preflight;
  const out: string[] = [
    "Use the following task brief and workspace context.",
    "",
    "Use the included files, excerpts, maps, and notes as the primary starting set. Do not redo broad discovery. Read additional files only when a specific dependency, caller, test, type, or config is needed to complete or verify the task, and keep each extra read tied to that concrete reason.",
    "",
    "## Task brief",
  ];
  if (p?.refinedPrompt) out.push(p.refinedPrompt);
  else {
    out.push(
      "Address the user's request with the workspace context below.",
      `User request: ${a.task}`,
      `Mode: ${a.intent} - ${INTENT_INSTRUCTION[a.intent]}`,
      DEPTH_INSTRUCTION[a.depth],
      "Suggested starting points:",
    );
    const hits = a.hits.slice(0, maxFiles);
    if (hits.length) for (const h of hits) out.push(`- ${h.relativePath}: ${h.reason}`);
    else out.push("- No close file matches were found. Use the project map as weak orientation only.");
  }
  out.push("", "## Original request", a.task);
  if (p && (p.findings.length || p.suggestedApproach.length || p.risks.length || p.openQuestions.length)) {
    out.push("", "## Findings and approach");
    for (const [title, list] of [
      ["Findings", p.findings],
      ["Suggested approach", p.suggestedApproach],
      ["Risks to verify", p.risks],
      ["Open questions", p.openQuestions],
    ] as const) {
      if (list.length) out.push("", `### ${title}`, ...list.map((x) => `- ${x}`));
    }
  }
  out.push(
    "",
    "## Workspace context summary",
    `Workspace: ${a.scan.workspacePath}`,
    `Files checked: ${a.scan.filesChecked}`,
    `Suggested starting points: ${a.hits.length}`,
    `Languages enabled: ${a.languages.join(", ") || "none"}`,
    `Symbols mapped: ${a.scan.symbolsFound}`,
  );
  out.push("", "## Suggested starting points");
  a.hits.forEach((h, i) => {
    out.push(
      "",
      `### ${i + 1}. ${h.relativePath}`,
      `Reason: ${h.reason}`,
      `Lines: ${h.lineCount ?? "unknown"}`,
      `Language: ${h.language || "unknown"}`,
    );
    // Excerpts stay out of the model text; path-only hits also lose their maps.
    if (h.includeAs !== "pathOnly" && h.codeMapText) out.push("```text", cutText(h.codeMapText, cut), "```");
    else out.push("Code map: none.");
    out.push("Excerpt: not included.");
  });
  out.push("", "## Project map");
  const map = a.scan.projectMap.slice(0, 80);
  out.push(...(map.length ? map.map((m) => `- ${m}`) : ["- No project map entries were collected."]));
  return out.join("\n");
}

export function scoutSummary(a: {
  filesChecked: number;
  picked: number;
  symbols: number;
  brief: boolean;
  hints: number;
}): string {
  if (!a.picked)
    return a.brief
      ? `Checked ${a.filesChecked} files. Prepared task brief. No close file matches.`
      : `Checked ${a.filesChecked} files. No close matches.`;
  let s = `Checked ${a.filesChecked} files. Picked ${a.picked}.`;
  if (a.symbols) s += ` Mapped ${a.symbols} symbols.`;
  if (a.brief && a.hints) s += ` Prepared task brief with ${a.hints} file hints.`;
  else if (a.brief) s += " Prepared task brief.";
  else if (a.hints) s += ` Added ${a.hints} file hints.`;
  return s;
}

export interface ScoutSettings {
  intent: ScoutIntent;
  depth: ScoutDepth;
  languages: string[];
}
export interface PreflightRunner {
  (a: {
    prompt: string;
    instructions: string[];
    signal?: AbortSignal;
    onActivity: () => void;
  }): Promise<{ content: string; toolCalls: number }>;
}

export class PreflightStalled extends Error {}

// Runs the preflight with the inactivity watchdog; every activity restarts it.
export async function runWithWatchdog(
  run: PreflightRunner,
  a: { prompt: string; signal?: AbortSignal; idleMs?: number },
): Promise<{ content: string; toolCalls: number }> {
  const ctl = new AbortController();
  const idle = a.idleMs ?? 120_000;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stalled = false;
  const arm = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      stalled = true;
      ctl.abort(new PreflightStalled("Context Scout preflight stalled."));
    }, idle);
  };
  const onOuter = () => ctl.abort(a.signal?.reason);
  a.signal?.addEventListener("abort", onOuter, { once: true });
  arm();
  try {
    return await run({ prompt: a.prompt, instructions: PREFLIGHT_INSTRUCTIONS, signal: ctl.signal, onActivity: arm });
  } catch (err) {
    if (stalled) throw new PreflightStalled("Context Scout preflight stalled.");
    throw err;
  } finally {
    if (timer) clearTimeout(timer);
    a.signal?.removeEventListener("abort", onOuter);
  }
}

export interface ScoutMetadata {
  enabled: true;
  intent: ScoutIntent;
  depth: ScoutDepth;
  mode: "agentic" | "scan";
  filesChecked: number;
  filesSelected: number;
  symbolsFound: number;
  languages: string[];
  paths: string[];
  modelScout: {
    used: boolean;
    status: "used" | "failed" | "skipped";
    reason?: string;
    suggestions: number;
    toolCalls: number;
  };
}

// What a scout run found, kept so that the user can review it before the prompt goes out.
export interface ScoutArtifact {
  task: string;
  workspacePath: string;
  settings: ScoutSettings;
  scan: ScanResult;
  hits: ScoutHit[];
  preflight: PreflightResult | null;
  modelScout: ScoutMetadata["modelScout"];
  // The hits came from the preflight's file hints (not from the scan alone).
  hinted: boolean;
}

// The model input, metadata and summary line for a task and a set of hits of a scout run (the
// run's own, or the ones the user kept in review).
export function scoutPrepared(
  a: ScoutArtifact,
  task: string = a.task,
  hits: ScoutHit[] = a.hits,
): { modelInputContent: string; metadata: ScoutMetadata; summary: string } {
  const { intent, depth, languages } = a.settings;
  const modelInputContent = buildScoutModelInput({
    task,
    intent,
    depth,
    scan: a.scan,
    hits,
    preflight: a.preflight,
    languages,
  });
  const metadata: ScoutMetadata = {
    enabled: true,
    intent,
    depth,
    mode: a.preflight ? "agentic" : "scan",
    filesChecked: a.scan.filesChecked,
    filesSelected: hits.length,
    symbolsFound: a.scan.symbolsFound,
    languages,
    paths: hits.map((h) => h.relativePath),
    modelScout: a.modelScout,
  };
  const summary = scoutSummary({
    filesChecked: a.scan.filesChecked,
    picked: hits.length,
    symbols: a.scan.symbolsFound,
    brief: !!a.preflight?.refinedPrompt,
    hints: a.hinted ? hits.length : 0,
  });
  return { modelInputContent, metadata, summary };
}

// Scan, preflight (when a runner is given), merge and build the model input.
export async function prepareContextScoutSend(
  deps: ScoutDeps & { preflight?: PreflightRunner | null; idleMs?: number },
  a: {
    task: string;
    workspacePath: string;
    settings: ScoutSettings;
    signal?: AbortSignal;
  },
): Promise<{
  modelInputContent: string;
  metadata: ScoutMetadata;
  summary: string;
  scan: ScanResult;
  hits: ScoutHit[];
  artifact: ScoutArtifact;
}> {
  const { intent, depth, languages } = a.settings;
  const max = DEPTH_LIMITS[depth].maxFiles;
  const scanOnce = (seedOnly: boolean) =>
    deps.transport.invoke("context_scout_scan", {
      input: { workspacePath: a.workspacePath, task: a.task, maxResults: max, enabledLanguages: languages, seedOnly },
    });
  let scan = await scanOnce(!!deps.preflight);
  let status: ScoutMetadata["modelScout"]["status"] = "skipped";
  let reason: string | undefined = NO_PREFLIGHT_MODEL;
  let preflight: PreflightResult | null = null;
  let toolCalls = 0;
  if (deps.preflight) {
    try {
      const out = await runWithWatchdog(deps.preflight, {
        prompt: buildPreflightPrompt({ workspacePath: a.workspacePath, intent, depth, languages, task: a.task, scan }),
        signal: a.signal,
        idleMs: deps.idleMs,
      });
      toolCalls = out.toolCalls;
      const parsed = parsePreflight(out.content, out.toolCalls);
      if (parsed.ok) {
        preflight = parsed.result;
        status = "used";
        reason = undefined;
      } else {
        status = "failed";
        reason = parsed.reason;
      }
    } catch (err) {
      if (a.signal?.aborted) throw new Error("Context Scout preflight was cancelled.");
      status = "failed";
      reason = err instanceof PreflightStalled ? PREFLIGHT_STALLED : PREFLIGHT_FAILED;
    }
  }
  let hits: ScoutHit[] = preflight?.suggestions.length
    ? await mergeSuggestions(deps, {
        workspacePath: a.workspacePath,
        depth,
        languages,
        scan,
        suggestions: preflight.suggestions,
      })
    : [];
  const hinted = hits.length > 0;
  if (!hits.length) {
    if (deps.preflight) scan = await scanOnce(false).catch(() => scan);
    hits = scan.hits.slice(0, max);
  }
  hits = hits.map((h) => ({
    ...h,
    excerpt: null,
    ...(h.includeAs === "pathOnly" ? { codeMapText: null, codeMap: null } : {}),
  }));
  const artifact: ScoutArtifact = {
    task: a.task,
    workspacePath: a.workspacePath,
    settings: a.settings,
    scan,
    hits,
    preflight,
    hinted,
    modelScout: {
      used: status === "used",
      status,
      ...(reason ? { reason } : {}),
      suggestions: preflight?.suggestions.length ?? 0,
      toolCalls,
    },
  };
  return { ...scoutPrepared(artifact), scan, hits, artifact };
}
