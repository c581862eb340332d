// The cloud account and data sync section of the settings: sign-in, devices, the recovery key,
// the first-sync choice, start over, sign out and the last sync.
import { useEffect, useRef, useState } from "preact/hooks";
import { type CloudAccountStore, type CloudRuntime, saveDataSync } from "../../cloud";
import { useServices } from "../context";
import { localeDateTime } from "../../intl";

function SignIn({ store }: { store: CloudAccountStore }) {
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const busy = store.view.value.authBusy;
  return (
    <div class="cloud-sign-in">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void store.signIn.requestMagicLink(email);
        }}
      >
        <label class="field">
          Email
          <input
            name="cloud-email"
            type="email"
            value={email}
            onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" disabled={busy || !email.trim()}>
          Email me a sign-in link
        </button>
      </form>
      <div class="row">
        <button type="button" disabled={busy} onClick={() => void store.signIn.startSocial("google")}>
          Continue with Google
        </button>
        <button type="button" disabled={busy} onClick={() => void store.signIn.startSocial("github")}>
          Continue with GitHub
        </button>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void store.signIn.completeCode(code).then((ok) => ok && setCode(""));
        }}
      >
        <label class="field">
          One-time code
          <input
            name="cloud-code"
            autocomplete="one-time-code"
            value={code}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" disabled={busy}>
          Sign in with code
        </button>
      </form>
    </div>
  );
}

function RecoveryKey({ store }: { store: CloudAccountStore }) {
  const [shown, setShown] = useState(false);
  const key = store.view.value.authState.recoveryKey;
  if (!key) return null;
  return (
    <div class="cloud-recovery-key">
      <h4>Recovery key</h4>
      <p class="muted">
        Keep this key somewhere safe. It lets a new device open your synced data when no other device is at hand.
      </p>
      {shown ? (
        <code data-recovery-key="">{key}</code>
      ) : (
        <button type="button" onClick={() => setShown(true)}>
          Show recovery key
        </button>
      )}
      {shown && (
        <button type="button" onClick={() => void navigator.clipboard?.writeText(key).catch(() => {})}>
          Copy
        </button>
      )}
    </div>
  );
}

function Recover({ store }: { store: CloudAccountStore }) {
  const [key, setKey] = useState("");
  return (
    <form
      class="cloud-recover"
      onSubmit={(e) => {
        e.preventDefault();
        void store.devices.recover(key).then((ok) => ok && setKey(""));
      }}
    >
      <p>
        This device is waiting for approval. Approve it from a device that already syncs, or enter your recovery key.
      </p>
      <label class="field">
        Recovery key
        <input
          name="cloud-recovery-key"
          type="password"
          autocomplete="off"
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
      </label>
      <button type="submit" disabled={!key.trim()}>
        Use recovery key
      </button>
    </form>
  );
}

function Devices({ store }: { store: CloudAccountStore }) {
  const s = store.view.value;
  const mine = s.device?.id;
  const approved = s.device?.status === "approved";
  return (
    <div class="cloud-devices">
      <h4>Devices</h4>
      <ul class="list">
        {s.devices.map((d) => (
          <li key={d.id} data-device-id={d.id}>
            <span>
              {String(d.name ?? d.id)}
              {d.id === mine ? " (this device)" : ""}
            </span>{" "}
            <span class="muted">{d.status}</span>
            {d.id !== mine && approved && d.status === "pending" && (
              <button type="button" onClick={() => void store.devices.approve(d.id)}>
                Approve
              </button>
            )}
            {d.id !== mine && approved && d.status === "approved" && (
              <button type="button" onClick={() => void store.devices.revoke(d.id)}>
                Revoke
              </button>
            )}
            {d.id !== mine && approved && (
              <button type="button" onClick={() => void store.devices.remove(d.id)}>
                Remove
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

function FirstSyncChoice({ store }: { store: CloudAccountStore }) {
  const c = store.view.value.firstSyncChoice;
  const [conflict, setConflict] = useState<"keep-this-device" | "keep-cloud">("keep-cloud");
  if (!c) return null;
  return (
    <div class="cloud-first-sync" role="dialog" aria-label="Choose how to sync this device">
      <h4>Choose how to bring this device together with your saved data</h4>
      <ul>
        <li>
          In the cloud: {c.cloudItemCount} items ({c.cloudOnlyCount} only there)
        </li>
        <li>
          On this device: {c.thisDeviceItemCount} items ({c.thisDeviceOnlyCount} only here)
        </li>
        <li>The same on both: {c.identicalItemCount}</li>
        <li>Different on each side: {c.conflictCount}</li>
      </ul>
      {c.conflictCount > 0 && (
        <label class="field">
          When both sides changed an item
          <select
            value={conflict}
            onChange={(e) => setConflict((e.target as HTMLSelectElement).value as typeof conflict)}
          >
            <option value="keep-cloud">Keep the cloud's version</option>
            <option value="keep-this-device">Keep this device's version</option>
          </select>
        </label>
      )}
      <div class="row">
        <button type="button" onClick={() => void store.runs.resolveChoice("merge", conflict)}>
          Merge Safely
        </button>
        <button type="button" onClick={() => void store.runs.resolveChoice("restore-cloud")}>
          Restore from Cloud
        </button>
        <button type="button" onClick={() => void store.runs.resolveChoice("use-this-device")}>
          Use This Device as the Source
        </button>
      </div>
    </div>
  );
}

function DataSyncToggle({ cloud }: { cloud: CloudRuntime }) {
  const { shell, env } = useServices();
  const on = cloud.dataSyncEnabled.value;
  return (
    <label class="field checkbox">
      <input
        type="checkbox"
        name="data-sync-enabled"
        checked={on}
        onChange={(e) => {
          const value = (e.target as HTMLInputElement).checked;
          cloud.dataSyncEnabled.value = value;
          if (shell.db) void saveDataSync(shell.db, env, value).catch(() => {});
        }}
      />
      Sync automatically
    </label>
  );
}

export function CloudSyncSection({ cloud }: { cloud: CloudRuntime }) {
  const ref = useRef<HTMLElement>(null);
  const requests = cloud.syncSettingsRequests.value;
  useEffect(() => {
    if (requests > 0) ref.current?.scrollIntoView?.();
  }, [requests]);
  const store = cloud.store;
  const question = cloud.question.value;
  if (!cloud.ready.value || !store)
    return (
      <section class="cloud-sync" ref={ref}>
        <h3>Data Sync</h3>
        <p class="muted">Loading…</p>
      </section>
    );
  const s = store.view.value;
  const signedIn = !!s.authState.sessionToken;
  return (
    <section class="cloud-sync" id="settings-sync" ref={ref}>
      <h3>Data Sync</h3>
      {question && (
        <div class="cloud-question" role="alertdialog">
          <p>{question.text}</p>
          <button type="button" class="primary" onClick={() => question.answer(true)}>
            Yes
          </button>
          <button type="button" onClick={() => question.answer(false)}>
            No
          </button>
        </div>
      )}
      {cloud.notice.value && (
        <p class="notice" role="status">
          <strong>{cloud.notice.value.title}</strong> {cloud.notice.value.body}
        </p>
      )}
      {/* A build without a sync service says so as a plain note; it is not a failure. */}
      {s.authError && !s.configured && (
        <p class="muted" data-cloud-not-configured="">
          {s.authError}
        </p>
      )}
      {s.authError && s.configured && (
        <p class="error" role="alert" data-cloud-auth-error="">
          {s.authError}
        </p>
      )}
      {!signedIn && s.configured && <SignIn store={store} />}
      {signedIn && (
        <>
          <p>
            Signed in as <strong>{s.user?.email ?? s.authState.userEmail}</strong> on {s.authState.deviceName}
          </p>
          {s.device?.status === "pending" && <Recover store={store} />}
          <RecoveryKey store={store} />
          <Devices store={store} />
          <FirstSyncChoice store={store} />
          <DataSyncToggle cloud={cloud} />
          <div class="row">
            <button
              type="button"
              disabled={s.syncBusy || !store.runs.eligible()}
              onClick={() => void store.runs.syncNow()}
            >
              Sync now
            </button>
            <button
              type="button"
              disabled={s.syncBusy}
              onClick={() => {
                if (confirm("Start over with this device as the source of your synced data?"))
                  void store.devices.resetAccount();
              }}
            >
              Start over
            </button>
            <button type="button" onClick={() => void store.signOut()}>
              Sign out
            </button>
          </div>
          {s.syncBusy && <p class="muted">Syncing…</p>}
          {s.lastSyncSummary && (
            <p data-cloud-last-sync="">
              {s.lastSyncSummary}
              {s.lastSyncAt ? ` (${localeDateTime(new Date(s.lastSyncAt))})` : ""}
            </p>
          )}
          {s.syncError && (
            <p class="error" role="alert">
              {s.syncError}
            </p>
          )}
        </>
      )}
    </section>
  );
}

export default function CloudSettings() {
  const { cloud } = useServices();
  return cloud ? <CloudSyncSection cloud={cloud} /> : null;
}
