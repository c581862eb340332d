// The cloud account store: the face the window, the tools and the scheduler use for the account
// kept on this device. Its parts are sign-in (`signIn`, account-sign-in.ts), the device actions and
// recovery (`devices`, account-devices.ts) and the sync runs (`runs`, account-runs.ts), which
// callers use directly; each takes the account record (account-state.ts: the view and the stored
// state) and the services it calls. The store itself loads and refreshes the account, signs out and
// flushes before the window closes.
import { failureText, isSessionFailure } from "./api";
import { AccountDevices } from "./account-devices";
import { AccountReader } from "./account-refresh";
import { AccountSyncRuns } from "./account-runs";
import { AccountSignIn } from "./account-sign-in";
import { AccountRecord, authLogOf, emptyView, NOT_CONFIGURED, type AccountDeps, type AuthLog } from "./account-state";
import type { CloudService } from "./service";

export class CloudAccountStore {
  readonly view;
  readonly signIn: AccountSignIn;
  readonly devices: AccountDevices;
  readonly runs: AccountSyncRuns;
  private readonly record: AccountRecord;
  private readonly reader: AccountReader;
  private readonly cloud: CloudService | null;
  private readonly authLog: AuthLog;
  private loadStarted = false;

  constructor(deps: AccountDeps) {
    const { host, cloud, ui } = deps;
    this.cloud = cloud.service;
    this.authLog = authLogOf(host.log);
    this.record = new AccountRecord(host.transport, cloud.service !== null);
    this.view = this.record.view;
    this.reader = new AccountReader(this.record, cloud.service, this.authLog, host.devBuild);
    this.runs = new AccountSyncRuns(this.record, cloud.sync, host.env, ui.reloadLists, host.log);
    this.signIn = new AccountSignIn({
      record: this.record,
      reader: this.reader,
      runs: this.runs,
      cloud: cloud.service,
      signInBase: cloud.signInBase,
      env: host.env,
      settings: host.settings,
      platform: host.platform,
      randomUuid: host.randomUuid,
      ui,
      authLog: this.authLog,
    });
    this.devices = new AccountDevices(this.record, this.reader, this.runs, cloud.service, this.authLog);
  }

  async load(): Promise<void> {
    const s = this.record;
    if (this.loadStarted || s.view.value.loading || s.view.value.loaded) return;
    this.loadStarted = true;
    s.patch({ loading: true });
    this.authLog("INFO", "load_started", "Loading local cloud sync state.");
    try {
      await s.readStored();
    } catch (err) {
      s.patch({ loading: false, loaded: true, authError: failureText(err, "Failed to load sync state.") });
      return;
    }
    if (!this.cloud) {
      s.patch({ loading: false, loaded: true, authState: s.auth, authError: NOT_CONFIGURED });
      return;
    }
    try {
      await this.reader.refresh();
      s.patch({ loading: false, loaded: true });
      this.authLog("INFO", "load_completed", "Loaded cloud sync state.");
    } catch (err) {
      if (isSessionFailure(err)) await s.expireSession();
      else {
        s.patch({ authError: failureText(err, "Failed to load sync state.") });
        this.authLog("ERROR", "load_failed", "Failed to load cloud sync state.", { error: failureText(err, "") });
      }
      s.patch({ loading: false, loaded: true, authState: s.auth });
    }
  }

  async refreshAccount(): Promise<boolean> {
    const s = this.record;
    if (s.view.value.authBusy) return false;
    s.patch({ authBusy: true });
    try {
      await this.reader.refresh();
      s.patch({ authError: null });
      return true;
    } catch (err) {
      await s.failAuth(err, "Failed to load sync state.");
      return false;
    } finally {
      s.patch({ authBusy: false });
    }
  }

  async signOut(): Promise<boolean> {
    const s = this.record;
    try {
      if (s.auth.sessionToken && this.cloud) {
        try {
          await this.cloud.signOut(s.auth.sessionToken);
        } catch {
          /* ignored: the local sign-out goes on */
        }
      }
      await s.clear();
      s.patch({ ...emptyView(this.cloud !== null), loaded: true });
      this.authLog("INFO", "signed_out", "Signed out of Zudori Didu Rozaz.");
      return true;
    } catch (err) {
      s.patch({ authError: failureText(err, "Failed to sign out.") });
      return false;
    }
  }

  // The window-close flush: one last run of the pending local changes.
  async flushBeforeClose(): Promise<void> {
    if (this.runs.eligible()) await this.runs.syncNow("close");
  }
}
