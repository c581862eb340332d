// Wires the shell's parts together over one transport and one environment.
//
// Front-end structure (`frontend/src/`, Preact with signals): `platform/` (`transport.ts`, the one
// seam to the back-end; `env.ts`, the page environment modules take as a parameter so node tests
// run them with fakes; `http.ts`), `bridge.ts`, `db/` (SQL sessions kept by the back-end, the
// shared application-database session, front-end transactions, the pause gate sync uses, key-value
// settings, the statement splitter and the legacy-database upgrade to the back-end's baseline),
// `registry/` (agents, channels and sender groups: durable rows in the database, registered with
// the back-end after every start), `shell/` (phases and initialisation, start-up timetable,
// appearance, zoom, shortcuts, quit, progress), `platform/redact.ts` (log redaction), `ui/` (root
// component and views), `boot.ts` (wires them over one transport).
import { AppDatabase, DbContext, runLegacyMigrations } from "./db";
import { Logger } from "./log";
import type { Env, Transport } from "./platform";
import { Registry } from "./registry";
import { ShellState, type ShellLog, type Slot, startupTasks } from "./shell";
import { mountTaskRuntime, requestedConversation } from "./tasks";
import { mountBotProcessor } from "./agents";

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
  // Agents listen from boot and answer their prompts once automation start-up is ready.
  mountBotProcessor({
    automationReady: shell.flags.automationReady,
    transport,
    env,
    db: () => appDb.get(),
    registry,
    log: log.error,
  });
  return { shell, registry, appDb, log };
}
