// The shell's phases and its initialisation: the database prepared and marked ready, settings and
// providers loaded, then onboarding or the main shell. Entering the main shell enables background
// work and runs the start-up timetable; leaving it cancels both.
import { computed, signal } from "@preact/signals";
import { getSetting, setSetting, type AppDatabase, type SqlRunner, type SqlSession } from "../db";
import { type Env, errorText, type Transport } from "../platform";
import { defaultPreferences, loadPreferences, type Preferences } from "./settings";
import { StartupRun, type Slot, type StartupTask } from "./startup";

export type Phase = "loading" | "error" | "onboarding" | "main";

export const VIEW_TITLES = {
  agents: "Agents",
  settings: "Settings",
  tasks: "Tasks",
  playbooks: "Playbooks",
  memory: "Memory Bank",
  extensions: "Extensions",
  "extension-full-view": "Extension",
  shortcuts: "Shortcuts",
  skills: "Skills",
  "mission-control": "Mission Control",
} as const;
export type ViewId = keyof typeof VIEW_TITLES;

export interface ShellLog {
  info: (message: string, context?: unknown) => void;
  error: (message: string, context?: unknown) => void;
}

export interface ShellDeps {
  transport: Transport;
  env: Env;
  appDb: AppDatabase;
  log: ShellLog;
  startupTasks?: (shell: ShellState, db: SqlSession) => Record<string, StartupTask>;
  timetable?: Slot[];
}

export class ShellState {
  readonly startupError = signal<string | null>(null);
  readonly onboarding = signal<boolean | null>(null);
  readonly preferences = signal<Preferences>(defaultPreferences());
  // True once the preferences came from the database (a failed start keeps the pre-painted look).
  readonly preferencesLoaded = signal(false);
  // The application database is open (set before the rest of the initialisation reads from it).
  readonly databaseOpen = signal(false);
  readonly providers = signal<unknown[]>([]);
  readonly lastWorkspace = signal<string | null>(null);
  readonly missionState = signal<unknown>(null);
  readonly conversations = signal<Array<Record<string, unknown>>>([]);
  readonly activeView = signal<ViewId | null>(null);
  readonly flags = {
    skillsInitialized: signal(false),
    automationReady: signal(false),
    extensionPlatformReady: signal(false),
    syncReady: signal(false),
  };
  readonly phase = computed<Phase>(() =>
    this.startupError.value !== null
      ? "error"
      : this.onboarding.value === null
        ? "loading"
        : this.onboarding.value
          ? "onboarding"
          : "main",
  );
  readonly title = computed(() => (this.activeView.value ? VIEW_TITLES[this.activeView.value] : "Veldra Fenn"));

  private attempts = new Map<number, Promise<void>>();
  private attempt = 0;
  private run: StartupRun | null = null;
  private mainActive = false;
  private backgroundOff = false; // "disabled" already sent since the shell was last active
  db: SqlSession | null = null;

  constructor(readonly deps: ShellDeps) {}

  // Starts (or joins) initialisation attempt `n`; a new number is a retry.
  initialize(n = this.attempt): Promise<void> {
    const known = this.attempts.get(n);
    if (known) return known;
    this.attempt = n;
    const p = this.initOnce();
    this.attempts.set(n, p);
    for (const k of [...this.attempts.keys()]) if (k < n - 1) this.attempts.delete(k);
    return p;
  }

  retry(): Promise<void> {
    return this.initialize(this.attempt + 1);
  }

  private async initOnce(): Promise<void> {
    const { transport, appDb, log } = this.deps;
    this.leaveMain();
    this.startupError.value = null;
    this.onboarding.value = null;
    this.databaseOpen.value = false;
    for (const f of Object.values(this.flags)) f.value = false;
    try {
      await transport.invoke("sync_set_database_ready", { ready: false }).catch(() => {});
      const db = await appDb.get();
      this.db = db;
      this.databaseOpen.value = true;
      // What the first view needs is asked for at once: each answer waits on the others' only
      // where they queue on the one session.
      const [, missions, prefs, providers, done, lastWorkspace] = await Promise.all([
        transport.invoke("sync_set_database_ready", { ready: true }),
        db
          .select<{ state_json: string }>("SELECT state_json FROM mission_control_state WHERE id = $1", ["current"])
          .catch((err: unknown) => {
            log.error("[mission-control] failed to restore saved missions", { error: err });
            return null;
          }),
        loadPreferences(db),
        transport.invoke("app_list_providers"),
        getSetting<unknown>(db, "onboarding_complete"),
        readLastWorkspace(db).catch(() => null),
      ]);
      if (missions) {
        try {
          this.missionState.value = missions.length ? JSON.parse(missions[0].state_json) : null;
        } catch {
          this.missionState.value = null;
        }
      }
      this.preferences.value = prefs;
      this.preferencesLoaded.value = true;
      this.providers.value = Array.isArray(providers) ? providers : [];
      const onboard = !done && this.providers.value.length === 0;
      if (!onboard) this.lastWorkspace.value = lastWorkspace;
      this.onboarding.value = onboard;
    } catch (err) {
      log.error("[app] failed to initialize", { error: err });
      this.startupError.value = errorText(err);
      this.onboarding.value = false;
    }
    this.sync();
  }

  // Finishing onboarding writes the flag and starts a new attempt.
  async finishOnboarding(): Promise<void> {
    const db = this.db ?? (await this.deps.appDb.get());
    await setSetting(db, this.deps.env, "onboarding_complete", true);
    await this.retry();
  }

  // Background work and the timetable follow the phase.
  sync(): void {
    if (this.phase.value === "main") this.enterMain();
    else this.leaveMain();
  }

  private enterMain() {
    if (this.mainActive || !this.db) return;
    this.mainActive = true;
    this.backgroundOff = false;
    const tasks = this.deps.startupTasks?.(this, this.db) ?? {};
    this.run = new StartupRun(this.deps.env, tasks, this.deps.log, this.deps.timetable);
  }

  private leaveMain() {
    if (this.run) this.run.cancel();
    this.run = null;
    this.mainActive = false;
    if (this.backgroundOff) return;
    this.backgroundOff = true;
    void this.deps.transport.invoke("sync_set_background_work_enabled", { enabled: false }).catch(() => {});
  }

  get startup(): StartupRun | null {
    return this.run;
  }

  // Counts every opening of a view, also of the one already open: a view with pages of its own
  // (Settings) goes back to its first page when it is opened again.
  readonly viewOpened = signal(0);

  openView(view: ViewId | null) {
    this.activeView.value = view;
    this.viewOpened.value++;
  }
}

// The folder of the last chat: a JSON string, or (as older versions stored it) the plain path.
export async function readLastWorkspace(db: SqlSession): Promise<string | null> {
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", ["last_workspace"]);
  const raw = rows[0]?.value;
  if (typeof raw !== "string" || !raw.trim()) return null;
  try {
    const v: unknown = JSON.parse(raw);
    return typeof v === "string" && v.trim() ? v : null;
  } catch {
    return raw.trim();
  }
}

// The folder the user last chose for a chat: a new chat starts there.
export async function saveLastWorkspace(db: SqlRunner, env: Env, path: string): Promise<void> {
  await setSetting(db, env, "last_workspace", path);
}
