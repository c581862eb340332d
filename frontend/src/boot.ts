// Wires the shell's parts together over one transport and one environment.
import { AppDatabase, DbContext } from "./db/session";
import { runLegacyMigrations } from "./db/legacy";
import { Logger } from "./log";
import type { Env } from "./platform/env";
import type { Transport } from "./platform/transport";
import { Registry } from "./registry/store";
import { ShellState, type ShellLog } from "./shell/app-state";
import type { Slot } from "./shell/startup";
import { startupTasks } from "./shell/tasks";
import { mountTaskRuntime, requestedConversation } from "./tasks/runtime";
import { mountBotProcessor } from "./agents/runtime";

export interface BootParts {
  shell: ShellState;
  registry: Registry;
  appDb: AppDatabase;
  log: ShellLog;
}

export function assembleShell(transport: Transport, env: Env, timetable?: Slot[]): BootParts {
  const logger = new Logger(transport, "app.shell");
  const log: ShellLog = {
    info: (message, context) => void logger.info("shell", message, context),
    error: (message, context) => void logger.error("shell", message, context),
  };
  const ctx = new DbContext(transport, env);
  const appDb = new AppDatabase(ctx, async (db) => {
    await runLegacyMigrations(db);
  });
  const registry = new Registry(transport, () => appDb.get(), log);
  const shell = new ShellState({
    transport,
    env,
    appDb,
    log,
    timetable,
    startupTasks: (s, db) => startupTasks(s, db, transport, registry, log),
  });
  // Scheduled and triggered task runs start once automation start-up is ready.
  mountTaskRuntime({
    automationReady: shell.flags.automationReady,
    transport,
    db: () => appDb.get(),
    log: log.error,
    options: {
      env,
      openConversation: (id) => {
        shell.openView(null);
        requestedConversation.value = id;
      },
    },
  });
  // Agents answer their prompts once automation start-up is ready.
  mountBotProcessor({ automationReady: shell.flags.automationReady, transport, env, db: () => appDb.get(), registry, log: log.error });
  return { shell, registry, appDb, log };
}
