// E-mail in Settings: the e-mail tool (install, update, remove, delete all data), the accounts that
// sign in with an app password, their direct requests to an agent, and the watcher.
import { useEffect, useState } from "preact/hooks";
import type { AnswerOf } from "../../../contract";
import {
  CAPABILITIES,
  emptyAccountForm,
  inboxCheckRequest,
  lastCheckedText,
  PROVIDERS,
  saveInput,
  senderList,
  type AccountForm,
  type Capability,
  type Security,
} from "../../../email";
import { errorText } from "../../../platform";
import { useServices } from "../../context";
import { agentLabel } from "../agents/label";

type Status = AnswerOf<"email_service_status">;
type Account = Status["accounts"][number];
type Route = NonNullable<AnswerOf<"email_direct_route_get">>;

const CONNECTION: Record<Account["connection"], string> = {
  ready: "Ready",
  checking: "Checking…",
  needs_attention: "Needs attention",
  disabled: "Turned off",
};

export default function EmailSettings() {
  const { transport } = useServices();
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [editing, setEditing] = useState<AccountForm | null>(null);

  const load = () => transport.invoke("email_service_status").then(setStatus, (e) => setError(errorText(e)));
  useEffect(() => {
    void load();
    let off: (() => void) | null = null;
    let gone = false;
    void transport
      .listen("veldra:email-service-changed", () => void load())
      .then(
        (u) => (gone ? u() : (off = u)),
        () => {},
      );
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // One action at a time; its text shows while it runs.
  const run = async (label: string, action: () => Promise<unknown>, done?: string) => {
    setError(null);
    setNote(null);
    setBusy(label);
    try {
      await action();
      if (done) setNote(done);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const install = () =>
    run(status?.installed ? "Updating the Email tool…" : "Installing the Email tool…", async () =>
      setStatus(await transport.invoke("email_service_install_or_update")),
    );
  const remove = () =>
    run("Removing the Email tool…", async () => setStatus(await transport.invoke("email_service_remove")));
  const deleteAll = () =>
    run("Deleting all Email data…", async () => {
      setConfirmDelete(false);
      setStatus(await transport.invoke("email_service_delete"));
    });
  const refreshWatcher = () =>
    run("Waking the watcher…", () => transport.invoke("email_watcher_refresh"), "The watcher checks for new mail now.");

  return (
    <section class="view email-settings" data-view-title="Email">
      <h2>Email</h2>
      {status && (
        <p id="email-status" data-installed={String(status.installed)}>
          {status.statusMessage}
          {status.version && <span class="muted"> Version {status.version}.</span>}
          {status.updateAvailable && <span class="badge">Update available</span>}
        </p>
      )}
      {status && !status.supported && <p class="muted">Email is not available on this computer.</p>}
      <div class="row">
        <button
          type="button"
          id="email-install"
          disabled={!!busy || status?.supported === false}
          onClick={() => void install()}
          title={
            status?.installed
              ? "Install the latest Email tool"
              : "Download and install the Email tool, so accounts can be added"
          }
        >
          {status?.installed ? "Update" : "Enable Email"}
        </button>
        {status?.installed && (
          <button type="button" id="email-remove" disabled={!!busy} onClick={() => void remove()}>
            Remove
          </button>
        )}
        <button
          type="button"
          id="email-watcher-refresh"
          disabled={!!busy || !status?.installed}
          title={status?.installed ? undefined : "Enable Email and add an account first"}
          onClick={() => void refreshWatcher()}
        >
          Check for new mail now
        </button>
        {confirmDelete ? (
          <>
            <button
              type="button"
              id="email-delete-confirm"
              class="danger"
              disabled={!!busy}
              onClick={() => void deleteAll()}
            >
              Delete accounts, passwords and the tool
            </button>
            <button type="button" onClick={() => setConfirmDelete(false)}>
              Keep
            </button>
          </>
        ) : (
          <button type="button" id="email-delete" disabled={!!busy} onClick={() => setConfirmDelete(true)}>
            Delete all Email data
          </button>
        )}
      </div>
      {busy && (
        <p class="row" id="email-busy">
          <progress aria-label={busy} /> {busy}
        </p>
      )}
      {note && (
        <p class="muted" id="email-note">
          {note}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="email-error">
          {error}
        </p>
      )}

      <h3>Accounts</h3>
      {status && status.accounts.length === 0 && <p class="muted">No Email accounts yet.</p>}
      <ul class="list email-accounts">
        {status?.accounts.map((a) => (
          <AccountRow
            key={a.id}
            account={a}
            busy={!!busy}
            run={run}
            reload={load}
            edit={() => setEditing({ ...emptyAccountForm(), ...formOf(a) })}
          />
        ))}
      </ul>
      {editing ? (
        <AccountEditor
          form={editing}
          busy={!!busy}
          cancel={() => setEditing(null)}
          existing={(address) => (status?.accounts ?? []).find((a) => sameAddress(a.address, address)) ?? null}
          save={(f) =>
            void run(
              "Saving the account…",
              async () => {
                const saved = await transport.invoke("email_account_save_app_password", { input: saveInput(f) });
                setEditing(null);
                await load();
                // A saved account waits in "Checking…" until it is checked: the page checks it now, as
                // "Check connection" does, and its row follows the outcome.
                if (saved.connection === "checking")
                  void transport.invoke("email_account_verify", { accountId: saved.id }).then(
                    () => load(),
                    (e) => setError(errorText(e)),
                  );
              },
              "The account is saved.",
            )
          }
        />
      ) : (
        <button
          type="button"
          id="email-add-account"
          disabled={!status?.installed}
          onClick={() => setEditing(emptyAccountForm())}
        >
          Add an account
        </button>
      )}
    </section>
  );
}

// Whether two addresses name the same account, as the back-end matches them (trimmed, A to Z in
// either case).
function sameAddress(a: string, b: string): boolean {
  const fold = (x: string) => x.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  return fold(a) === fold(b);
}

// An account's stored settings as the editor's starting values (the password is never read back).
function formOf(a: Account): Partial<AccountForm> {
  const s = a.settings;
  return {
    accountId: a.id,
    address: a.address,
    displayName: a.displayName ?? "",
    provider: a.provider as AccountForm["provider"],
    capabilities: a.capabilities,
    incomingHost: s.incomingHost,
    incomingPort: String(s.incomingPort),
    incomingSecurity: s.incomingSecurity,
    incomingUsername: s.incomingUsername,
    outgoingHost: s.outgoingHost,
    outgoingPort: String(s.outgoingPort),
    outgoingSecurity: s.outgoingSecurity,
    outgoingUsername: s.outgoingUsername,
  };
}

type Run = (label: string, action: () => Promise<unknown>, done?: string) => Promise<void>;

function AccountRow({
  account: a,
  busy,
  run,
  reload,
  edit,
}: {
  account: Account;
  busy: boolean;
  run: Run;
  reload: () => Promise<void>;
  edit: () => void;
}) {
  const { transport } = useServices();
  const [showRoute, setShowRoute] = useState(false);
  const [cursor, setCursor] = useState<string | null>(null);
  const [check, setCheck] = useState<string | null>(null);
  const verify = () =>
    run("Checking the connection…", async () => {
      await transport.invoke("email_account_verify", { accountId: a.id });
      await reload();
    });
  const toggle = (cap: Capability, on: boolean) =>
    run("Saving the permissions…", async () => {
      const capabilities = on ? [...a.capabilities, cap] : a.capabilities.filter((c) => c !== cap);
      await transport.invoke("email_account_update_capabilities", { accountId: a.id, capabilities });
      await reload();
    });
  const remove = () =>
    run("Removing the account…", async () => {
      await transport.invoke("email_account_remove", { accountId: a.id });
      await reload();
    });
  // Also wakes the watcher, so that requests waiting in the inbox are answered now, not at its
  // next round.
  const checkInbox = () =>
    run("Checking the inbox…", async () => {
      await transport.invoke("email_watcher_refresh");
      const r = await transport.invoke("email_check_trigger", { request: inboxCheckRequest(a.id, cursor) });
      if (r.nextCursor) setCursor(r.nextCursor);
      const n = r.events.length;
      setCheck(
        `${r.health.message ?? r.health.status}${n ? ` ${n === 1 ? "1 new message." : `${n} new messages.`}` : ""}`,
      );
    });
  return (
    <li data-email-account-id={a.id} data-connection={a.connection}>
      <div class="row">
        <strong class="email-address">{a.displayName ? `${a.displayName} <${a.address}>` : a.address}</strong>
        <span class="tag">{PROVIDERS.find(([p]) => p === a.provider)?.[1] ?? a.provider}</span>
        <span class="email-connection">{CONNECTION[a.connection]}</span>
      </div>
      {a.issue && (
        <p class="error" role="alert">
          {a.issue.message}
        </p>
      )}
      {a.lastCheckedAt && <p class="muted email-checked">{lastCheckedText(a.lastCheckedAt)}</p>}
      <div class="row">
        {CAPABILITIES.map(([cap, label]) => (
          <label key={cap}>
            <input
              type="checkbox"
              name={`cap-${cap}`}
              checked={a.capabilities.includes(cap)}
              disabled={busy}
              onChange={(e) => void toggle(cap, (e.target as HTMLInputElement).checked)}
            />{" "}
            {label}
          </label>
        ))}
      </div>
      <div class="row">
        <button type="button" class="email-verify" disabled={busy} onClick={() => void verify()}>
          Check connection
        </button>
        <button type="button" class="email-edit" disabled={busy} onClick={edit}>
          Edit
        </button>
        {a.capabilities.includes("watch") && (
          <button type="button" class="email-check-inbox" disabled={busy} onClick={() => void checkInbox()}>
            Check inbox
          </button>
        )}
        <button type="button" class="email-route-toggle" onClick={() => setShowRoute(!showRoute)}>
          Direct requests
        </button>
        <button type="button" class="email-account-remove" disabled={busy} onClick={() => void remove()}>
          Remove
        </button>
      </div>
      {check && <p class="muted email-check-result">{check}</p>}
      {showRoute && <DirectRoute accountId={a.id} />}
    </li>
  );
}

function DirectRoute({ accountId }: { accountId: string }) {
  const { transport, registry } = useServices();
  const agents = registry.agents.list.value;
  const [route, setRoute] = useState<Route | null | undefined>(undefined);
  const [botId, setBotId] = useState("");
  const [senders, setSenders] = useState("");
  const [enabled, setEnabled] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);

  const show = (r: Route | null) => {
    setRoute(r);
    setBotId(r?.botId ?? agents[0]?.id ?? "");
    setSenders(r?.allowedSenders.join("\n") ?? "");
    setEnabled(r?.enabled ?? true);
  };
  useEffect(() => {
    transport.invoke("email_direct_route_get", { accountId }).then(show, (e) => setError(errorText(e)));
  }, [accountId]);
  const act = async (action: () => Promise<void>, done: string) => {
    setError(null);
    setSaved(null);
    try {
      await action();
      setSaved(done);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const save = () =>
    act(
      async () =>
        show(
          await transport.invoke("email_direct_route_save", {
            input: { accountId, botId, allowedSenders: senderList(senders), enabled },
          }),
        ),
      "Direct requests are saved.",
    );
  const remove = () =>
    act(async () => {
      await transport.invoke("email_direct_route_remove", { accountId });
      show(null);
    }, "Direct requests are turned off.");

  if (route === undefined && !error) return <p class="muted">Loading…</p>;
  return (
    <fieldset class="email-route" data-route-id={route?.id ?? ""}>
      <legend>Direct requests</legend>
      <p class="muted">New mail from these senders goes to the agent, which answers in the same thread.</p>
      <label class="field">
        Agent
        <select name="route-bot" value={botId} onChange={(e) => setBotId((e.target as HTMLSelectElement).value)}>
          {!agents.some((a) => a.id === botId) && <option value={botId}>{botId || "Choose an agent"}</option>}
          {agents.map((a) => (
            <option key={a.id} value={a.id}>
              {agentLabel(a, registry)}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        Allowed senders (addresses or @domains, one per line)
        <textarea
          name="route-senders"
          rows={3}
          value={senders}
          onInput={(e) => setSenders((e.target as HTMLTextAreaElement).value)}
        />
      </label>
      <label>
        <input
          type="checkbox"
          name="route-enabled"
          checked={enabled}
          onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)}
        />{" "}
        On
      </label>
      <div class="row">
        <button type="button" class="email-route-save" onClick={() => void save()}>
          Save
        </button>
        {route && (
          <button type="button" class="email-route-remove" onClick={() => void remove()}>
            Turn off
          </button>
        )}
      </div>
      {saved && <p class="muted">{saved}</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </fieldset>
  );
}

function AccountEditor({
  form,
  busy,
  save,
  cancel,
  existing,
}: {
  form: AccountForm;
  busy: boolean;
  save: (f: AccountForm) => void;
  cancel: () => void;
  // The saved account that has this address, if any: a new account saved under it replaces it.
  existing: (address: string) => Account | null;
}) {
  const [f, setF] = useState(form);
  const [error, setError] = useState<string | null>(null);
  const [replacing, setReplacing] = useState<Account | null>(null);
  const set = <K extends keyof AccountForm>(k: K, v: AccountForm[K]) => setF((x) => ({ ...x, [k]: v }));
  const text = (k: keyof AccountForm, label: string, secret = false) => {
    const props = {
      name: `email-${k}`,
      value: f[k] as string,
      onInput: (e: Event) => set(k, (e.target as HTMLInputElement).value as never),
    };
    return (
      <label class="field">
        {label}
        {secret ? <input type="password" {...props} /> : <input type="text" {...props} />}
      </label>
    );
  };
  const security = (k: "incomingSecurity" | "outgoingSecurity") => (
    <label class="field">
      Security
      <select
        name={`email-${k}`}
        value={f[k]}
        onChange={(e) => set(k, (e.target as HTMLSelectElement).value as Security)}
      >
        <option value="tls">TLS</option>
        <option value="start_tls">STARTTLS</option>
      </select>
    </label>
  );
  const submit = (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      saveInput(f);
      const other = f.accountId ? null : existing(f.address);
      if (other) setReplacing(other);
      else save(f);
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <form class="email-account-editor" onSubmit={submit}>
      <h3>{f.accountId ? "Edit account" : "Add an account"}</h3>
      {text("address", "Email address")}
      {text("displayName", "Name shown to recipients")}
      <label class="field">
        Provider
        <select
          name="email-provider"
          value={f.provider}
          onChange={(e) => set("provider", (e.target as HTMLSelectElement).value as AccountForm["provider"])}
        >
          {PROVIDERS.map(([p, label]) => (
            <option key={p} value={p}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {text("password", f.accountId ? "App password (leave empty to keep it)" : "App password", true)}
      <div class="row">
        {CAPABILITIES.map(([cap, label]) => (
          <label key={cap}>
            <input
              type="checkbox"
              name={`email-cap-${cap}`}
              checked={f.capabilities.includes(cap)}
              onChange={(e) =>
                set(
                  "capabilities",
                  (e.target as HTMLInputElement).checked
                    ? [...f.capabilities, cap]
                    : f.capabilities.filter((c) => c !== cap),
                )
              }
            />{" "}
            {label}
          </label>
        ))}
      </div>
      {f.provider === "other" && (
        <>
          <fieldset>
            <legend>Incoming mail (IMAP)</legend>
            {text("incomingHost", "Server")}
            {text("incomingPort", "Port")}
            {security("incomingSecurity")}
            {text("incomingUsername", "User name")}
          </fieldset>
          <fieldset>
            <legend>Outgoing mail (SMTP)</legend>
            {text("outgoingHost", "Server")}
            {text("outgoingPort", "Port")}
            {security("outgoingSecurity")}
            {text("outgoingUsername", "User name")}
          </fieldset>
        </>
      )}
      {replacing ? (
        <div class="email-replace" role="alertdialog" aria-labelledby="email-replace-question">
          <p id="email-replace-question">An account for {replacing.address} exists. Replace it?</p>
          <p class="muted">Its settings and app password give way to the ones in this form.</p>
          <div class="row">
            <button
              type="button"
              class="danger"
              id="email-replace-confirm"
              disabled={busy}
              onClick={() => {
                setReplacing(null);
                save(f);
              }}
            >
              Replace
            </button>
            <button type="button" id="email-replace-keep" onClick={() => setReplacing(null)}>
              Keep the saved one
            </button>
          </div>
        </div>
      ) : (
        <div class="row">
          <button type="submit" id="email-account-save" disabled={busy}>
            Save
          </button>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
