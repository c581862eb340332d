// The cloud account store: the account state kept on this device (by the back-end, in the
// credential store), the account operations (sign-in, refresh with the first device's bootstrap,
// device approval, revocation and removal, recovery, start over, sign-out) and the sync runs.
import { signal } from "@preact/signals";
import { safeGet, safeRemove, safeSet, type Env, type Transport } from "../platform";
import { failureText, isSessionFailure, type LogSink } from "./api";
import {
  newDeviceKeyPair,
  newRecoveryKey,
  newRootKey,
  recoveryProof,
  RecoveryKeyMismatch,
  rootKeyFingerprint,
  rootKeyProofSecret,
  unwrapDeviceEnvelope,
  unwrapRecoveryEnvelope,
  wrapForDevice,
  wrapForRecovery,
} from "./keys";
import type { CloudDevice, CloudService, CloudUser, ExchangeAnswer, SyncAccountInfo } from "./service";
import type { FirstSyncSummary, SyncEngine, SyncResult } from "./sync";
import { lastSyncSummary } from "./summary";

export interface AuthState {
  sessionToken?: string | null;
  userId?: string | null;
  userEmail?: string | null;
  userName?: string | null;
  deviceId?: string | null;
  deviceName?: string | null;
  devicePublicKey?: string | null;
  devicePrivateKey?: string | null;
  remoteEncryptionPublicKey?: string | null;
  remoteEncryptionPrivateKey?: string | null;
  rootKey?: string | null;
  recoveryKey?: string | null;
  rootKeyFingerprint?: string | null;
}

export interface AccountView {
  configured: boolean;
  loaded: boolean;
  loading: boolean;
  authBusy: boolean;
  promoBusy: boolean;
  syncBusy: boolean;
  user: CloudUser | null;
  device: CloudDevice | null;
  devices: CloudDevice[];
  syncAccount: SyncAccountInfo | null;
  cloudPromos: unknown[];
  authState: AuthState;
  authError: string | null;
  syncError: string | null;
  lastSyncAt: string | null;
  lastSyncSummary: string | null;
  firstSyncChoice: FirstSyncSummary | null;
}

export const SESSION_EXPIRED = "Your Cloud Sync session expired. Sign in again to continue syncing.";
export const NOT_CONFIGURED = "Zudori Didu Rozaz is not configured for this build.";
export const RECOVERY_MISMATCH =
  "That recovery key didn't match. Double-check for typos, extra spaces, or missing characters.";
export const NEEDS_CHOICE_SUMMARY =
  "Choose how to bring this device together with your saved data before syncing continues.";
export const REVIEW_SUMMARY = "Review what will be replaced before finishing setup on this device.";
export const SIGN_IN_WINDOW_MS = 15 * 60 * 1000;
export const SIGN_IN_STARTED_KEY = "veldraorlix:cloud-sign-in-started-at";
const INSTALL_ID_KEY = "sync.install_id";

export interface AccountDeps {
  transport: Transport;
  env: Env;
  service: CloudService | null;
  signInBase?: string | null;
  sync: SyncEngine;
  settings: { get(key: string): Promise<string | null>; set(key: string, value: string): Promise<void> };
  log?: LogSink;
  platform?: string;
  devBuild?: boolean;
  openUrl?: (url: string) => Promise<void>;
  notify?: (title: string, body: string) => void;
  // Asks the user a yes/no question ("Sign in as <email>?").
  confirm?: (text: string) => Promise<boolean>;
  // Reloads the application's lists after a sync run (providers, conversations, agents, ...).
  reloadLists?: () => Promise<void>;
  dataSyncEnabled?: () => boolean;
  randomUuid?: () => string;
}

function emptyView(configured: boolean): AccountView {
  return {
    configured,
    loaded: false,
    loading: false,
    authBusy: false,
    promoBusy: false,
    syncBusy: false,
    user: null,
    device: null,
    devices: [],
    syncAccount: null,
    cloudPromos: [],
    authState: {},
    authError: null,
    syncError: null,
    lastSyncAt: null,
    lastSyncSummary: null,
    firstSyncChoice: null,
  };
}

export function deviceNameFor(platform: string | undefined): string {
  const p = (platform ?? "").toLowerCase();
  const os = p.includes("mac")
    ? "macOS"
    : p.includes("win")
      ? "Windows"
      : p.includes("iphone") || p.includes("ipad") || p.includes("ios")
        ? "iOS"
        : p.includes("android")
          ? "Android"
          : p.includes("linux")
            ? "Linux"
            : (platform ?? "").trim() || "Desktop";
  return `Veldra Fenn on ${os}`;
}

interface Refreshed {
  user: CloudUser | null;
  device: CloudDevice | null;
  devices: CloudDevice[];
  syncAccount: SyncAccountInfo | null;
  cloudPromos: unknown[];
}

export class CloudAccountStore {
  readonly view;
  private auth: AuthState = {};
  private guidedRun = false;
  private loadStarted = false;

  constructor(private readonly deps: AccountDeps) {
    this.view = signal<AccountView>(emptyView(deps.service !== null));
  }

  get state(): AccountView {
    return this.view.value;
  }
  private patch(p: Partial<AccountView>) {
    this.view.value = { ...this.view.value, ...p };
  }
  private log(
    level: "INFO" | "WARN" | "ERROR",
    target: string,
    event: string,
    message: string,
    context?: Record<string, unknown>,
  ) {
    this.deps.log?.(level, target, event, message, context);
  }
  private authLog(level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: Record<string, unknown>) {
    this.log(level, "cloud-sync.auth", event, message, context);
  }

  // --- stored state ---

  private async readStored(): Promise<AuthState> {
    const v = await this.deps.transport.invoke("sync_load_auth_state");
    return v && typeof v === "object" ? { ...v } : {};
  }
  private async saveAuth(next: AuthState) {
    const clean: AuthState = {};
    for (const [k, v] of Object.entries(next))
      if (typeof v === "string" && v !== "") (clean as Record<string, string>)[k] = v;
    await this.deps.transport.invoke("sync_save_auth_state", { state: clean });
    this.auth = clean;
    this.patch({ authState: clean });
  }

  private service(): CloudService {
    if (!this.deps.service) throw new Error(NOT_CONFIGURED);
    return this.deps.service;
  }

  // Ends the cloud session on this device; the device identity and its key pair stay.
  private async expireSession() {
    const a = this.auth;
    const kept: AuthState = {
      deviceName: a.deviceName,
      devicePublicKey: a.devicePublicKey,
      devicePrivateKey: a.devicePrivateKey,
      remoteEncryptionPublicKey: a.remoteEncryptionPublicKey,
      remoteEncryptionPrivateKey: a.remoteEncryptionPrivateKey,
    };
    try {
      await this.saveAuth(kept);
    } catch {
      this.auth = kept;
    }
    this.patch({
      authState: this.auth,
      user: null,
      device: null,
      devices: [],
      syncAccount: null,
      cloudPromos: [],
      authError: SESSION_EXPIRED,
      firstSyncChoice: null,
    });
  }

  private async dropKeys(reason?: string) {
    await this.saveAuth({ ...this.auth, rootKey: null, recoveryKey: null, rootKeyFingerprint: null });
    if (reason) this.authLog("WARN", "stale_keys_cleared", reason);
  }

  private async storedFingerprint(): Promise<string | null> {
    if (this.auth.rootKeyFingerprint) return this.auth.rootKeyFingerprint;
    return this.auth.rootKey ? rootKeyFingerprint(this.auth.rootKey) : null;
  }

  private async ensureDeviceIdentity() {
    const a = { ...this.auth };
    let changed = false;
    if (!a.deviceName) {
      a.deviceName = deviceNameFor(this.deps.platform);
      changed = true;
    }
    if (!a.devicePublicKey || !a.devicePrivateKey) {
      const pair = await newDeviceKeyPair();
      a.devicePublicKey = pair.publicKey;
      a.devicePrivateKey = pair.privateKey;
      changed = true;
    }
    if (changed) await this.saveAuth(a);
  }

  private async installId(): Promise<string> {
    const have = await this.deps.settings.get(INSTALL_ID_KEY);
    if (have && have.trim()) return have;
    const id = this.deps.randomUuid?.() ?? globalThis.crypto.randomUUID();
    await this.deps.settings.set(INSTALL_ID_KEY, id);
    return id;
  }

  // --- refresh ---

  private async refreshInner(): Promise<Refreshed> {
    const a = this.auth;
    if (!a.sessionToken) {
      const user =
        a.userId && a.userEmail && a.userName ? { id: a.userId, email: a.userEmail, name: a.userName } : null;
      return { user, device: null, devices: [], syncAccount: null, cloudPromos: [] };
    }
    const svc = this.service();
    const token = a.sessionToken;
    const session = await svc.session(token);
    const account = session.syncAccount ?? {};
    const expected = account.rootKeyFingerprint ?? null;
    const local = await this.storedFingerprint();
    if (local && expected && local !== expected)
      await this.dropKeys("Cleared stale local sync key material before continuing.");
    const approved = session.device?.status === "approved";
    if (!account.bootstrapped && approved) {
      const rootKey = this.auth.rootKey || newRootKey();
      const recoveryKey = this.auth.recoveryKey || newRecoveryKey(this.deps.devBuild);
      const publicKey = session.device.publicKey || this.auth.devicePublicKey;
      if (!publicKey) throw new Error("This device has no key pair for Data Sync.");
      const fingerprint = await rootKeyFingerprint(rootKey);
      await svc.bootstrap(token, {
        rootKeyFingerprint: fingerprint,
        rootKeyProofSecret: await rootKeyProofSecret(rootKey),
        deviceEnvelope: await wrapForDevice(rootKey, publicKey),
        recoveryEnvelope: await wrapForRecovery(rootKey, recoveryKey),
      });
      await this.saveAuth({ ...this.auth, rootKey, recoveryKey, rootKeyFingerprint: fingerprint });
    } else if (account.bootstrapped && !this.auth.rootKey && this.auth.devicePrivateKey) {
      const materials = await svc.keyMaterials(token);
      if (materials?.deviceEnvelope) {
        const rootKey = await unwrapDeviceEnvelope(materials.deviceEnvelope, this.auth.devicePrivateKey, expected);
        await this.saveAuth({ ...this.auth, rootKey, rootKeyFingerprint: await rootKeyFingerprint(rootKey) });
      }
    } else if (account.bootstrapped && account.hasRootKeyProof === false && approved && this.auth.rootKey) {
      await svc.proof(token, {
        rootKeyFingerprint: await rootKeyFingerprint(this.auth.rootKey),
        rootKeyProofSecret: await rootKeyProofSecret(this.auth.rootKey),
      });
    }
    let cloudPromos: unknown[] = [];
    try {
      const p = await svc.promos(token);
      cloudPromos = Array.isArray(p) ? p : [];
    } catch {
      this.authLog("WARN", "promos_failed", "Cloud AI promos could not be loaded.");
    }
    const list = await svc.devices(token);
    this.authLog("INFO", "account_refreshed", "Refreshed sync account state.");
    return {
      user: session.user ?? null,
      device: session.device ?? null,
      devices: Array.isArray(list?.devices) ? list.devices : [],
      syncAccount: account,
      cloudPromos,
    };
  }

  private apply(r: Refreshed) {
    this.patch({ ...r, authState: this.auth });
  }

  async load(): Promise<void> {
    if (this.loadStarted || this.state.loading || this.state.loaded) return;
    this.loadStarted = true;
    this.patch({ loading: true });
    this.authLog("INFO", "load_started", "Loading local cloud sync state.");
    try {
      this.auth = await this.readStored();
    } catch (err) {
      this.patch({ loading: false, loaded: true, authError: failureText(err, "Failed to load sync state.") });
      return;
    }
    if (!this.deps.service) {
      this.patch({ loading: false, loaded: true, authState: this.auth, authError: NOT_CONFIGURED });
      return;
    }
    try {
      this.apply(await this.refreshInner());
      this.patch({ loading: false, loaded: true });
      this.authLog("INFO", "load_completed", "Loaded cloud sync state.");
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else {
        this.patch({ authError: failureText(err, "Failed to load sync state.") });
        this.authLog("ERROR", "load_failed", "Failed to load cloud sync state.", { error: failureText(err, "") });
      }
      this.patch({ loading: false, loaded: true, authState: this.auth });
    }
  }

  async refreshAccount(): Promise<boolean> {
    if (this.state.authBusy) return false;
    this.patch({ authBusy: true });
    try {
      this.apply(await this.refreshInner());
      this.patch({ authError: null });
      return true;
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ authError: failureText(err, "Failed to load sync state.") });
      return false;
    } finally {
      this.patch({ authBusy: false });
    }
  }

  // --- sign-in ---

  private markSignInStarted() {
    safeSet(this.deps.env, SIGN_IN_STARTED_KEY, String(this.deps.env.now()));
  }
  private signInRecent(): boolean {
    const at = Number(safeGet(this.deps.env, SIGN_IN_STARTED_KEY));
    return Number.isFinite(at) && at > 0 && this.deps.env.now() - at <= SIGN_IN_WINDOW_MS;
  }

  async requestMagicLink(email: string): Promise<boolean> {
    try {
      const base = this.deps.signInBase;
      if (!base || !this.deps.service) throw new Error(NOT_CONFIGURED);
      await this.deps.service.magicLink(email.trim(), base);
      this.markSignInStarted();
      this.deps.notify?.("Link sent", "Check your email.");
      return true;
    } catch {
      this.deps.notify?.("Couldn't send link", "Try again.");
      return false;
    }
  }

  async startSocialSignIn(provider: string): Promise<void> {
    try {
      const base = (this.deps.signInBase ?? "").replace(/\/+$/, "");
      if (!base || !this.deps.openUrl) throw new Error(NOT_CONFIGURED);
      const url = `${base}/desktop/auth/social/${encodeURIComponent(provider)}?client_id=${encodeURIComponent("veldra-fenn-desktop")}`;
      this.markSignInStarted();
      await this.deps.openUrl(url);
    } catch (err) {
      this.patch({ authError: failureText(err, "Failed to open the sign-in flow.") });
    }
  }

  private async exchangeCode(code: string): Promise<ExchangeAnswer> {
    this.authLog("INFO", "sign_in_started", "Completing desktop sign-in with a one-time code.");
    await this.ensureDeviceIdentity();
    return this.service().exchange({
      code,
      deviceName: this.auth.deviceName ?? deviceNameFor(this.deps.platform),
      installId: await this.installId(),
      devicePublicKey: this.auth.devicePublicKey ?? "",
    });
  }

  private async completeFromExchange(answer: ExchangeAnswer): Promise<void> {
    let next: AuthState = { ...this.auth };
    if (next.userId && next.userId !== answer.user?.id)
      next = { ...next, rootKey: null, recoveryKey: null, rootKeyFingerprint: null };
    next = {
      ...next,
      sessionToken: answer.token,
      userId: answer.user?.id,
      userEmail: answer.user?.email,
      userName: answer.user?.name ?? null,
      deviceId: answer.device?.id,
    };
    await this.saveAuth(next);
    const expected = answer.syncAccount?.rootKeyFingerprint ?? null;
    const local = await this.storedFingerprint();
    if (local && expected && local !== expected)
      await this.dropKeys("Cleared stale local sync key material before continuing.");
    if (answer.device?.status === "pending" && answer.syncAccount?.bootstrapped) {
      let rootKey = this.auth.rootKey ?? null;
      if (!rootKey && this.auth.recoveryKey) {
        try {
          const materials = await this.service().keyMaterials(answer.token);
          if (materials?.recoveryEnvelope)
            rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, this.auth.recoveryKey, expected);
        } catch {
          rootKey = null;
        }
      }
      if (rootKey) await this.sendRecovery(rootKey, this.auth.recoveryKey ?? null);
    }
    this.authLog("INFO", "sign_in_completed", "Desktop sign-in completed.");
    safeRemove(this.deps.env, SIGN_IN_STARTED_KEY);
    this.apply(await this.refreshInner());
  }

  private async sendRecovery(rootKey: string, recoveryKey: string | null) {
    const a = this.auth;
    if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
      throw new Error("Sign in on this device before attempting recovery.");
    const fingerprint = await rootKeyFingerprint(rootKey);
    const deviceEnvelope = await wrapForDevice(rootKey, a.devicePublicKey);
    await this.service().recoverSelf(a.sessionToken, {
      rootKeyFingerprint: fingerprint,
      rootKeyProofSecret: await rootKeyProofSecret(rootKey),
      recoveryProof: await recoveryProof(rootKey, a.userId, a.deviceId, fingerprint, deviceEnvelope),
      deviceEnvelope,
    });
    await this.saveAuth({
      ...this.auth,
      rootKey,
      recoveryKey: recoveryKey ?? this.auth.recoveryKey,
      rootKeyFingerprint: fingerprint,
    });
  }

  private readyToSync(): boolean {
    const a = this.auth;
    return !!a.sessionToken && !!a.rootKey && this.state.device?.status === "approved";
  }

  async completeSignInCode(code: string): Promise<boolean> {
    const c = code.trim();
    if (!c) {
      this.patch({ authError: "A one-time sign-in code is required." });
      return false;
    }
    this.patch({ authBusy: true, authError: null });
    try {
      await this.completeFromExchange(await this.exchangeCode(c));
      this.patch({ authBusy: false, firstSyncChoice: null });
      if (this.readyToSync()) await this.syncNow("auth");
      return true;
    } catch (err) {
      this.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
      return false;
    }
  }

  // A sign-in callback from a desktop link: either an error text or a one-time code.
  async handleDeepLink(result: { code: string } | { error: string }): Promise<void> {
    if ("error" in result) {
      this.patch({ authError: result.error, authBusy: false });
      this.authLog("WARN", "deep_link_returned_error", "Auth deep link returned an error.");
      return;
    }
    this.patch({ authBusy: true, authError: null });
    try {
      const recent = this.signInRecent();
      const answer = await this.exchangeCode(result.code);
      const otherUser = !!this.auth.userId && this.auth.userId !== answer.user?.id;
      if (!recent || otherUser) {
        // A callback this device did not ask for, or one for another account: ask before the
        // stored account changes; a refusal ends the new session and keeps everything as it was.
        const yes = (await this.deps.confirm?.(`Sign in as ${answer.user?.email ?? "another account"}?`)) ?? false;
        if (!yes) {
          try {
            await this.service().signOut(answer.token);
          } catch {
            /* the new session simply expires */
          }
          this.patch({ authBusy: false });
          this.authLog("INFO", "deep_link_declined", "Desktop sign-in was declined.");
          return;
        }
      }
      await this.completeFromExchange(answer);
      this.patch({ authBusy: false, authError: null, firstSyncChoice: null });
      this.authLog("INFO", "deep_link_completed", "Deep-link sign-in completed successfully.", {
        userId: this.auth.userId,
        deviceStatus: this.state.device?.status,
      });
      if ((this.deps.dataSyncEnabled?.() ?? true) && this.readyToSync()) await this.syncNow("auth");
    } catch (err) {
      this.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
      this.authLog("ERROR", "deep_link_failed", "Deep-link sign-in failed.", { error: failureText(err, "") });
    }
  }

  // --- devices ---

  private async deviceOp(name: string, fallback: string, op: () => Promise<void>): Promise<boolean> {
    this.authLog("INFO", `${name}_started`, `Device ${name} started.`);
    try {
      await op();
      this.authLog("INFO", `${name}_completed`, `Device ${name} completed.`);
      this.apply(await this.refreshInner());
      this.patch({ authError: null });
      return true;
    } catch (err) {
      this.authLog("ERROR", `${name}_failed`, `Device ${name} failed.`, { error: failureText(err, "") });
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ authError: failureText(err, fallback) });
      return false;
    }
  }

  approveDevice(id: string) {
    return this.deviceOp("approve", "Failed to approve the device.", async () => {
      const a = this.auth;
      if (!a.sessionToken || !a.rootKey) throw new Error("This device does not currently hold the sync keys.");
      const target = this.state.devices.find((d) => d.id === id);
      if (!target || !target.publicKey) throw new Error("The requested device could not be found.");
      await this.service().approve(a.sessionToken, id, {
        rootKeyFingerprint: await rootKeyFingerprint(a.rootKey),
        deviceEnvelope: await wrapForDevice(a.rootKey, target.publicKey),
      });
    });
  }

  revokeDevice(id: string) {
    return this.deviceOp("revoke", "Failed to revoke the device.", async () => {
      if (!this.auth.sessionToken || this.state.device?.status !== "approved")
        throw new Error("Only an approved device can revoke other devices.");
      await this.service().revoke(this.auth.sessionToken, id);
    });
  }

  removeDevice(id: string) {
    return this.deviceOp("remove", "Failed to remove the device.", async () => {
      if (!this.auth.sessionToken || this.state.device?.status !== "approved")
        throw new Error("Only an approved device can remove device registrations.");
      await this.service().remove(this.auth.sessionToken, id);
    });
  }

  async recoverDevice(recoveryKeyText: string): Promise<boolean> {
    const key = recoveryKeyText.trim();
    try {
      const a = this.auth;
      if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
        throw new Error("Sign in on this device before attempting recovery.");
      const materials = await this.service().keyMaterials(a.sessionToken);
      if (!materials?.recoveryEnvelope) throw new Error("This account does not have recovery material.");
      const expected = this.state.syncAccount?.rootKeyFingerprint ?? materials.rootKeyFingerprint ?? null;
      let rootKey: string;
      try {
        rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, key, expected);
      } catch (err) {
        throw err instanceof RecoveryKeyMismatch ? new Error(RECOVERY_MISMATCH) : err;
      }
      await this.sendRecovery(rootKey, key);
      this.apply(await this.refreshInner());
      this.patch({ authError: null });
      await this.syncNow("auth");
      return true;
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ authError: failureText(err, "Failed to recover this device.") });
      return false;
    }
  }

  async resetSyncAccount(): Promise<boolean> {
    try {
      const a = this.auth;
      if (!a.sessionToken || !a.deviceId)
        throw new Error("Sign in on this device before starting over with Data Sync.");
      await this.service().resetAccount(a.sessionToken);
      await this.dropKeys();
      let r = await this.refreshInner();
      if (this.auth.rootKey && !r.syncAccount?.bootstrapped) r = await this.refreshInner();
      this.apply(r);
      this.patch({ lastSyncAt: null, lastSyncSummary: null, authError: null });
      await this.syncNow("auth");
      return true;
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ authError: failureText(err, "Could not start over with Data Sync.") });
      return false;
    }
  }

  async signOut(): Promise<boolean> {
    try {
      if (this.auth.sessionToken && this.deps.service) {
        try {
          await this.deps.service.signOut(this.auth.sessionToken);
        } catch {
          /* ignored: the local sign-out goes on */
        }
      }
      await this.deps.transport.invoke("sync_clear_auth_state");
      this.auth = {};
      this.patch({ ...emptyView(this.deps.service !== null), loaded: true });
      this.authLog("INFO", "signed_out", "Signed out of Zudori Didu Rozaz.");
      return true;
    } catch (err) {
      this.patch({ authError: failureText(err, "Failed to sign out.") });
      return false;
    }
  }

  // --- sync runs ---

  eligible(): boolean {
    const s = this.state;
    return this.readyToSync() && !s.syncBusy && !s.firstSyncChoice;
  }

  private syncTarget() {
    const a = this.auth;
    return { sessionToken: a.sessionToken as string, rootKey: a.rootKey as string, deviceId: a.deviceId as string };
  }

  private async afterRun(result: SyncResult) {
    if (result.type === "synced") {
      try {
        await this.deps.reloadLists?.();
      } catch {
        /* each list reports its own failures */
      }
    }
  }

  async syncNow(trigger = "manual"): Promise<SyncResult | null> {
    const a = this.auth;
    if (!this.eligible() || !a.sessionToken || !a.rootKey || !a.deviceId) return null;
    this.patch({ syncBusy: true, syncError: null });
    const T = "cloud-sync.sync";
    if (trigger !== "remote-check")
      this.log("INFO", T, "sync_requested", "Sync cycle requested.", {
        trigger,
        deviceId: a.deviceId,
        deviceStatus: this.state.device?.status,
        hasRootKey: true,
      });
    try {
      const result = await this.deps.sync.runCycle(this.syncTarget());
      if (result.type === "needs-choice") {
        this.patch({ syncBusy: false, firstSyncChoice: result.summary, lastSyncSummary: NEEDS_CHOICE_SUMMARY });
        this.log("INFO", T, "sync_choice_required", "Sync paused because this device needs a first-sync choice.");
        return result;
      }
      await this.afterRun(result);
      this.patch({
        syncBusy: false,
        lastSyncAt: new Date(this.deps.env.now()).toISOString(),
        lastSyncSummary: lastSyncSummary(result),
        syncError: null,
        firstSyncChoice: null,
      });
      const moved = result.uploaded > 0 || result.downloaded > 0 || (result.checkpointedItemCount ?? 0) > 0;
      if (trigger !== "remote-check" || moved)
        this.log("INFO", T, "sync_completed", "Sync cycle finished successfully.", { trigger, mode: result.mode });
      return result;
    } catch (err) {
      if (isSessionFailure(err)) {
        await this.expireSession();
        this.patch({ syncBusy: false, syncError: null, firstSyncChoice: null });
      } else {
        this.patch({ syncBusy: false, syncError: failureText(err, "Sync failed.") });
      }
      this.log("ERROR", T, "sync_failed", "Sync cycle failed.", { trigger, error: failureText(err, "") });
      return null;
    }
  }

  // The first-sync analysis for the onboarding and the choice dialog.
  async previewFirstSyncSetup() {
    if (!this.readyToSync()) return null;
    try {
      return await this.deps.sync.preview(this.syncTarget());
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ syncError: failureText(err, "Sync failed.") });
      return null;
    }
  }

  private async guided(run: () => Promise<SyncResult | null>): Promise<SyncResult | null> {
    if (this.guidedRun || !this.readyToSync() || this.state.syncBusy) return null;
    this.guidedRun = true;
    this.patch({ syncBusy: true, syncError: null });
    try {
      const result = await run();
      if (result && result.type === "synced") {
        await this.afterRun(result);
        this.patch({
          lastSyncAt: new Date(this.deps.env.now()).toISOString(),
          lastSyncSummary: lastSyncSummary(result),
          firstSyncChoice: null,
        });
      }
      return result;
    } catch (err) {
      if (isSessionFailure(err)) await this.expireSession();
      else this.patch({ syncError: failureText(err, "Sync failed.") });
      return null;
    } finally {
      this.guidedRun = false;
      this.patch({ syncBusy: false });
    }
  }

  async resolveFirstSyncChoice(
    resolution: string,
    conflict?: "keep-this-device" | "keep-cloud",
  ): Promise<SyncResult | null> {
    return this.guided(() => this.deps.sync.resolve(this.syncTarget(), resolution, conflict));
  }

  async runOnboardingSync(direction: "down" | "up"): Promise<boolean> {
    let ok = false;
    await this.guided(async () => {
      const p = await this.deps.sync.preview(this.syncTarget());
      const s = p.summary;
      if (direction === "down") {
        if (s.cloudItemCount === 0) {
          this.patch({
            syncError:
              "No saved cloud data was found yet. If this device has your latest data, go back and choose “Sync up from this device.”",
          });
          return null;
        }
        if (s.thisDeviceOnlyCount > 0 || s.conflictCount > 0) {
          this.patch({ firstSyncChoice: s, lastSyncSummary: REVIEW_SUMMARY });
          return null;
        }
        const r = await this.deps.sync.resolve(this.syncTarget(), "restore-cloud");
        ok = true;
        return r;
      }
      if (s.cloudItemCount > 0 && (s.cloudOnlyCount > 0 || s.conflictCount > 0)) {
        this.patch({ firstSyncChoice: s, lastSyncSummary: REVIEW_SUMMARY });
        return null;
      }
      if (s.cloudItemCount === 0 && s.thisDeviceItemCount === 0) {
        this.patch({
          lastSyncAt: new Date(this.deps.env.now()).toISOString(),
          lastSyncSummary: "There was nothing to sync yet.",
        });
        ok = true;
        return null;
      }
      const r = await this.deps.sync.resolve(this.syncTarget(), "use-this-device");
      ok = true;
      return r;
    });
    return ok;
  }

  // The window-close flush: one last run of the pending local changes.
  async flushBeforeClose(): Promise<void> {
    if (this.eligible()) await this.syncNow("close");
  }
}
