// Mission Control: subagents the chat spawns, their board and the approval queue.
import { signal } from "@preact/signals";
import type { SqlRunner } from "../db/session";
import type { Env } from "../platform/env";
import { subagentsRouter, type SubagentRouterDeps } from "./router";
import { MissionControl } from "./store";

export * from "./presets";
export * from "./store";
export * from "./run";
export * from "./router";

// The running page's board; the view reads it once the app has started it.
export const missionControl = signal<MissionControl | null>(null);

export interface MissionRuntime {
  control: MissionControl;
  router: ReturnType<typeof subagentsRouter>;
}

// Loads the saved board (marking interrupted runs) and returns the tool router for the chat.
export async function startMissionControl(a: {
  env: Env;
  db: () => Promise<SqlRunner>;
  log?: (message: string, context?: unknown) => void;
} & Omit<SubagentRouterDeps, "control" | "env">): Promise<MissionRuntime> {
  const control = new MissionControl({ env: a.env, db: a.db, log: a.log });
  try {
    await control.load();
  } catch (err) {
    a.log?.("[mission-control] failed to restore saved missions", { error: err instanceof Error ? err.message : String(err) });
  }
  missionControl.value = control;
  return { control, router: subagentsRouter({ ...a, control }) };
}
