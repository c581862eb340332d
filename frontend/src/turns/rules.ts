// Workspace rules (setting "rules.v1"): guidance added to a prompt, actions stopped or followed by
// notes, follow-ups and automatic commands around tool calls. Settings → Workspace rules
// (`ui/views/settings/rules.tsx`) lists, saves and switches them off; the step loop applies them.
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env } from "../platform";

export type RuleEvent = "session_start" | "user_prompt_submit" | "pre_tool_use" | "post_tool_use";
export type RuleActionType = "add_guidance" | "block_tool" | "append_tool_result" | "request_follow_up" | "run_command";

export interface RuleAction {
  type: RuleActionType;
  guidance?: string;
  message?: string;
  command?: string;
  cwd?: string;
  timeoutMs?: number;
}
export interface RuleMatcher {
  textIncludes?: string[];
  toolNames?: string[];
  commandIncludes?: string[];
  resultIncludes?: string[];
}
export interface WorkspaceRule {
  id: string;
  name: string;
  description?: string;
  enabled: boolean;
  scope: "personal" | "workspace" | "plugin";
  workspacePath?: string;
  event: RuleEvent;
  matcher?: RuleMatcher;
  action: RuleAction;
  createdAt: string;
  updatedAt?: string;
  source?: { kind?: string; label: string; pluginId?: string; pluginName?: string };
}

export const RULES_SETTING = "rules.v1";

export const EVENT_LABELS: Record<RuleEvent, string> = {
  session_start: "When a chat starts",
  user_prompt_submit: "Before Veldra Fenn replies",
  pre_tool_use: "Before an action runs",
  post_tool_use: "After an action finishes",
};
export const ACTION_LABELS: Record<RuleActionType, string> = {
  add_guidance: "Add guidance",
  block_tool: "Stop an action",
  append_tool_result: "Add a note after an action",
  request_follow_up: "Ask Veldra Fenn to follow up",
  run_command: "Run a command",
};
export const ALLOWED_ACTIONS: Record<RuleEvent, RuleActionType[]> = {
  session_start: ["add_guidance"],
  user_prompt_submit: ["add_guidance"],
  pre_tool_use: ["block_tool", "run_command"],
  post_tool_use: ["request_follow_up", "append_tool_result", "run_command"],
};

const texts = (v: unknown): string[] | undefined => {
  if (!Array.isArray(v)) return undefined;
  const out = v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim());
  return out.length ? out : undefined;
};
const str = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : undefined);

// One stored entry as a rule, or null when it is not valid.
export function normalizeRule(raw: unknown): WorkspaceRule | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const event = r.event as RuleEvent;
  const a = (r.action ?? {}) as Record<string, unknown>;
  const type = a.type as RuleActionType;
  if (!str(r.id) || !str(r.name) || !(event in ALLOWED_ACTIONS) || !ALLOWED_ACTIONS[event].includes(type)) return null;
  const action: RuleAction = { type };
  if (type === "add_guidance") {
    if (!str(a.guidance)) return null;
    action.guidance = str(a.guidance);
  } else if (type === "run_command") {
    if (!str(a.command)) return null;
    action.command = str(a.command);
    if (str(a.cwd)) action.cwd = str(a.cwd);
    if (typeof a.timeoutMs === "number" && a.timeoutMs > 0) action.timeoutMs = Math.trunc(a.timeoutMs);
  } else {
    if (!str(a.message)) return null;
    action.message = str(a.message);
  }
  const scope = r.scope === "workspace" || r.scope === "plugin" ? r.scope : "personal";
  if (scope === "workspace" && !str(r.workspacePath)) return null;
  const m = (r.matcher ?? {}) as Record<string, unknown>;
  const matcher: RuleMatcher = { textIncludes: texts(m.textIncludes) };
  if (event === "pre_tool_use" || event === "post_tool_use") {
    matcher.toolNames = texts(m.toolNames);
    matcher.commandIncludes = texts(m.commandIncludes);
  }
  if (event === "post_tool_use") matcher.resultIncludes = texts(m.resultIncludes);
  const src = (r.source ?? {}) as Record<string, unknown>;
  return {
    id: str(r.id)!,
    name: str(r.name)!,
    description: str(r.description),
    enabled: r.enabled !== false,
    scope,
    workspacePath: str(r.workspacePath),
    event,
    matcher: Object.values(matcher).some(Boolean) ? matcher : undefined,
    action,
    createdAt: typeof r.createdAt === "string" ? r.createdAt : "",
    updatedAt: typeof r.updatedAt === "string" ? r.updatedAt : undefined,
    source: {
      kind: str(src.kind),
      label: str(src.label) ?? "Unknown source",
      pluginId: str(src.pluginId),
      pluginName: str(src.pluginName),
    },
  };
}

export function parseRules(raw: unknown): WorkspaceRule[] {
  const list = Array.isArray(raw) ? raw : [];
  return list
    .map(normalizeRule)
    .filter((r): r is WorkspaceRule => !!r)
    .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
}

export const RULE_MISSING_DETAILS = "Rule is missing required details.";

const sameId = (entry: unknown, id: string) =>
  !!entry && typeof entry === "object" && (entry as { id?: unknown }).id === id;

// Saves a rule: it replaces the stored one with the same id (in its place) or joins the list, with
// `updatedAt` stamped (and `createdAt` when new). Other stored entries stay as they are.
export async function saveRule(
  db: SqlRunner,
  env: Env | undefined,
  draft: unknown,
  now: Date = new Date(),
): Promise<WorkspaceRule> {
  const at = now.toISOString();
  const d = (draft && typeof draft === "object" ? draft : {}) as Record<string, unknown>;
  const rule = normalizeRule({
    ...d,
    createdAt: typeof d.createdAt === "string" && d.createdAt ? d.createdAt : at,
    updatedAt: at,
  });
  if (!rule) throw new Error(RULE_MISSING_DETAILS);
  const raw = await getSetting(db, RULES_SETTING);
  const list: unknown[] = Array.isArray(raw) ? [...(raw as unknown[])] : [];
  const index = list.findIndex((e) => sameId(e, rule.id));
  if (index >= 0) list[index] = rule;
  else list.push(rule);
  await setSetting(db, env, RULES_SETTING, list);
  return rule;
}

export async function removeRule(db: SqlRunner, env: Env | undefined, id: string): Promise<void> {
  const raw = await getSetting(db, RULES_SETTING);
  const list = Array.isArray(raw) ? raw : [];
  await setSetting(
    db,
    env,
    RULES_SETTING,
    list.filter((e) => !sameId(e, id)),
  );
}

export interface RuleContext {
  workspacePath: string | null;
  prompt: string;
  toolName?: string;
  input?: Record<string, unknown>;
  result?: string;
  changedFiles?: boolean;
}

const containsAny = (hay: string, needles: string[] | undefined) =>
  !needles || needles.some((n) => hay.toLowerCase().includes(n.toLowerCase()));

export function ruleMatches(rule: WorkspaceRule, event: RuleEvent, ctx: RuleContext): boolean {
  if (!rule.enabled || rule.event !== event) return false;
  if (
    rule.scope === "workspace" &&
    (rule.workspacePath ?? "").toLowerCase() !== (ctx.workspacePath ?? "").toLowerCase()
  )
    return false;
  const m = rule.matcher ?? {};
  if (ctx.toolName !== undefined && m.toolNames) {
    const names = m.toolNames.map((n) => n.toLowerCase());
    const name = ctx.toolName.toLowerCase();
    const ok =
      names.includes("*") ||
      names.includes(name) ||
      (name === "shell" && ctx.changedFiles === true && (names.includes("write_file") || names.includes("edit_file")));
    if (!ok) return false;
  }
  if (!containsAny(`${ctx.prompt}\n${JSON.stringify(ctx.input ?? {})}`, m.textIncludes)) return false;
  if (
    m.commandIncludes &&
    !containsAny(typeof ctx.input?.command === "string" ? ctx.input.command : "", m.commandIncludes)
  )
    return false;
  if (m.resultIncludes && !containsAny(ctx.result ?? "", m.resultIncludes)) return false;
  return true;
}

// The guidance block appended to the model input for a prompt (and at a session's first turn).
export function ruleGuidance(rules: WorkspaceRule[], ctx: RuleContext, sessionStart: boolean): string {
  const lines = rules
    .filter((r) => ruleMatches(r, "user_prompt_submit", ctx) || (sessionStart && ruleMatches(r, "session_start", ctx)))
    .map((r) => `- ${r.name}: ${r.action.guidance}`);
  return lines.length ? `\n\nRule guidance for this turn:\n${lines.join("\n")}` : "";
}

export interface RuleActivity {
  rule: string;
  status: string;
  event: RuleEvent;
  action: RuleActionType;
  detail?: string;
}

export function activityLine(a: RuleActivity): string {
  return `- ${a.rule}: ${a.status} (${EVENT_LABELS[a.event]}; ${ACTION_LABELS[a.action]})${a.detail ? ` - ${a.detail}` : ""}`;
}

// The saved rules as the Rules page lists them.
export async function loadRules(db: SqlRunner): Promise<WorkspaceRule[]> {
  return parseRules(await getSetting(db, RULES_SETTING));
}
