// The cloud account store: the face the window, the tools and the scheduler use for the account
// kept on this device. It loads and refreshes the account and signs out itself; sign-in
// (account-sign-in.ts), the device actions and recovery (account-devices.ts) and the sync runs
// (account-runs.ts) work on the state it shares with them (account-state.ts).
import { failureText, isSessionFailure } from "./api";
import { approveDevice, recoverDevice, removeDevice, resetSyncAccount, revokeDevice } from "./account-devices";
import { refreshView } from "./account-refresh";
import { AccountSyncRuns } from "./account-runs";
import { completeSignInCode, handleDeepLink, requestMagicLink, startSocialSignIn } from "./account-sign-in";
import { AccountState, emptyView, NOT_CONFIGURED, type AccountDeps, type AccountView } from "./account-state";
import type { SyncResult } from "./sync";

export { RECOVERY_MISMATCH } from "./account-devices";
export { NEEDS_CHOICE_SUMMARY, REVIEW_SUMMARY } from "./account-runs";
export { SIGN_IN_STARTED_KEY, SIGN_IN_WINDOW_MS } from "./account-sign-in";
export { deviceNameFor, NOT_CONFIGURED, SESSION_EXPIRED } from "./account-state";
export type { AccountDeps, AccountView, AuthState } from "./account-state";

export class CloudAccountStore {
  readonly view;
  private readonly s: AccountState;
  private readonly runs: AccountSyncRuns;
  private loadStarted = false;

  constructor(deps: AccountDeps) {
    this.s = new AccountState(deps);
    this.runs = new AccountSyncRuns(this.s);
    this.view = this.s.view;
  }

  get state(): AccountView {
    return this.s.state;
  }

  async load(): Promise<void> {
    const s = this.s;
    if (this.loadStarted || s.state.loading || s.state.loaded) return;
    this.loadStarted = true;
    s.patch({ loading: true });
    s.authLog("INFO", "load_started", "Loading local cloud sync state.");
    try {
      s.auth = await s.readStored();
    } catch (err) {
      s.patch({ loading: false, loaded: true, authError: failureText(err, "Failed to load sync state.") });
      return;
    }
    if (!s.deps.cloud.service) {
      s.patch({ loading: false, loaded: true, authState: s.auth, authError: NOT_CONFIGURED });
      return;
    }
    try {
      await refreshView(s);
      s.patch({ loading: false, loaded: true });
      s.authLog("INFO", "load_completed", "Loaded cloud sync state.");
    } catch (err) {
      if (isSessionFailure(err)) await s.expireSession();
      else {
        s.patch({ authError: failureText(err, "Failed to load sync state.") });
        s.authLog("ERROR", "load_failed", "Failed to load cloud sync state.", { error: failureText(err, "") });
      }
      s.patch({ loading: false, loaded: true, authState: s.auth });
    }
  }

  async refreshAccount(): Promise<boolean> {
    const s = this.s;
    if (s.state.authBusy) return false;
    s.patch({ authBusy: true });
    try {
      await refreshView(s);
      s.patch({ authError: null });
      return true;
    } catch (err) {
      await s.failAuth(err, "Failed to load sync state.");
      return false;
    } finally {
      s.patch({ authBusy: false });
    }
  }

  // --- sign-in ---

  requestMagicLink(email: string): Promise<boolean> {
    return requestMagicLink(this.s, email);
  }
  startSocialSignIn(provider: string): Promise<void> {
    return startSocialSignIn(this.s, provider);
  }
  completeSignInCode(code: string): Promise<boolean> {
    return completeSignInCode(this.s, this.runs, code);
  }
  // A sign-in callback from a desktop link: either an error text or a one-time code.
  handleDeepLink(result: { code: string } | { error: string }): Promise<void> {
    return handleDeepLink(this.s, this.runs, result);
  }

  // --- devices ---

  approveDevice(id: string): Promise<boolean> {
    return approveDevice(this.s, id);
  }
  revokeDevice(id: string): Promise<boolean> {
    return revokeDevice(this.s, id);
  }
  removeDevice(id: string): Promise<boolean> {
    return removeDevice(this.s, id);
  }
  recoverDevice(recoveryKeyText: string): Promise<boolean> {
    return recoverDevice(this.s, this.runs, recoveryKeyText);
  }
  resetSyncAccount(): Promise<boolean> {
    return resetSyncAccount(this.s, this.runs);
  }

  async signOut(): Promise<boolean> {
    const s = this.s;
    try {
      if (s.auth.sessionToken && s.deps.cloud.service) {
        try {
          await s.deps.cloud.service.signOut(s.auth.sessionToken);
        } catch {
          /* ignored: the local sign-out goes on */
        }
      }
      await s.deps.host.transport.invoke("sync_clear_auth_state");
      s.auth = {};
      s.patch({ ...emptyView(s.deps.cloud.service !== null), loaded: true });
      s.authLog("INFO", "signed_out", "Signed out of Zudori Didu Rozaz.");
      return true;
    } catch (err) {
      s.patch({ authError: failureText(err, "Failed to sign out.") });
      return false;
    }
  }

  // --- sync runs ---

  eligible(): boolean {
    return this.runs.eligible();
  }
  syncNow(trigger = "manual"): Promise<SyncResult | null> {
    return this.runs.syncNow(trigger);
  }
  // The first-sync analysis for the onboarding and the choice dialog.
  previewFirstSyncSetup() {
    return this.runs.preview();
  }
  resolveFirstSyncChoice(resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult | null> {
    return this.runs.resolveChoice(resolution, conflict);
  }
  runOnboardingSync(direction: "down" | "up"): Promise<boolean> {
    return this.runs.onboarding(direction);
  }
  // The window-close flush: one last run of the pending local changes.
  async flushBeforeClose(): Promise<void> {
    if (this.runs.eligible()) await this.runs.syncNow("close");
  }
}
