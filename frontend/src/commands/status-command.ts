// "/status" and "/recap": what the open chat runs with, read from the composer and its session row.
import { parseJsonOr } from "../contract";
import { recapText, sessionStateLines, statusSwitches } from "../agents";
import { goalFromState, goalStatusLine, type ConversationRow } from "../turns";
import { commandContext, type LocalCommandDeps, type Show } from "./command-context";

interface SessionSummary {
  status: string;
  state: Record<string, unknown>;
  turns: number;
}

export async function runStatusCommand(deps: LocalCommandDeps, show: Show): Promise<void> {
  const ctx = commandContext(deps);
  const session = await sessionRow(deps, ctx.conv);
  const switches = await deps
    .db()
    .then(statusSwitches)
    .catch(() => ({ contextSaverEnabled: false, cavemanTalkEnabled: false }));
  status(deps, show, session, switches);
}

export async function runRecapCommand(deps: LocalCommandDeps, show: Show): Promise<void> {
  show("Recap", recapText("Recap", await sessionState(deps, commandContext(deps).conv)));
}

async function sessionRow(deps: LocalCommandDeps, conv: ConversationRow | null): Promise<SessionSummary | null> {
  if (!conv?.session_id) return null;
  const db = await deps.db();
  const rows = await db
    .select<{ status: string; state_json: string | null }>("SELECT status, state_json FROM sessions WHERE id = $1", [
      conv.session_id,
    ])
    .catch(() => []);
  if (!rows.length) return null;
  const turns = await db
    .select<{ n: number }>("SELECT COUNT(*) AS n FROM messages WHERE conversation_id = $1 AND role = 'user'", [conv.id])
    .catch(() => []);
  return {
    status: rows[0].status,
    state: parseJsonOr<Record<string, unknown>>(rows[0].state_json, {}),
    turns: Number(turns[0]?.n ?? 0),
  };
}

async function sessionState(
  deps: LocalCommandDeps,
  conv: ConversationRow | null,
): Promise<Record<string, unknown> | null> {
  if (!conv?.session_id) return null;
  const db = await deps.db();
  const rows = await db
    .select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [conv.session_id])
    .catch(() => []);
  return rows.length ? parseJsonOr<Record<string, unknown>>(rows[0].state_json, {}) : null;
}

function status(
  deps: LocalCommandDeps,
  show: Show,
  session: SessionSummary | null,
  switches: { contextSaverEnabled: boolean; cavemanTalkEnabled: boolean },
) {
  const ctx = commandContext(deps);
  const model =
    ctx.provider && ctx.model
      ? `${ctx.provider.name} • ${ctx.model}`
      : ctx.model || ctx.provider?.name || "not selected";
  const style = (ctx.conv as { working_style?: string | null } | null)?.working_style || "Balanced";
  // The chat's terminal is there on this platform, so trimming follows the context saver's switch.
  const terminalAccess = true;
  const record = {
    model,
    workspace: ctx.workspacePath,
    workingStyle: style,
    terminalAccess,
    webAccess: true,
    outputTrimming: terminalAccess && switches.contextSaverEnabled,
    cavemanTalk: switches.cavemanTalkEnabled,
    contextScout: scoutLine(ctx.workspacePath, deps.scout?.()),
  };
  const from = sessionStateLines(session?.state);
  const lines = [
    "This chat right now",
    `Model: ${model}`,
    ctx.workspacePath ? `Workspace: ${ctx.workspacePath}` : "Workspace: None yet",
    `Working Style: ${style[0].toUpperCase()}${style.slice(1)}`,
    `Terminal access: ${terminalAccess ? "On" : "Off"}`,
    "Web access: On",
    `Output Trimming: ${record.outputTrimming ? "On" : "Off"}`,
    `Caveman Talk: ${record.cavemanTalk ? "On (on-demand)" : "Off"}`,
    `Context Scout: ${record.contextScout}`,
    ...from.saved,
    ...from.promptUsage,
    session
      ? `Session: ${session.status === "archived" ? "Archived" : "Active"} • ${session.turns} ${session.turns === 1 ? "turn" : "turns"}`
      : "Session: Not started yet",
    ...[goalStatusLine(goalFromState(session?.state))].filter((l): l is string => !!l),
    ...from.compaction,
    ...from.terminalFolder,
    "Quick actions: /new, /status, /goal status, /ai status, /model list, /model use <id>, /list-skills, /recap, /help, /btw <question>",
  ];
  show("This chat right now", lines.join("\n"), { status: record });
}

const capital = (v: string) => v.charAt(0).toUpperCase() + v.slice(1);
function scoutLine(
  workspacePath: string | null,
  scout: { enabled: boolean; intent: string; depth: string } | undefined,
): string {
  if (!workspacePath) return "Unavailable";
  return scout?.enabled ? `On · ${capital(scout.intent)} · ${capital(scout.depth)}` : "Off";
}
