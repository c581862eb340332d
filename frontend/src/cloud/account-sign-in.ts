// Signing in: the magic link and the social sign-in that start it, and the one-time code (typed in
// or brought by a desktop link) that completes it, with the first sync it may start. The device's
// identity (its name and key pair) and its install id are made here, on the first sign-in.
import { safeGet, safeRemove, safeSet, type Env } from "../platform";
import { failureText } from "./api";
import type { AccountReader } from "./account-refresh";
import type { AccountSyncRuns } from "./account-runs";
import {
  deviceNameFor,
  NOT_CONFIGURED,
  requireService,
  type AccountDeps,
  type AccountRecord,
  type AuthLog,
  type AuthState,
} from "./account-state";
import { newDeviceKeyPair, unwrapRecoveryEnvelope } from "./keys";
import type { CloudService, ExchangeAnswer } from "./service";

export const SIGN_IN_WINDOW_MS = 15 * 60 * 1000;
export const SIGN_IN_STARTED_KEY = "veldraorlix:cloud-sign-in-started-at";
const INSTALL_ID_KEY = "sync.install_id";

export interface SignInServices {
  record: AccountRecord;
  reader: AccountReader;
  runs: Pick<AccountSyncRuns, "syncNow">;
  // The cloud service (null where this build has none) and the base of its sign-in pages.
  cloud: CloudService | null;
  signInBase?: string | null;
  env: Env;
  settings: AccountDeps["host"]["settings"];
  platform?: string;
  randomUuid?: () => string;
  ui: Pick<AccountDeps["ui"], "openUrl" | "notify" | "confirm" | "dataSyncEnabled">;
  authLog: AuthLog;
}

export class AccountSignIn {
  constructor(private readonly x: SignInServices) {}

  private markStarted() {
    safeSet(this.x.env, SIGN_IN_STARTED_KEY, String(this.x.env.now()));
  }
  private startedRecently(): boolean {
    const at = Number(safeGet(this.x.env, SIGN_IN_STARTED_KEY));
    return Number.isFinite(at) && at > 0 && this.x.env.now() - at <= SIGN_IN_WINDOW_MS;
  }

  async requestMagicLink(email: string): Promise<boolean> {
    const { cloud, signInBase, ui } = this.x;
    try {
      if (!signInBase || !cloud) throw new Error(NOT_CONFIGURED);
      await cloud.magicLink(email.trim(), signInBase);
      this.markStarted();
      ui.notify?.("Link sent", "Check your email.");
      return true;
    } catch {
      ui.notify?.("Couldn't send link", "Try again.");
      return false;
    }
  }

  async startSocial(provider: string): Promise<void> {
    const { ui } = this.x;
    try {
      const base = (this.x.signInBase ?? "").replace(/\/+$/, "");
      if (!base || !ui.openUrl) throw new Error(NOT_CONFIGURED);
      const url = `${base}/desktop/auth/social/${encodeURIComponent(provider)}?client_id=${encodeURIComponent("veldra-fenn-desktop")}`;
      this.markStarted();
      await ui.openUrl(url);
    } catch (err) {
      this.x.record.patch({ authError: failureText(err, "Failed to open the sign-in flow.") });
    }
  }

  private async ensureDeviceIdentity() {
    const r = this.x.record;
    const a = { ...r.auth };
    let changed = false;
    if (!a.deviceName) {
      a.deviceName = deviceNameFor(this.x.platform);
      changed = true;
    }
    if (!a.devicePublicKey || !a.devicePrivateKey) {
      const pair = await newDeviceKeyPair();
      a.devicePublicKey = pair.publicKey;
      a.devicePrivateKey = pair.privateKey;
      changed = true;
    }
    if (changed) await r.saveAuth(a);
  }

  private async installId(): Promise<string> {
    const { settings } = this.x;
    const have = await settings.get(INSTALL_ID_KEY);
    if (have && have.trim()) return have;
    const id = this.x.randomUuid?.() ?? globalThis.crypto.randomUUID();
    await settings.set(INSTALL_ID_KEY, id);
    return id;
  }

  private async exchangeCode(code: string): Promise<ExchangeAnswer> {
    const r = this.x.record;
    this.x.authLog("INFO", "sign_in_started", "Completing desktop sign-in with a one-time code.");
    await this.ensureDeviceIdentity();
    return requireService(this.x.cloud).exchange({
      code,
      deviceName: r.auth.deviceName ?? deviceNameFor(this.x.platform),
      installId: await this.installId(),
      devicePublicKey: r.auth.devicePublicKey ?? "",
    });
  }

  private async completeFromExchange(answer: ExchangeAnswer): Promise<void> {
    const { record: r, reader } = this.x;
    let next: AuthState = { ...r.auth };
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
    await r.saveAuth(next);
    const expected = answer.syncAccount?.rootKeyFingerprint ?? null;
    await reader.dropStaleKeys(expected);
    if (answer.device?.status === "pending" && answer.syncAccount?.bootstrapped) {
      let rootKey = r.auth.rootKey ?? null;
      if (!rootKey && r.auth.recoveryKey) {
        try {
          const materials = await requireService(this.x.cloud).keyMaterials(answer.token);
          if (materials?.recoveryEnvelope)
            rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, r.auth.recoveryKey, expected);
        } catch {
          rootKey = null;
        }
      }
      if (rootKey) await reader.sendRecovery(rootKey, r.auth.recoveryKey ?? null);
    }
    this.x.authLog("INFO", "sign_in_completed", "Desktop sign-in completed.");
    safeRemove(this.x.env, SIGN_IN_STARTED_KEY);
    await reader.refresh();
  }

  async completeCode(code: string): Promise<boolean> {
    const r = this.x.record;
    const c = code.trim();
    if (!c) {
      r.patch({ authError: "A one-time sign-in code is required." });
      return false;
    }
    r.patch({ authBusy: true, authError: null });
    try {
      await this.completeFromExchange(await this.exchangeCode(c));
      r.patch({ authBusy: false, firstSyncChoice: null });
      if (r.readyToSync()) await this.x.runs.syncNow("auth");
      return true;
    } catch (err) {
      r.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
      return false;
    }
  }

  // A sign-in callback from a desktop link: either an error text or a one-time code.
  async handleDeepLink(result: { code: string } | { error: string }): Promise<void> {
    const { record: r, authLog, ui } = this.x;
    if ("error" in result) {
      r.patch({ authError: result.error, authBusy: false });
      authLog("WARN", "deep_link_returned_error", "Auth deep link returned an error.");
      return;
    }
    r.patch({ authBusy: true, authError: null });
    try {
      const recent = this.startedRecently();
      const answer = await this.exchangeCode(result.code);
      const otherUser = !!r.auth.userId && r.auth.userId !== answer.user?.id;
      if (!recent || otherUser) {
        // A callback this device did not ask for, or one for another account: ask before the
        // stored account changes; a refusal ends the new session and keeps everything as it was.
        const yes = (await ui.confirm?.(`Sign in as ${answer.user?.email ?? "another account"}?`)) ?? false;
        if (!yes) {
          try {
            await requireService(this.x.cloud).signOut(answer.token);
          } catch {
            /* the new session simply expires */
          }
          r.patch({ authBusy: false });
          authLog("INFO", "deep_link_declined", "Desktop sign-in was declined.");
          return;
        }
      }
      await this.completeFromExchange(answer);
      r.patch({ authBusy: false, authError: null, firstSyncChoice: null });
      authLog("INFO", "deep_link_completed", "Deep-link sign-in completed successfully.", {
        userId: r.auth.userId,
        deviceStatus: r.view.value.device?.status,
      });
      if ((ui.dataSyncEnabled?.() ?? true) && r.readyToSync()) await this.x.runs.syncNow("auth");
    } catch (err) {
      r.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
      authLog("ERROR", "deep_link_failed", "Deep-link sign-in failed.", { error: failureText(err, "") });
    }
  }
}
