// Mission Control: subagents the chat spawns, their board and the approval queue.
import { parseJsonOr } from "../contract";
import type { SkillInfo } from "../prompt";
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db";
import type { Env } from "../platform";
import type { DirectoryAccessEntry } from "../permissions";
import { getConversation, loadProviderConfigs } from "../turns";
import type { FamilyRouter } from "../tools";
import { subagentsRouter, type ChatTurnInfo, type SubagentRouterDeps } from "./router";
import { MissionControl } from "./store";

export * from "./presets";
export * from "./store";
export * from "./run";
export * from "./router";

// The running page's board; the view reads it once the app has started it.
export const missionControl = signal<MissionControl | null>(null);
// The running page's subagent tools, for the chat's catalog (family "subagents").
export const missionRuntime = signal<MissionRuntime | null>(null);

// The provider, model, workspace and folder access a conversation's turns use, from its row.
export async function conversationTurnInfo(db: SqlRunner, conversationId: string): Promise<ChatTurnInfo | null> {
  const conv = await getConversation(db, conversationId);
  if (!conv) return null;
  const providers = await loadProviderConfigs(db);
  return {
    providerConfig: providers.find((p) => p.id === conv.provider_id) ?? null,
    model: conv.model,
    workspacePath: conv.workspace_path,
    directoryAccess: parseJsonOr<DirectoryAccessEntry[]>(conv.directory_access_json, []),
  };
}

export interface MissionRuntime {
  control: MissionControl;
  router: ReturnType<typeof subagentsRouter>;
}

// Loads the saved board (marking interrupted runs) and returns the tool router for the chat.
export async function startMissionControl(
  a: {
    env: Env;
    db: () => Promise<SqlRunner>;
    log?: (message: string, context?: unknown) => void;
    // The installed skills for a workspace (the child turns' prompts list them).
    listSkills?: (workspacePath: string | null) => Promise<SkillInfo[]>;
  } & Omit<SubagentRouterDeps, "control" | "env" | "turnOf"> & { turnOf?: SubagentRouterDeps["turnOf"] },
): Promise<MissionRuntime> {
  const control = new MissionControl({ env: a.env, db: a.db, log: a.log });
  try {
    await control.board.load();
  } catch (err) {
    a.log?.("[mission-control] failed to restore saved missions", {
      error: err instanceof Error ? err.message : String(err),
    });
  }
  missionControl.value = control;
  const turnOf =
    a.turnOf ??
    (async (id: string) => {
      const info = await conversationTurnInfo(await a.db(), id);
      if (!info || !a.listSkills) return info;
      return { ...info, skills: await a.listSkills(info.workspacePath ?? null).catch(() => []) };
    });
  const runtime = { control, router: subagentsRouter({ ...a, turnOf, control }) };
  missionRuntime.value = runtime;
  return runtime;
}

// A router for the chat's catalog that forwards to the running page's Mission Control (which
// starts once the database is open).
export const subagentsFamilyRouter: FamilyRouter = async (call, ctx) => {
  const rt = missionRuntime.value;
  if (rt) return rt.router(call, ctx);
  return { toolCallId: call.id, content: "Mission Control is still starting. Try again in a moment.", isError: true };
};

// <faces> generated: the names other folders import from this folder's files
export type { CardColumn, Mission, MissionCard, MissionDecision } from "./records";
// </faces>
