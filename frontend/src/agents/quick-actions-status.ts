// The texts of `/recap` and `/status`: the session's recent activity and tasks, and the agent's
// switches, model, goal and token use.
import { type SqlRunner, getSetting } from "../db";
import { type Goal, goalStatusLine } from "../turns";
import { formatTokens } from "./quick-actions-table";

interface Activity {
  title?: string;
  detail?: string | null;
  status?: string | null;
}
interface Task {
  title?: string;
  status?: string | null;
}

export function recapText(heading: string, state: Record<string, unknown> | null): string {
  if (!state)
    return [
      heading,
      "Done",
      "- Nothing yet.",
      "Next",
      "- Start with a question or task.",
      "Watchouts",
      "- No session yet.",
    ].join("\n");
  const list = Array.isArray(state.activity)
    ? state.activity
    : Array.isArray(state.recentActivity)
      ? state.recentActivity
      : [];
  const acts = (list as Activity[])
    .filter((a) => a?.title && (!a.status || a.status === "completed" || a.status === "failed"))
    .slice(-3)
    .reverse();
  const done = acts.length
    ? acts.map(
        (a) =>
          `- ${a.status === "failed" ? "Tried" : "Did"} ${String(a.title).toLowerCase()}${a.detail ? `: ${a.detail}` : ""}`,
      )
    : ["- No recent activity yet."];
  const prefix: Record<string, string> = {
    in_progress: "Continue: ",
    awaiting_approval: "Waiting for approval: ",
    waiting_approval: "Waiting for approval: ",
    waiting_on_user: "Waiting on you: ",
    waiting_user: "Waiting on you: ",
    blocked: "Blocked: ",
    failed: "Needs retry: ",
  };
  const open = (Array.isArray(state.tasks) ? (state.tasks as Task[]) : []).filter(
    (t) => t?.title && !["completed", "done", "cancelled"].includes(String(t.status)),
  );
  const next = open.length
    ? open.slice(0, 3).map((t) => `- ${prefix[String(t.status)] ?? "Next: "}${t.title}`)
    : ["- No open tasks right now."];
  const watch: string[] = [];
  if (state.contextSummary || state.summary)
    watch.push("- Earlier work has been condensed to keep this session focused.");
  if (typeof state.shellCwd === "string" && state.shellCwd) watch.push(`- Current terminal folder: ${state.shellCwd}`);
  return [
    heading,
    "Done",
    ...done,
    "Next",
    ...next,
    "Watchouts",
    ...(watch.length ? watch : ["- Nothing special to watch right now."]),
  ].join("\n");
}

export interface SessionInfo {
  id: string;
  status: string;
  state: Record<string, unknown>;
}

export interface StatusFacts {
  // The first line; default "<agent name> right now" or "Agent right now".
  heading?: string;
  agentName: string | null;
  providerName: string | null;
  model: string | null;
  workspace: string | null;
  workingStyle: string;
  runtime: string;
  terminalAccess: boolean;
  webAccess: boolean;
  outputTrimming: boolean;
  cavemanTalk: boolean;
  approvalStyle: string;
  channel: string;
  session: { status: string; turns: number } | null;
  goal: Goal | null;
  quickActions: string[];
}

export const APPROVAL_STYLE: Record<string, string> = { guided: "Check first", full: "Full trust" };
export const QUICK_LIST = [
  "/new",
  "/status",
  "/goal status",
  "/ai status",
  "/model list",
  "/model use <id>",
  "/list-skills",
  "/recap",
  "/help",
  "/btw <question>",
];
export const APPROVAL_LIST = ["/approve [code]", "/approve-all", "/deny [code]"];

export function label(id: string): string {
  return id ? id.charAt(0).toUpperCase() + id.slice(1).replace(/[_-]+/g, " ") : "Balanced";
}

// What both /status replies (an agent's and the local chat's) read from the session state: the
// context saver's savings this session (`contextSaver` totals), the prompt usage of the last turn
// (`promptUsage`, the record of context/usage.ts), what compaction did, and the terminal folder.
export function sessionStateLines(state: Record<string, unknown> | null | undefined): {
  saved: string[];
  promptUsage: string[];
  compaction: string[];
  terminalFolder: string[];
} {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
  const saver = state?.contextSaver as { estimatedSavedTokens?: number; optimizedCommands?: number } | undefined;
  const saved: string[] = [];
  if (saver && num(saver.estimatedSavedTokens) > 0) {
    const uses = num(saver.optimizedCommands);
    saved.push(
      `Saved this chat: ${formatTokens(num(saver.estimatedSavedTokens))} tokens from ${uses} ${uses === 1 ? "use" : "uses"}`,
    );
  }
  const usage = state?.promptUsage as Record<string, unknown> | undefined;
  const tracked = !!usage && num(usage.promptBudgetTokens) > 0;
  const promptUsage: string[] = [];
  if (usage && tracked) {
    promptUsage.push(
      `Context used: ${formatTokens(num(usage.estimatedPromptTokens))} / ${formatTokens(num(usage.promptBudgetTokens))} prompt tokens`,
    );
    if (num(usage.compactAtTokens))
      promptUsage.push(
        `Compacts near: ${formatTokens(num(usage.compactAtTokens))} • targets: ${formatTokens(num(usage.compactToTokens))}`,
      );
    if (num(usage.contextWindowTokens))
      promptUsage.push(`Context window: ${formatTokens(num(usage.contextWindowTokens))}`);
    const b = usage.breakdown as Record<string, unknown> | undefined;
    if (b && typeof b === "object") {
      const chat = num(b.liveContextTokens);
      const costs: Array<[string, number]> = [
        ["Veldra Fenn setup", num(b.setupTokens)],
        ["Project instructions", num(b.projectInstructionTokens)],
        ["Tools", num(b.toolTokens)],
        ["Skills", num(b.skillTokens)],
        ["Memory", num(b.memoryTokens)],
        ["Chat", chat],
      ];
      const top = costs.reduce((best, c) => (c[1] > best[1] ? c : best));
      const startup = Math.max(0, num(usage.estimatedPromptTokens) - chat);
      promptUsage.push(
        `Context makeup: startup ${formatTokens(startup)} • chat ${formatTokens(chat)} • top cost ${top[0]} ${formatTokens(top[1])}`,
      );
    }
    if (num(usage.lastInputTokens) || num(usage.lastOutputTokens))
      promptUsage.push(
        `Last request: ${formatTokens(num(usage.lastInputTokens))} input • ${formatTokens(num(usage.lastOutputTokens))} output`,
      );
  }
  const compaction: string[] = [];
  if (state?.contextSummary || state?.summary)
    compaction.push("Earlier parts of this session were summarized to keep things focused.");
  if (tracked) compaction.push("Context compaction is tracking the live prompt budget for this session.");
  const terminalFolder =
    typeof state?.shellCwd === "string" && state.shellCwd ? [`Current terminal folder: ${state.shellCwd}`] : [];
  return { saved, promptUsage, compaction, terminalFolder };
}

// The switches both /status replies report, as saved in Settings.
export async function statusSwitches(
  db: SqlRunner,
): Promise<{ contextSaverEnabled: boolean; cavemanTalkEnabled: boolean }> {
  const [saver, caveman] = await Promise.all([
    getSetting(db, "context_saver_enabled"),
    getSetting(db, "caveman_talk_enabled"),
  ]);
  return { contextSaverEnabled: saver === true, cavemanTalkEnabled: caveman === true };
}

export function statusLines(
  facts: StatusFacts,
  state: Record<string, unknown> | null,
  withApprovals: boolean,
): string[] {
  const lines = [facts.heading ?? (facts.agentName ? `${facts.agentName} right now` : "Agent right now")];
  const model =
    facts.providerName && facts.model
      ? `${facts.providerName} • ${facts.model}`
      : facts.model || facts.providerName || "not selected";
  lines.push(
    `Model: ${model}`,
    `Workspace: ${facts.workspace || "None yet"}`,
    `Working Style: ${facts.workingStyle}`,
    `Runs in: ${facts.runtime}`,
  );
  lines.push(
    `Terminal access: ${facts.terminalAccess ? "On" : "Off"}`,
    `Web access: ${facts.webAccess ? "On" : "Off"}`,
  );
  lines.push(
    `Output Trimming: ${facts.outputTrimming ? "On" : "Off"}`,
    `Caveman Talk: ${facts.cavemanTalk ? "On (on-demand)" : "Off"}`,
  );
  const from = sessionStateLines(state);
  lines.push(...from.saved, ...from.promptUsage);
  lines.push(`Approval style: ${facts.approvalStyle}`, `Channel: ${facts.channel}`);
  lines.push(
    facts.session
      ? `Session: ${facts.session.status === "archived" ? "Archived" : "Active"} • ${facts.session.turns} ${facts.session.turns === 1 ? "turn" : "turns"}`
      : "Session: Not started yet",
  );
  const goalLine = goalStatusLine(facts.goal);
  if (goalLine) lines.push(goalLine);
  lines.push(...from.compaction, ...from.terminalFolder);
  lines.push(`Quick actions: ${[...QUICK_LIST, ...(withApprovals ? APPROVAL_LIST : [])].join(", ")}`);
  return lines;
}
