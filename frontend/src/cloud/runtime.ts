// Puts the cloud pieces together for the running window: the request client, the account store,
// the sync cycle, the desktop-link intake and the automatic scheduler, all following the shell.
//
// Cloud and tasks: `cloud/` (request client through `control_plane_http_request`, keys and
// envelopes on web cryptography, account store, sync cycle, scheduler, desktop links; `runtime.ts`
// starts it after the database opens), `ui/views/settings-cloud.tsx`; `tasks/` (records and
// local-time cron, dispatch claims, `ScheduledRunProcessor` listening to
// `scheduled-jobs:dispatch-ready`, delivery, trigger intake, extension jobs, saving and agent
// tools, the trigger polling loop `TriggerPoller`, the desktop alert text `notification-text.ts`;
// `runtime.ts` started from `boot.ts`), `ui/views/tasks.tsx`.
import { computed, effect, signal, untracked, type Signal } from "@preact/signals";
import { getSetting, setSetting, type AppDatabase, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import type { ShellState } from "../shell";
import { type Registry, loadSenderGroups, pushSenderPolicy } from "../registry";
import { CloudClient, loggerSink } from "./api";
import { CloudAccountStore } from "./account";
import { LinkIntake } from "./links";
import { readPendingWork, startApprovalPolling, SyncScheduler, type WindowSignals } from "./scheduler";
import { CloudService } from "./service";
import { SyncCycle } from "./sync";
import { Logger } from "../log";

// The service addresses: built in, and replaceable through the application settings (the test
// set-ups point them at local fakes).
export const BUILT_IN_API_BASE = "";
export const BUILT_IN_SIGN_IN_BASE = "";
export const API_BASE_SETTING = "cloud_api_base_url";
export const SIGN_IN_BASE_SETTING = "cloud_sign_in_base_url";
export const DATA_SYNC_SETTING = "data_sync_enabled";

export interface CloudRuntime {
  store: CloudAccountStore | null;
  ready: Signal<boolean>;
  // A question for the user ("Sign in as <email>?"); the view answers it.
  question: Signal<{ text: string; answer: (yes: boolean) => void } | null>;
  // A catalog entry a link asked to show.
  // The focus request for the extensions dashboard.
  catalogFocus: Signal<{ id: number; extensionId: null; mode: "details"; entryId: string } | null>;
  // Increased each time a sign-in callback should take the onboarding to its sync-restore step.
  onboardingResume: Signal<number>;
  syncSettingsRequests: Signal<number>;
  dataSyncEnabled: Signal<boolean>;
  // The latest short notice of an account operation ("Link sent" / "Check your email.").
  notice: Signal<{ title: string; body: string } | null>;
}

export function windowSignals(): WindowSignals {
  const on =
    (target: EventTarget, name: string, test: () => boolean = () => true) =>
    (fn: () => void) => {
      const h = () => {
        if (test()) fn();
      };
      target.addEventListener(name, h);
      return () => target.removeEventListener(name, h);
    };
  return {
    onFocus: on(window, "focus"),
    onVisible: on(document, "visibilitychange", () => document.visibilityState === "visible"),
    onOnline: on(window, "online"),
  };
}

export function startCloud(opts: {
  transport: Transport;
  env: Env;
  shell: ShellState;
  registry: Registry;
  appDb: AppDatabase;
  signals?: WindowSignals;
}): CloudRuntime {
  const { transport, env, shell, registry, appDb } = opts;
  const signals = opts.signals ?? windowSignals();
  const log = loggerSink(transport);
  const runtime: CloudRuntime = {
    store: null,
    ready: signal(false),
    question: signal(null),
    catalogFocus: signal(null),
    onboardingResume: signal(0),
    notice: signal(null),
    syncSettingsRequests: signal(0),
    dataSyncEnabled: signal(true),
  };
  const ask = (text: string) =>
    new Promise<boolean>((resolve) => {
      runtime.question.value = {
        text,
        answer: (yes) => {
          runtime.question.value = null;
          resolve(yes);
        },
      };
    });
  const writePause = async <T>(fn: () => Promise<T>): Promise<T> => {
    await appDb.ctx.gate.pause();
    try {
      return await fn();
    } finally {
      appDb.ctx.gate.resume();
    }
  };
  const openDatabase = async () => void (await appDb.get());
  // After a sync run: the lists the window shows, and the sender-group policy the back-end applies.
  const reloadLists = async () => {
    const db = await appDb.get();
    await Promise.all([
      transport
        .invoke("app_list_providers")
        .then((p) => (shell.providers.value = Array.isArray(p) ? p : []))
        .catch(() => {}),
      db
        .select("SELECT id, title, updated_at FROM conversations ORDER BY updated_at DESC LIMIT 200")
        .then((rows) => (shell.conversations.value = rows))
        .catch(() => {}),
      registry.agents.load().catch(() => {}),
      registry.channels.load().catch(() => {}),
      registry.presets.load().catch(() => {}),
      loadSenderGroups(db)
        .then((groups) => pushSenderPolicy(transport, groups))
        .catch(() => {}),
    ]);
  };

  void (async () => {
    // The shell opens the database first (and may run its migrations); the cloud waits for it.
    await new Promise<void>((resolve) => {
      const stop = effect(() => {
        if (shell.onboarding.value === null) return;
        queueMicrotask(() => stop());
        resolve();
      });
    });
    const db = await appDb.get();
    const apiBase = (await getSetting<string>(db, API_BASE_SETTING).catch(() => null)) || BUILT_IN_API_BASE;
    const signInBase =
      (await getSetting<string>(db, SIGN_IN_BASE_SETTING).catch(() => null)) || BUILT_IN_SIGN_IN_BASE || apiBase;
    const enabled = await getSetting<boolean>(db, DATA_SYNC_SETTING).catch(() => null);
    runtime.dataSyncEnabled.value = enabled !== false;
    const client = new CloudClient({ transport, log });
    const service = apiBase ? new CloudService(client, apiBase, new Logger(transport, "cloud-sync.api")) : null;
    const sync = service
      ? new SyncCycle({ transport, service, writePause, openDatabase, log, yieldTask: () => env.yieldTask() })
      : null;
    const store = new CloudAccountStore({
      host: {
        transport,
        env,
        settings: { get: (k) => getSetting<string>(db, k), set: (k, v) => setSetting(db, env, k, v) },
        log,
        platform: typeof navigator !== "undefined" ? navigator.platform : undefined,
      },
      cloud: {
        service,
        signInBase,
        sync: sync ?? {
          runCycle: () => Promise.reject(new Error("Zudori Didu Rozaz is not configured for this build.")),
          first: {
            preview: () => Promise.reject(new Error("Zudori Didu Rozaz is not configured for this build.")),
            resolve: () => Promise.reject(new Error("Zudori Didu Rozaz is not configured for this build.")),
          },
        },
      },
      ui: {
        openUrl: (url) => transport.invoke("plugin:shell|open", { path: url }).then(() => undefined),
        confirm: ask,
        notify: (title, body) => (runtime.notice.value = { title, body }),
        reloadLists,
        dataSyncEnabled: () => runtime.dataSyncEnabled.value,
      },
    });
    runtime.store = store;
    runtime.ready.value = true;

    // Desktop links for as long as the window lives.
    const intake = new LinkIntake({
      transport,
      log,
      showOnboarding: () => shell.onboarding.value,
      openSyncSettings: () => {
        shell.openView("settings");
        runtime.syncSettingsRequests.value += 1;
      },
      focusCatalogEntry: (entryId) => {
        runtime.catalogFocus.value = {
          id: (runtime.catalogFocus.value?.id ?? 0) + 1,
          extensionId: null,
          mode: "details",
          entryId,
        };
        shell.openView("extensions");
      },
      handleAuth: (r) => store.signIn.handleDeepLink(r),
      onFocus: signals.onFocus,
      onVisible: signals.onVisible,
    });
    intake.onResumeToken((n) => (runtime.onboardingResume.value = n));
    void intake.start();
    effect(() => {
      const o = shell.onboarding.value;
      if (o !== null) untracked(() => intake.onboardingKnown(o));
    });

    // The sync start-up is ready once the shell's deferred task says so; then the store loads.
    effect(() => {
      if (shell.flags.syncReady.value || shell.phase.value === "main") untracked(() => void store.load());
    });

    // The scheduler restarts whenever what it depends on changes.
    // Only the listed conditions restart it (not every change of the store).
    const schedulerKey = computed(() => {
      const s = store.view.value;
      return JSON.stringify([
        shell.onboarding.value,
        runtime.dataSyncEnabled.value,
        !!s.authState.rootKey,
        !!s.authState.sessionToken,
        s.device?.status ?? "",
        s.loaded,
      ]);
    });
    effect(() => {
      const [onboarding, enabled, rootKey, sessionToken, device, loaded] = JSON.parse(schedulerKey.value) as [
        boolean | null,
        boolean,
        boolean,
        boolean,
        string,
        boolean,
      ];
      if (!loaded || onboarding !== false || !enabled) return;
      // A device that cannot sync (signed out, or not approved yet) runs no timers: each of these
      // is in the key, so the scheduler starts the moment the last of them holds.
      if (!rootKey || !sessionToken || device !== "approved") return;
      const scheduler = new SyncScheduler({
        env,
        signals,
        store: store.runs,
        pendingWork: () => readPendingWork(transport, openDatabase),
      });
      // What the scheduler reads as it starts must not become a dependency of this effect.
      untracked(() => scheduler.start());
      return () => scheduler.stop();
    });
    const polling = computed(() => {
      const s = store.view.value;
      return (
        s.loaded && shell.onboarding.value !== null && !!s.authState.sessionToken && s.device?.status === "pending"
      );
    });
    effect(() => {
      if (!polling.value) return;
      return untracked(() =>
        startApprovalPolling({
          env,
          signals,
          active: () => store.view.value.device?.status === "pending" && !!store.view.value.authState.sessionToken,
          busy: () => store.view.value.authBusy || store.view.value.syncBusy,
          refresh: () => store.refreshAccount(),
        }),
      );
    });
  })().catch(() => {
    runtime.ready.value = false;
  });
  return runtime;
}

export async function saveDataSync(db: SqlRunner, env: Env, on: boolean): Promise<void> {
  await setSetting(db, env, DATA_SYNC_SETTING, on);
}
