// The scheduled-task machinery of one window: the run processor listening for queued runs, the
// agent tools, and the stores the Tasks view reads. Model runs need the turn engine, which the
// conversation layer plugs in through `ports`; without it plain reminders, extension actions and
// watchers' first checks still run.
import { effect, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { SqlSession } from "../db";
import type { Transport, Unlisten, Env } from "../platform";
import { ScheduledTaskTools, type TaskToolContext } from "./agent-tools";
import {
  conversationOfNotificationAction,
  DeliveryStore,
  deliverToTaskDestinations,
  hostEmail,
  hostNotifications,
  NOTIFICATION_ACTION_EVENT,
  type DeliveryPorts,
} from "./delivery";
import { DispatchStore } from "./dispatches";
import { ScheduledJobStore } from "./jobs";
import { SCHEDULED_JOB_DISPATCH_EVENT, ScheduledRunProcessor, sqlRunConversations } from "./processor";
import type { ScheduledJob } from "./records";
import { type RunModels, type TaskRunPorts } from "./run-ports";
import { checkedByEmailWatcher } from "./trigger-subscriptions";
import { sqlPermissionSources } from "../permissions";
import { policyEvaluator, schedulesRouter } from "./tool-router";
import { playbooksChanged } from "../playbooks";
import { scheduledPlaybookRunner } from "./playbook-runs";
import { refreshPulseBrief } from "../pulse";
import {
  EMAIL_EXTENSION_ID,
  TriggerIntake,
  TriggerPoller,
  triggerProviders,
  type TriggerProviderRegistry,
} from "./triggers";

export interface TaskRuntime {
  db: SqlSession;
  jobs: ScheduledJobStore;
  dispatches: DispatchStore;
  delivery: DeliveryStore;
  processor: ScheduledRunProcessor;
  tools: ScheduledTaskTools;
  // Connected-app trigger intake and its polling loop.
  intake: TriggerIntake;
  triggerPoller: TriggerPoller;
  // The providers this runtime polls through.
  triggerProviders: TriggerProviderRegistry;
  // Counts settled runs, so views reload when one ends.
  runsChanged: Signal<number>;
  // Wakes the back-end scheduler and folder watcher after a change; given the task as it now
  // stands, also the e-mail watcher when the task is enabled with an e-mail trigger.
  wake(job?: ScheduledJob): Promise<void>;
  // Queues a manual run through the back-end and hands it to the processor.
  runNow(jobId: string): Promise<string>;
  stop(): void;
}

export interface TaskRuntimeOptions {
  transport: Transport;
  db: SqlSession;
  ports?: TaskRunPorts;
  delivery?: DeliveryPorts;
  tools?: Partial<TaskToolContext>;
  // A click on a run's desktop alert: reload and show the run's conversation.
  openConversation?: (conversationId: string) => void | Promise<void>;
  // The page, told when the Pulse brief changes and when trigger subscriptions change; its timers
  // pace the trigger polling loop (the global ones when absent).
  env?: Pick<Env, "dispatch"> & Partial<Pick<Env, "setTimeout" | "clearTimeout">>;
  // The runtime trigger providers (the window's registry when absent).
  triggerProviders?: TriggerProviderRegistry;
  log?: (message: string, context?: unknown) => void;
}

// The conversation a run's desktop alert asked to open; the chat view selects it.
export const requestedConversation = signal<string | null>(null);

// Brings the main window forward; each step's failure is ignored.
export async function showMainWindow(transport: Transport): Promise<void> {
  for (const cmd of ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"] as const) {
    await transport.invoke(cmd, { label: "main" }).catch(() => {});
  }
}

// Model runs need the turn engine and the configured providers; the page plugs them in at start.
const modelRuns: { runTurn?: RunModels["runTurn"]; providerIds?: () => string[] | Promise<string[]> } = {};
export function setTaskModelRuns(ports: {
  runTurn: NonNullable<RunModels["runTurn"]>;
  providerIds: () => string[] | Promise<string[]>;
}): void {
  Object.assign(modelRuns, ports);
}

export async function startTaskRuntime(opts: TaskRuntimeOptions): Promise<TaskRuntime> {
  const { transport, db } = opts;
  // Saving, pausing and deleting tasks wake the back-end scheduler and re-check whether the trigger
  // polling loop has anything to do. Saving, changing or resuming a task with an e-mail trigger also
  // wakes the e-mail watcher, so the first check of a new subscription (which takes the mail already
  // there as seen) runs now rather than at the watcher's next pass, up to 30 s later.
  let pollerRefresh = () => Promise.resolve();
  const wake = async (job?: ScheduledJob) => {
    const mail =
      job?.enabled === true &&
      job.trigger.kind === "extension.trigger" &&
      checkedByEmailWatcher(job.trigger, EMAIL_EXTENSION_ID);
    try {
      await transport.invoke("scheduled_jobs_refresh");
    } finally {
      try {
        await pollerRefresh();
      } finally {
        if (mail) await transport.invoke("email_watcher_refresh");
      }
    }
  };
  const delivery = new DeliveryStore(db);
  const runsChanged = signal(0);
  const jobStore = new ScheduledJobStore(db);
  // Tool calls of runs go through the permission policy with the task as owner.
  const evaluatePermission = policyEvaluator(sqlPermissionSources(db, transport), async (jobId) => {
    const job = await jobStore.getScheduledJob(jobId);
    const p = job?.payload ?? {};
    // A playbook run has the turn's own access: shell for a full run, web for both kinds.
    if (job?.jobKind === "playbook") {
      return {
        workspacePath: typeof p.workspacePath === "string" ? p.workspacePath : null,
        allowShellAccess: p.runKind === "run",
        allowWebAccess: true,
      };
    }
    return {
      workspacePath: typeof p.workspacePath === "string" ? p.workspacePath : null,
      allowShellAccess: p.allowShellAccess === true,
      allowWebAccess: p.allowWebAccess === true,
    };
  });
  const deliveryPorts: DeliveryPorts = {
    notifications: hostNotifications(transport),
    email: hostEmail(transport),
    outbox: transport,
    ...opts.delivery,
  };
  const providerIds = () => modelRuns.providerIds?.() ?? [];
  const runTurn: NonNullable<RunModels["runTurn"]> = (input) => {
    if (!modelRuns.runTurn) throw new Error("The scheduled run failed because its provider is no longer available.");
    return modelRuns.runTurn(input);
  };
  const ports = opts.ports ?? {};
  const processor = new ScheduledRunProcessor({
    store: { db },
    conversations: ports.conversations ?? sqlRunConversations(db),
    models: { providerIds, evaluatePermission, runTurn, ...ports.models },
    features: {
      runPlaybook: scheduledPlaybookRunner({
        db,
        providerIds,
        runTurn,
        conversations: sqlRunConversations(db),
        evaluatePermission,
        onChanged: () => void playbooksChanged.value++,
      }),
      refreshPulse: () => refreshPulseBrief({ db, env: opts.env }, { force: true }).then(() => {}),
      ...ports.features,
    },
    outcomes: {
      deliver: deliverToTaskDestinations(delivery, deliveryPorts),
      ...ports.outcomes,
      onRunSettled: async (info) => {
        runsChanged.value++;
        await ports.outcomes?.onRunSettled?.(info);
      },
    },
  });
  const announce = async (dispatchId: string) => {
    await transport.emit?.(SCHEDULED_JOB_DISPATCH_EVENT, { dispatchId }).catch(() => {});
    void processor.process();
  };
  const toolPorts = opts.tools ?? {};
  const tools = new ScheduledTaskTools({
    ...toolPorts,
    store: { db, ...toolPorts.store },
    scheduler: { wake, announceDispatch: announce, ...toolPorts.scheduler },
  });
  const registry = opts.triggerProviders ?? triggerProviders;
  const intake = new TriggerIntake(db, {
    windowEvent: opts.env?.dispatch,
    announceDispatch: announce,
    emailExtensionId: EMAIL_EXTENSION_ID,
  });
  const timers = {
    setTimeout: opts.env?.setTimeout ?? ((fn: () => void, ms: number) => globalThis.setTimeout(fn, ms)),
    clearTimeout:
      opts.env?.clearTimeout ?? ((id: unknown) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>)),
  };
  const triggerPoller = new TriggerPoller(
    intake,
    timers,
    {
      canCheck: () => registry.canCheck(),
      // E-mail subscriptions are the back-end watcher's own checks: the intake passes over them.
      runCheck: (req) => registry.runCheck(req),
      listProviders: () => registry.list([]),
    },
    { log: opts.log },
  );
  pollerRefresh = () => triggerPoller.refresh();
  const unlistenProviders = registry.subscribe(() => void triggerPoller.refresh());
  void triggerPoller.refresh();
  const unlistenRuns: Unlisten = await processor.start(transport);
  const unlistenAlerts: Unlisten = await transport
    .listen(NOTIFICATION_ACTION_EVENT, ({ payload }) => {
      const conversationId = conversationOfNotificationAction(payload);
      if (!conversationId) return;
      const open = opts.openConversation ?? ((id: string) => (requestedConversation.value = id));
      void Promise.resolve(open(conversationId))
        .catch(() => {})
        .then(() => showMainWindow(transport));
    })
    .catch(() => () => {});
  const unlisten = () => {
    unlistenProviders();
    triggerPoller.stop();
    unlistenRuns();
    unlistenAlerts();
  };
  return {
    db,
    jobs: new ScheduledJobStore(db, { notify: wake }),
    dispatches: processor.dispatches,
    delivery,
    processor,
    tools,
    intake,
    triggerPoller,
    triggerProviders: registry,
    runsChanged,
    wake,
    async runNow(jobId) {
      const id = await transport.invoke("scheduled_job_dispatch_now", { jobId });
      void processor.process();
      return id;
    },
    stop: unlisten,
  };
}

// The running machinery, once automation start-up is ready (null before).
export const taskRuntime = signal<TaskRuntime | null>(null);

// Starts the runtime the first time the shell says automation may run; logs a failed start.
export function mountTaskRuntime(opts: {
  automationReady: ReadonlySignal<boolean>;
  transport: Transport;
  db: () => Promise<SqlSession>;
  log: (message: string, context?: unknown) => void;
  options?: Omit<TaskRuntimeOptions, "transport" | "db">;
}): () => void {
  let started = false;
  const stop = effect(() => {
    if (!opts.automationReady.value || started) return;
    started = true;
    void opts
      .db()
      .then((db) => startTaskRuntime({ transport: opts.transport, db, log: opts.log, ...opts.options }))
      .then((rt) => (taskRuntime.value = rt))
      .catch((err) => opts.log("[scheduled-tasks] could not start the run processor", { error: String(err) }));
  });
  return () => {
    stop();
    taskRuntime.value?.stop();
  };
}

// The catalog's "schedules" family, served by the running window's task tools.
export const taskSchedulesRouter = schedulesRouter(() => taskRuntime.value?.tools ?? null);
