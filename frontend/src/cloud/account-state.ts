// What the account's parts share: the account record (the view the window shows and the stored
// account state the back-end keeps in the credential store, which the view mirrors), the account's
// log, and the record types.
import { signal } from "@preact/signals";
import type { Env, Transport } from "../platform";
import { failureText, isSessionFailure, type LogSink } from "./api";
import { rootKeyFingerprint } from "./keys";
import type { CloudDevice, CloudService, CloudUser, SyncAccountInfo } from "./service";
import type { SyncEngine } from "./sync";
import type { FirstSyncSummary } from "./sync-context";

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
export type AuthLog = (level: LogLevel, event: string, message: string, context?: Record<string, unknown>) => void;

// The account's sign-in log (target "cloud-sync.auth") over the host's log sink, if any.
export function authLogOf(log: LogSink | undefined): AuthLog {
  return (level, event, message, context) => log?.(level, "cloud-sync.auth", event, message, context);
}

// The cloud service, or the refusal of a build that has none.
export function requireService(service: CloudService | null): CloudService {
  if (!service) throw new Error(NOT_CONFIGURED);
  return service;
}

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

// The account view and the stored account state, kept together: a save of the stored state shows
// in the view (`authState`), and the steps that end a session or drop the keys change both.
export class AccountRecord {
  readonly view;
  // The stored account state as last read or written; `view.authState` mirrors it.
  private stored: AuthState = {};

  constructor(
    private readonly transport: Transport,
    configured: boolean,
  ) {
    this.view = signal<AccountView>(emptyView(configured));
  }

  get auth(): AuthState {
    return this.stored;
  }

  patch(p: Partial<AccountView>) {
    this.view.value = { ...this.view.value, ...p };
  }

  readyToSync(): boolean {
    const a = this.stored;
    return !!a.sessionToken && !!a.rootKey && this.view.value.device?.status === "approved";
  }

  apply(r: Refreshed) {
    this.patch({ ...r, authState: this.stored });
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

  // Reads the stored state back (the view is left as it is).
  async readStored(): Promise<AuthState> {
    const v = await this.transport.invoke("sync_load_auth_state");
    this.stored = v && typeof v === "object" ? { ...v } : {};
    return this.stored;
  }
  async saveAuth(next: AuthState) {
    const clean: AuthState = {};
    for (const [k, v] of Object.entries(next))
      if (typeof v === "string" && v !== "") (clean as Record<string, string>)[k] = v;
    await this.transport.invoke("sync_save_auth_state", { state: clean });
    this.stored = clean;
    this.patch({ authState: clean });
  }
  // Clears the stored state (signing out): nothing of the account stays on this device.
  async clear() {
    await this.transport.invoke("sync_clear_auth_state");
    this.stored = {};
  }

  // Ends the cloud session on this device; the device identity and its key pair stay.
  async expireSession() {
    const a = this.stored;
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
      this.stored = kept;
    }
    this.patch({
      authState: this.stored,
      user: null,
      device: null,
      devices: [],
      syncAccount: null,
      cloudPromos: [],
      authError: SESSION_EXPIRED,
      firstSyncChoice: null,
    });
  }

  async dropKeys() {
    await this.saveAuth({ ...this.stored, rootKey: null, recoveryKey: null, rootKeyFingerprint: null });
  }

  async storedFingerprint(): Promise<string | null> {
    if (this.stored.rootKeyFingerprint) return this.stored.rootKeyFingerprint;
    return this.stored.rootKey ? rootKeyFingerprint(this.stored.rootKey) : null;
  }
}
