// What an approved device does for the account's devices (approve, revoke, remove), and the two
// ways back to the sync keys: the recovery key and starting over.
import { failureText } from "./api";
import type { AccountReader } from "./account-refresh";
import type { AccountSyncRuns } from "./account-runs";
import { requireService, type AccountRecord, type AuthLog } from "./account-state";
import { RecoveryKeyMismatch, rootKeyFingerprint, unwrapRecoveryEnvelope, wrapForDevice } from "./keys";
import type { CloudService } from "./service";

export const RECOVERY_MISMATCH =
  "That recovery key didn't match. Double-check for typos, extra spaces, or missing characters.";

export class AccountDevices {
  constructor(
    private readonly record: AccountRecord,
    private readonly reader: AccountReader,
    private readonly runs: Pick<AccountSyncRuns, "syncNow">,
    private readonly cloud: CloudService | null,
    private readonly authLog: AuthLog,
  ) {}

  private async deviceOp(name: string, fallback: string, op: () => Promise<void>): Promise<boolean> {
    const s = this.record;
    this.authLog("INFO", `${name}_started`, `Device ${name} started.`);
    try {
      await op();
      this.authLog("INFO", `${name}_completed`, `Device ${name} completed.`);
      await this.reader.refresh();
      s.patch({ authError: null });
      return true;
    } catch (err) {
      this.authLog("ERROR", `${name}_failed`, `Device ${name} failed.`, { error: failureText(err, "") });
      await s.failAuth(err, fallback);
      return false;
    }
  }

  approve(id: string) {
    const s = this.record;
    return this.deviceOp("approve", "Failed to approve the device.", async () => {
      const a = s.auth;
      if (!a.sessionToken || !a.rootKey) throw new Error("This device does not currently hold the sync keys.");
      const target = s.view.value.devices.find((d) => d.id === id);
      if (!target || !target.publicKey) throw new Error("The requested device could not be found.");
      await requireService(this.cloud).approve(a.sessionToken, id, {
        rootKeyFingerprint: await rootKeyFingerprint(a.rootKey),
        deviceEnvelope: await wrapForDevice(a.rootKey, target.publicKey),
      });
    });
  }

  revoke(id: string) {
    const s = this.record;
    return this.deviceOp("revoke", "Failed to revoke the device.", async () => {
      if (!s.auth.sessionToken || s.view.value.device?.status !== "approved")
        throw new Error("Only an approved device can revoke other devices.");
      await requireService(this.cloud).revoke(s.auth.sessionToken, id);
    });
  }

  remove(id: string) {
    const s = this.record;
    return this.deviceOp("remove", "Failed to remove the device.", async () => {
      if (!s.auth.sessionToken || s.view.value.device?.status !== "approved")
        throw new Error("Only an approved device can remove device registrations.");
      await requireService(this.cloud).remove(s.auth.sessionToken, id);
    });
  }

  async recover(recoveryKeyText: string): Promise<boolean> {
    const s = this.record;
    const key = recoveryKeyText.trim();
    try {
      const a = s.auth;
      if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
        throw new Error("Sign in on this device before attempting recovery.");
      const materials = await requireService(this.cloud).keyMaterials(a.sessionToken);
      if (!materials?.recoveryEnvelope) throw new Error("This account does not have recovery material.");
      const expected = s.view.value.syncAccount?.rootKeyFingerprint ?? materials.rootKeyFingerprint ?? null;
      let rootKey: string;
      try {
        rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, key, expected);
      } catch (err) {
        throw err instanceof RecoveryKeyMismatch ? new Error(RECOVERY_MISMATCH) : err;
      }
      await this.reader.sendRecovery(rootKey, key);
      await this.reader.refresh();
      s.patch({ authError: null });
      await this.runs.syncNow("auth");
      return true;
    } catch (err) {
      await s.failAuth(err, "Failed to recover this device.");
      return false;
    }
  }

  async resetAccount(): Promise<boolean> {
    const s = this.record;
    try {
      const a = s.auth;
      if (!a.sessionToken || !a.deviceId)
        throw new Error("Sign in on this device before starting over with Data Sync.");
      await requireService(this.cloud).resetAccount(a.sessionToken);
      await s.dropKeys();
      let r = await this.reader.read();
      if (s.auth.rootKey && !r.syncAccount?.bootstrapped) r = await this.reader.read();
      s.apply(r);
      s.patch({ lastSyncAt: null, lastSyncSummary: null, authError: null });
      await this.runs.syncNow("auth");
      return true;
    } catch (err) {
      await s.failAuth(err, "Could not start over with Data Sync.");
      return false;
    }
  }
}
