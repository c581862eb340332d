// Scheduled tasks: the list, the editor with its starters, the runs and the inbox.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../platform";
import {
  describeTrigger,
  formatTaskTime,
  deliveryAttemptCounts,
  inAppInbox,
  type ScheduledJobArtifact,
  destinationLabel,
  sendingEmailAccounts,
  type ChannelRoute,
  type ScheduledJobDispatch,
  draftFromInput,
  draftFromJob,
  draftToInput,
  emptyDraft,
  type ScheduleMode,
  type TaskDraft,
  type ScheduledJob,
  requestedConversation,
  taskRuntime,
  BUILTIN_STARTERS,
  orderStarters,
  saveScheduledTask,
  starterDraft,
  chooseAppTrigger,
  configFields,
  fieldValue,
  findProvider,
  pollingTriggers,
  withFieldValue,
  type ConfigField,
  offeredTriggerProviders,
  providerKey,
  type TriggerHealth,
  type TriggerProvider,
  type JsonObject,
} from "../../tasks";
import { useServices } from "../context";
import { Markdown } from "./chat/markdown";

interface InboxItem {
  id: string;
  at: string;
  result: ScheduledJobArtifact;
}

const knownProvider = (providers: unknown[], id: string) =>
  providers.some((x) => !!x && typeof x === "object" && (x as { id?: unknown }).id === id);

// A provider's name from the list the back-end gives, else its id.
export function providerName(providers: unknown[], id: string): string {
  const p = providers.find((x) => !!x && typeof x === "object" && (x as { id?: unknown }).id === id) as
    { name?: unknown } | undefined;
  return typeof p?.name === "string" && p.name.trim() ? p.name : id;
}

const RUN_QUEUED = "Run queued";

const HEALTH_LABELS: Record<TriggerHealth["status"], string> = {
  ready: "Ready",
  needs_setup: "The trigger needs setup.",
  auth_expired: "The connected app needs you to sign in again.",
  rate_limited: "The trigger is running too often.",
  failing: "The trigger is failing.",
  paused: "The trigger is paused.",
};
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const when = (iso: string | null) => formatTaskTime(iso);

interface DeliveryTargets {
  routes: ChannelRoute[];
  emailAccounts: Array<{ id: string; label: string }>;
}

export default function TasksView() {
  const { shell, transport } = useServices();
  const rt = taskRuntime.value;
  const openLink = (href: string) => void transport.invoke("plugin:shell|open", { path: href }).catch(() => {});
  // The connected-app trigger providers offered while the editor is open.
  const [offered, setOffered] = useState<TriggerProvider[] | null>(null);
  const [jobs, setJobs] = useState<ScheduledJob[]>([]);
  const [runs, setRuns] = useState<ScheduledJobDispatch[]>([]);
  const [attempts, setAttempts] = useState<Record<string, number>>({});
  const [inbox, setInbox] = useState<InboxItem[]>([]);
  // The health of connected-app triggers that are not ready, by task.
  const [triggerHealth, setTriggerHealth] = useState<Record<string, TriggerHealth>>({});
  const [draft, setDraft] = useState<TaskDraft | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // The count of settled runs when "Run queued" was shown: the notice goes once a run settles.
  const queuedAt = useRef<number | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);

  const reload = async () => {
    if (!rt) return;
    try {
      const all = await rt.jobs.listScheduledJobs({ jobKind: "prompt", resourceKind: "task" });
      setJobs(all);
      const subs = await rt.intake.subscriptions.list();
      setTriggerHealth(
        Object.fromEntries(
          subs.flatMap((x) => (x.health && x.health.status !== "ready" ? [[x.taskId, x.health]] : [])),
        ),
      );
      const recent = await rt.dispatches.listRecent({ limit: 50 });
      setRuns(recent);
      setAttempts(await deliveryAttemptCounts(rt.db));
      setInbox(await inAppInbox(rt.db));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const editing = draft !== null;
  // Where a run can be delivered besides the inbox: the remote routes and the sending e-mail accounts.
  const [targets, setTargets] = useState<DeliveryTargets>({ routes: [], emailAccounts: [] });
  useEffect(() => {
    if (!rt || !editing) return;
    let live = true;
    void Promise.all([rt.delivery.routes().catch(() => []), sendingEmailAccounts(transport).catch(() => [])]).then(
      ([routes, emailAccounts]) => live && setTargets({ routes, emailAccounts }),
    );
    return () => {
      live = false;
    };
  }, [rt, editing]);
  useEffect(() => {
    if (!rt || !editing) return;
    let live = true;
    const load = () =>
      void offeredTriggerProviders(transport, rt.triggerProviders)
        .then((list) => live && setOffered(list))
        .catch(() => live && setOffered([]));
    load();
    const off = rt.triggerProviders.subscribe(load);
    return () => {
      live = false;
      off();
    };
  }, [rt, editing]);

  // Reload on open and whenever a run settles; the run queued by hand has then run.
  const settled = rt?.runsChanged.value ?? 0;
  useEffect(() => {
    void reload();
    if (queuedAt.current !== null && settled > queuedAt.current) {
      queuedAt.current = null;
      setNotice((n) => (n === RUN_QUEUED ? null : n));
    }
  }, [rt, settled]);

  if (!rt) {
    return (
      <section class="view" data-view-title="Tasks">
        <h2>Tasks</h2>
        <p class="muted">Scheduled tasks start once the app has finished starting.</p>
      </section>
    );
  }

  // One banner at a time: a failure replaces an older success and a success an older failure.
  const act = async (work: () => Promise<unknown>, done?: string) => {
    setError(null);
    try {
      await work();
      if (done) setNotice(done);
      await reload();
    } catch (err) {
      setNotice(null);
      setError(errorText(err));
    }
  };

  const edit = async (job: ScheduledJob) => setDraft(draftFromJob(job, await rt.delivery.list(job.id)));
  const save = () =>
    act(async () => {
      if (!draft) return;
      if (draft.schedule === "app" && offered === null)
        throw new Error("Connected apps are still loading. Try again in a moment.");
      const existing = draft.id ? await rt.jobs.getScheduledJob(draft.id) : null;
      const { job } = await saveScheduledTask(
        rt.db,
        draftToInput(draft, offered ?? []),
        { existingTask: existing },
        { notify: (saved) => rt.wake(saved) },
      );
      setDraft(null);
      setNotice(`${existing ? "Task updated" : "Task saved"} · ${job.label} · ${describeTrigger(job.trigger)}`);
    });
  const tool = (name: string, input: unknown) =>
    act(async () => {
      const r = await rt.tools.call(name, input);
      if (r.isError) throw new Error(r.content);
    });

  const set = (patch: Partial<TaskDraft>) => setDraft((d) => (d ? { ...d, ...patch } : d));
  const starters = orderStarters(BUILTIN_STARTERS, [], false);

  return (
    <section class="view tasks-view" data-view-title="Tasks">
      <div class="row">
        <h2>Tasks</h2>
        <button type="button" onClick={() => setDraft(emptyDraft())}>
          New task
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}

      {draft ? (
        <TaskEditor
          draft={draft}
          set={set}
          providers={shell.providers.value}
          offered={offered}
          targets={targets}
          onSave={() => void save()}
          onCancel={() => setDraft(null)}
        />
      ) : (
        <details>
          <summary>Starters</summary>
          <ul class="list">
            {starters.map((s) => (
              <li key={s.id}>
                <button type="button" onClick={() => setDraft(draftFromInput(starterDraft(s, new Date())))}>
                  {s.title}
                </button>{" "}
                <span class="muted">{s.description}</span>
              </li>
            ))}
          </ul>
        </details>
      )}

      <h3>Saved tasks</h3>
      {jobs.length === 0 && <p class="muted">No scheduled tasks yet.</p>}
      <ul class="list">
        {jobs.map((j) => (
          <li key={j.id} data-task-id={j.id}>
            <label class="row">
              <input
                type="checkbox"
                aria-label={`Enabled: ${j.label}`}
                checked={j.enabled}
                onChange={(e) =>
                  void act(() =>
                    rt.jobs.setScheduledJobEnabled({ id: j.id, enabled: (e.target as HTMLInputElement).checked }),
                  )
                }
              />
              <strong>{j.label}</strong>
            </label>
            <span class="muted">
              {/* A paused task keeps its stored next run, which soon lies in the past: it shows none. */}
              {describeTrigger(j.trigger)} · {j.enabled ? `next ${when(j.nextRunAt)}` : "paused"} · last{" "}
              {when(j.lastRunAt)}
            </span>
            {j.lastError && <span class="error"> {j.lastError}</span>}
            {triggerHealth[j.id] && (
              <span class="error" data-trigger-health={triggerHealth[j.id].status}>
                {" "}
                {triggerHealth[j.id].message ?? HEALTH_LABELS[triggerHealth[j.id].status]}
              </span>
            )}
            <div class="row">
              <button
                type="button"
                onClick={() => {
                  const at = settled;
                  queuedAt.current = at;
                  // A run quick enough to settle before the notice shows has already run.
                  void act(() => rt.runNow(j.id), RUN_QUEUED).then(() => {
                    if (rt.runsChanged.peek() > at) setNotice((n) => (n === RUN_QUEUED ? null : n));
                  });
                }}
              >
                Run now
              </button>
              <button type="button" onClick={() => void edit(j)}>
                Edit
              </button>
              {confirmDelete === j.id ? (
                <>
                  <span>Delete {j.label}?</span>
                  <button
                    type="button"
                    class="task-delete-confirm"
                    onClick={() => {
                      setConfirmDelete(null);
                      void act(() => rt.jobs.deleteScheduledJob(j.id), "Task deleted");
                    }}
                  >
                    Delete
                  </button>
                  <button type="button" onClick={() => setConfirmDelete(null)}>
                    Keep
                  </button>
                </>
              ) : (
                <button type="button" class="task-delete" onClick={() => setConfirmDelete(j.id)}>
                  Delete
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>

      <h3>Runs</h3>
      <ul class="list">
        {runs.map((r) => (
          <li key={r.id} data-run-id={r.id}>
            <strong>{r.label}</strong>{" "}
            <span class="muted">
              {r.status} · {when(r.completedAt ?? r.claimedAt ?? r.scheduledFor)} · attempts {r.attemptCount} ·
              deliveries {attempts[r.id] ?? 0}
            </span>
            {r.error && <span class="error"> {r.error}</span>}
            {r.status === "pending" && (
              <button
                type="button"
                onClick={() => void tool("configure_scheduled_run", { action: "cancel", dispatch_id: r.id })}
              >
                Cancel
              </button>
            )}
            {(r.status === "failed" || r.status === "completed" || r.status === "cancelled") && (
              <button
                type="button"
                onClick={() => void tool("configure_scheduled_run", { action: "retry", dispatch_id: r.id })}
              >
                Retry
              </button>
            )}
          </li>
        ))}
      </ul>

      <h3>Inbox</h3>
      {inbox.length === 0 && <p class="muted">Results saved to the inbox appear here.</p>}
      <ul class="list">
        {inbox.map((i) => (
          <li key={i.id} class="inbox-item" data-inbox-id={i.id}>
            <details>
              <summary>
                <strong>{i.result.title}</strong> <span class="muted">{when(i.at)}</span>
                <div>{i.result.summary}</div>
              </summary>
              <div class="inbox-result">
                <Markdown text={i.result.body_markdown} open={openLink} />
                {knownProvider(shell.providers.value, i.result.provider_id) && (
                  <p class="muted">
                    {providerName(shell.providers.value, i.result.provider_id)} · {i.result.model}
                  </p>
                )}
                <button
                  type="button"
                  class="inbox-open"
                  onClick={() => {
                    shell.openView(null);
                    requestedConversation.value = i.result.conversation_id;
                  }}
                >
                  Open the conversation
                </button>
              </div>
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}

function TaskEditor(props: {
  draft: TaskDraft;
  set: (p: Partial<TaskDraft>) => void;
  providers: unknown[];
  offered: TriggerProvider[] | null;
  targets: DeliveryTargets;
  onSave: () => void;
  onCancel: () => void;
}) {
  const { draft: d, set } = props;
  const { routes, emailAccounts } = props.targets;
  const text = (k: keyof TaskDraft) => (e: Event) => set({ [k]: (e.target as HTMLInputElement).value });
  const check = (k: keyof TaskDraft) => (e: Event) => set({ [k]: (e.target as HTMLInputElement).checked });
  const providerIds = props.providers
    .map((p) => (p && typeof p === "object" && "id" in p ? String(p.id) : ""))
    .filter(Boolean);
  // A saved task whose provider is gone still shows (and keeps) its id.
  if (d.providerId && !providerIds.includes(d.providerId)) providerIds.push(d.providerId);
  const needsModel =
    d.taskType !== "reminder" ||
    d.agentInstructions.trim() !== "" ||
    (d.sourceServerId !== "" && d.sourceToolName !== "");
  return (
    <form
      class="task-editor"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <label class="field">
        Type
        <select value={d.taskType} onChange={text("taskType")}>
          <option value="reminder">Reminder</option>
          <option value="prompt">Prompt task</option>
          <option value="watcher">Watcher</option>
          {d.taskType === "extension" && <option value="extension">Extension action</option>}
        </select>
      </label>
      <label class="field">
        Label
        <input value={d.label} onInput={text("label")} />
      </label>
      <label class="field">
        When
        <select
          value={d.schedule}
          onChange={(e) => set({ schedule: (e.target as HTMLSelectElement).value as ScheduleMode })}
        >
          <option value="daily">Every day</option>
          <option value="weekdays">Weekdays</option>
          <option value="weekly">Every week</option>
          <option value="raw">Cron expression</option>
          <option value="once">Once</option>
          <option value="manual">Only when started by hand</option>
          <option value="folder">When files change in a folder</option>
          <option value="app">When a connected app reports an event</option>
        </select>
      </label>
      {d.schedule === "app" && <AppTriggerEditor draft={d} set={set} offered={props.offered} />}
      {(d.schedule === "daily" || d.schedule === "weekdays" || d.schedule === "weekly") && (
        <div class="row">
          <input type="time" aria-label="Time" value={d.time} onInput={text("time")} />
          {d.schedule === "weekly" && (
            <select
              aria-label="Weekday"
              value={String(d.weekday)}
              onChange={(e) => set({ weekday: Number((e.target as HTMLSelectElement).value) })}
            >
              {WEEKDAYS.map((w, i) => (
                <option value={String(i)}>{w}</option>
              ))}
            </select>
          )}
        </div>
      )}
      {d.schedule === "raw" && <input aria-label="Cron expression" value={d.expression} onInput={text("expression")} />}
      {d.schedule === "once" && (
        <input type="datetime-local" aria-label="Run at" value={d.runAt} onInput={text("runAt")} />
      )}
      {d.schedule === "folder" && (
        <div class="row">
          <input aria-label="Folder" placeholder="Folder path" value={d.folderPath} onInput={text("folderPath")} />
          <input aria-label="File patterns" placeholder="*.md, *.pdf" value={d.patterns} onInput={text("patterns")} />
        </div>
      )}

      {d.taskType === "prompt" && (
        <label class="field">
          Prompt
          <textarea value={d.prompt} onInput={text("prompt")} />
        </label>
      )}
      {d.taskType === "reminder" && (
        <>
          <label class="field">
            Message
            <input value={d.message} onInput={text("message")} />
          </label>
          <label class="field">
            Details
            <textarea value={d.details} onInput={text("details")} />
          </label>
          <label class="field">
            Agent instructions (optional: lets a model prepare the reminder)
            <textarea value={d.agentInstructions} onInput={text("agentInstructions")} />
          </label>
        </>
      )}
      {(d.taskType === "watcher" || d.taskType === "reminder") && (
        <div class="row">
          <input
            aria-label="Source server"
            placeholder="Source server"
            value={d.sourceServerId}
            onInput={text("sourceServerId")}
          />
          <input
            aria-label="Source tool"
            placeholder="Source tool"
            value={d.sourceToolName}
            onInput={text("sourceToolName")}
          />
        </div>
      )}
      {d.taskType === "watcher" && (
        <label class="field">
          What to look for
          <textarea value={d.watchInstructions} onInput={text("watchInstructions")} />
        </label>
      )}
      {needsModel && (
        <div class="row">
          <select aria-label="Provider" value={d.providerId} onChange={text("providerId")}>
            <option value="">Provider…</option>
            {providerIds.map((id) => (
              <option value={id}>{providerName(props.providers, id)}</option>
            ))}
          </select>
          <input aria-label="Model" placeholder="Model" value={d.model} onInput={text("model")} />
        </div>
      )}
      {d.taskType !== "watcher" && needsModel && (
        <div class="row">
          <label>
            <input type="checkbox" checked={d.allowShellAccess} onChange={check("allowShellAccess")} /> Shell
          </label>
          <label>
            <input type="checkbox" checked={d.allowWebAccess} onChange={check("allowWebAccess")} /> Web
          </label>
          <label>
            <input type="checkbox" checked={d.allowWebSearch} onChange={check("allowWebSearch")} /> Web search
          </label>
          <label>
            <input type="checkbox" checked={d.dataProtectionEnabled} onChange={check("dataProtectionEnabled")} /> Data
            protection
          </label>
        </div>
      )}

      <fieldset>
        <legend>Deliver to</legend>
        <div class="muted">{destinationLabel({ kind: "in_app", config: {} })}</div>
        <label>
          <input type="checkbox" checked={d.desktopAlert} onChange={check("desktopAlert")} />{" "}
          {destinationLabel({ kind: "desktop_notification", config: {} })}
        </label>
        <label class="row">
          Remote route
          <select aria-label="Remote route" value={d.routeId} onChange={text("routeId")}>
            <option value="">None</option>
            {routes.map((r) => (
              <option value={r.id}>{`${r.name} · ${r.channelName ?? "connection missing"}`}</option>
            ))}
            {d.routeId && !routes.some((r) => r.id === d.routeId) && (
              <option value={d.routeId}>{`${d.routeId} (not configured)`}</option>
            )}
          </select>
        </label>
        <div class="row">
          <label class="row">
            Email
            <select aria-label="Email account" value={d.emailAccountId} onChange={text("emailAccountId")}>
              <option value="">{emailAccounts.length ? "None" : "No sending account connected"}</option>
              {emailAccounts.map((a) => (
                <option value={a.id}>{a.label}</option>
              ))}
              {d.emailAccountId && !emailAccounts.some((a) => a.id === d.emailAccountId) && (
                <option value={d.emailAccountId}>{`${d.emailAccountId} (not connected)`}</option>
              )}
            </select>
          </label>
          <input
            aria-label="Email recipients"
            placeholder="Recipients, separated by commas"
            value={d.emailTo}
            onInput={text("emailTo")}
          />
        </div>
        <div class="row">
          <input aria-label="MCP server" placeholder="MCP server" value={d.mcpServerId} onInput={text("mcpServerId")} />
          <input aria-label="MCP tool" placeholder="MCP tool" value={d.mcpToolName} onInput={text("mcpToolName")} />
        </div>
        {d.otherDestinations.map((o) => (
          <div class="muted">{destinationLabel({ kind: o.kind, config: o.config ?? {} })}</div>
        ))}
        <label class="muted">
          <input type="checkbox" disabled /> Attach run files (not yet available)
        </label>
      </fieldset>
      <div class="row">
        <button type="submit">Save</button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

// Provider and trigger choice with the trigger's settings form.
function AppTriggerEditor(props: {
  draft: TaskDraft;
  set: (p: Partial<TaskDraft>) => void;
  offered: TriggerProvider[] | null;
}) {
  const { draft: d, set, offered } = props;
  const newId = () => crypto.randomUUID();
  // A new draft starts on the first offered provider's first trigger.
  useEffect(() => {
    if (!d.app && offered?.length) set({ app: chooseAppTrigger(null, offered[0], undefined, newId) });
  }, [offered, d.app === null]);
  if (offered === null) return <p class="muted">Loading connected apps…</p>;
  const provider = findProvider(offered, d.app);
  if (offered.length === 0 && !d.app) {
    return (
      <p class="muted">
        No connected app can start tasks yet. Connect an email account that may be watched, or add an extension with
        task triggers.
      </p>
    );
  }
  if (!d.app) return null;
  const trigger = provider?.triggers.find((t) => t.id === d.app?.triggerId);
  const pick = (p: TriggerProvider | undefined, triggerId?: string) =>
    p && set({ app: chooseAppTrigger(d.app, p, triggerId, newId) });
  const setConfig = (config: JsonObject) => d.app && set({ app: { ...d.app, config } });
  return (
    <fieldset class="app-trigger">
      <legend>Connected app</legend>
      <div class="row">
        <select
          aria-label="Trigger provider"
          value={provider ? providerKey(provider.extensionId, provider.id) : ""}
          onChange={(e) =>
            pick(offered.find((p) => providerKey(p.extensionId, p.id) === (e.target as HTMLSelectElement).value))
          }
        >
          {!provider && <option value="">{d.app?.providerName || "Choose…"} (not available now)</option>}
          {offered.map((p) => (
            <option value={providerKey(p.extensionId, p.id)}>{p.name}</option>
          ))}
        </select>
        <select
          aria-label="Trigger"
          value={d.app?.triggerId ?? ""}
          disabled={!provider}
          onChange={(e) => pick(provider, (e.target as HTMLSelectElement).value)}
        >
          {!trigger && <option value={d.app?.triggerId ?? ""}>{d.app?.triggerName || "Choose…"}</option>}
          {provider && pollingTriggers(provider).map((t) => <option value={t.id}>{t.name}</option>)}
        </select>
      </div>
      {provider?.description && <div class="muted">{provider.description}</div>}
      {trigger?.description && <div class="muted">{trigger.description}</div>}
      {!provider && <p class="muted">This trigger source is not available now; its settings are kept as they are.</p>}
      {trigger &&
        configFields(trigger.configSchema).map((f) => (
          <ConfigInput
            key={f.key}
            field={f}
            value={d.app?.config[f.key]}
            onChange={(v) => setConfig(withFieldValue(d.app?.config ?? {}, f, v))}
          />
        ))}
    </fieldset>
  );
}

// A stored value in its field; a value that is not a scalar shows as its JSON.
const shownValue = (v: unknown): string =>
  v === undefined
    ? ""
    : typeof v === "string"
      ? v
      : typeof v === "number" || typeof v === "boolean"
        ? String(v)
        : JSON.stringify(v);

function ConfigInput(props: {
  field: ConfigField;
  value: unknown;
  onChange: (v: string | number | boolean | undefined) => void;
}) {
  const { field: f, value } = props;
  const label = `${f.title}${f.required ? "" : " (optional)"}`;
  if (f.kind === "boolean") {
    return (
      <label class="field" title={f.description}>
        <input
          type="checkbox"
          data-config-key={f.key}
          checked={value === true}
          onChange={(e) => props.onChange(fieldValue(f, (e.target as HTMLInputElement).checked))}
        />{" "}
        {f.title}
      </label>
    );
  }
  return (
    <label class="field">
      {label}
      {f.kind === "choice" ? (
        <select
          data-config-key={f.key}
          value={shownValue(value)}
          onChange={(e) => props.onChange(fieldValue(f, (e.target as HTMLSelectElement).value))}
        >
          {!f.required && <option value="">—</option>}
          {(f.options ?? []).map((o) => (
            <option value={String(o.value)}>{o.label}</option>
          ))}
        </select>
      ) : (
        <input
          data-config-key={f.key}
          {...(f.kind === "text"
            ? { type: "text" as const }
            : { type: "number" as const, step: f.kind === "integer" ? "1" : "any" })}
          value={shownValue(value)}
          onInput={(e) => props.onChange(fieldValue(f, (e.target as HTMLInputElement).value))}
        />
      )}
      {f.description && <span class="muted">{f.description}</span>}
    </label>
  );
}
