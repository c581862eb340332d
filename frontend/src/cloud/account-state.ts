// What the account store holds: the account view the window shows, the stored account state (kept
// by the back-end in the credential store) and the small operations every account step shares.
import { signal } from "@preact/signals";
import type { Env, Transport } from "../platform";
import { failureText, isSessionFailure, type LogSink } from "./api";
import { newDeviceKeyPair, rootKeyFingerprint } from "./keys";
import type { CloudDevice, CloudService, CloudUser, SyncAccountInfo } from "./service";
import type { FirstSyncSummary, SyncEngine } from "./sync";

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

// The account as a refresh reads it back from the service.
export interface Refreshed {
  user: CloudUser | null;
  device: CloudDevice | null;
  devices: CloudDevice[];
  syncAccount: SyncAccountInfo | null;
  cloudPromos: unknown[];
}

export const SESSION_EXPIRED = "Your Cloud Sync session expired. Sign in again to continue syncing.";
export const NOT_CONFIGURED = "Zudori Didu Rozaz is not configured for this build.";
const INSTALL_ID_KEY = "sync.install_id";

export interface AccountDeps {
  // This device: the back-end, the page's environment and settings, and how it names itself.
  host: {
    transport: Transport;
    env: Env;
    settings: { get(key: string): Promise<string | null>; set(key: string, value: string): Promise<void> };
    log?: LogSink;
    platform?: string;
    devBuild?: boolean;
    randomUuid?: () => string;
  };
  // The cloud: its service (null where this build has none), the sign-in pages and the data sync.
  cloud: {
    service: CloudService | null;
    signInBase?: string | null;
    sync: SyncEngine;
  };
  // What the account asks of the window.
  ui: {
    openUrl?: (url: string) => Promise<void>;
    notify?: (title: string, body: string) => void;
    // Asks the user a yes/no question ("Sign in as <email>?").
    confirm?: (text: string) => Promise<boolean>;
    // Reloads the application's lists after a sync run (providers, conversations, agents, ...).
    reloadLists?: () => Promise<void>;
    dataSyncEnabled?: () => boolean;
  };
}

export type LogLevel = "INFO" | "WARN" | "ERROR";

export function emptyView(configured: boolean): AccountView {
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

export class AccountState {
  readonly view;
  // The stored account state as last read or written; `view.authState` mirrors it.
  auth: AuthState = {};

  constructor(readonly deps: AccountDeps) {
    this.view = signal<AccountView>(emptyView(deps.cloud.service !== null));
  }

  get state(): AccountView {
    return this.view.value;
  }
  patch(p: Partial<AccountView>) {
    this.view.value = { ...this.view.value, ...p };
  }
  log(level: LogLevel, target: string, event: string, message: string, context?: Record<string, unknown>) {
    this.deps.host.log?.(level, target, event, message, context);
  }
  authLog(level: LogLevel, event: string, message: string, context?: Record<string, unknown>) {
    this.log(level, "cloud-sync.auth", event, message, context);
  }

  service(): CloudService {
    if (!this.deps.cloud.service) throw new Error(NOT_CONFIGURED);
    return this.deps.cloud.service;
  }

  readyToSync(): boolean {
    const a = this.auth;
    return !!a.sessionToken && !!a.rootKey && this.state.device?.status === "approved";
  }

  apply(r: Refreshed) {
    this.patch({ ...r, authState: this.auth });
  }

  // The usual end of a failed step: an expired session signs this device out of the cloud, any other
  // failure is shown as the account's (or the sync's) error.
  async failAuth(err: unknown, fallback: string) {
    if (isSessionFailure(err)) await this.expireSession();
    else this.patch({ authError: failureText(err, fallback) });
  }
  async failSync(err: unknown, fallback: string) {
    if (isSessionFailure(err)) await this.expireSession();
    else this.patch({ syncError: failureText(err, fallback) });
  }

  // --- stored state ---

  async readStored(): Promise<AuthState> {
    const v = await this.deps.host.transport.invoke("sync_load_auth_state");
    return v && typeof v === "object" ? { ...v } : {};
  }
  async saveAuth(next: AuthState) {
    const clean: AuthState = {};
    for (const [k, v] of Object.entries(next))
      if (typeof v === "string" && v !== "") (clean as Record<string, string>)[k] = v;
    await this.deps.host.transport.invoke("sync_save_auth_state", { state: clean });
    this.auth = clean;
    this.patch({ authState: clean });
  }

  // Ends the cloud session on this device; the device identity and its key pair stay.
  async expireSession() {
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

  async dropKeys(reason?: string) {
    await this.saveAuth({ ...this.auth, rootKey: null, recoveryKey: null, rootKeyFingerprint: null });
    if (reason) this.authLog("WARN", "stale_keys_cleared", reason);
  }

  async storedFingerprint(): Promise<string | null> {
    if (this.auth.rootKeyFingerprint) return this.auth.rootKeyFingerprint;
    return this.auth.rootKey ? rootKeyFingerprint(this.auth.rootKey) : null;
  }

  async ensureDeviceIdentity() {
    const a = { ...this.auth };
    let changed = false;
    if (!a.deviceName) {
      a.deviceName = deviceNameFor(this.deps.host.platform);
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

  async installId(): Promise<string> {
    const have = await this.deps.host.settings.get(INSTALL_ID_KEY);
    if (have && have.trim()) return have;
    const id = this.deps.host.randomUuid?.() ?? globalThis.crypto.randomUUID();
    await this.deps.host.settings.set(INSTALL_ID_KEY, id);
    return id;
  }
}
