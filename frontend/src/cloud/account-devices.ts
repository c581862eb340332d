// What an approved device does for the account's devices (approve, revoke, remove), and the two
// ways back to the sync keys: the recovery key and starting over.
import { failureText } from "./api";
import { readAccount, refreshView, sendRecovery } from "./account-refresh";
import type { AccountSyncRuns } from "./account-runs";
import type { AccountState } from "./account-state";
import { RecoveryKeyMismatch, rootKeyFingerprint, unwrapRecoveryEnvelope, wrapForDevice } from "./keys";

export const RECOVERY_MISMATCH =
  "That recovery key didn't match. Double-check for typos, extra spaces, or missing characters.";

async function deviceOp(s: AccountState, name: string, fallback: string, op: () => Promise<void>): Promise<boolean> {
  s.authLog("INFO", `${name}_started`, `Device ${name} started.`);
  try {
    await op();
    s.authLog("INFO", `${name}_completed`, `Device ${name} completed.`);
    await refreshView(s);
    s.patch({ authError: null });
    return true;
  } catch (err) {
    s.authLog("ERROR", `${name}_failed`, `Device ${name} failed.`, { error: failureText(err, "") });
    await s.failAuth(err, fallback);
    return false;
  }
}

export function approveDevice(s: AccountState, id: string) {
  return deviceOp(s, "approve", "Failed to approve the device.", async () => {
    const a = s.auth;
    if (!a.sessionToken || !a.rootKey) throw new Error("This device does not currently hold the sync keys.");
    const target = s.state.devices.find((d) => d.id === id);
    if (!target || !target.publicKey) throw new Error("The requested device could not be found.");
    await s.service().approve(a.sessionToken, id, {
      rootKeyFingerprint: await rootKeyFingerprint(a.rootKey),
      deviceEnvelope: await wrapForDevice(a.rootKey, target.publicKey),
    });
  });
}

export function revokeDevice(s: AccountState, id: string) {
  return deviceOp(s, "revoke", "Failed to revoke the device.", async () => {
    if (!s.auth.sessionToken || s.state.device?.status !== "approved")
      throw new Error("Only an approved device can revoke other devices.");
    await s.service().revoke(s.auth.sessionToken, id);
  });
}

export function removeDevice(s: AccountState, id: string) {
  return deviceOp(s, "remove", "Failed to remove the device.", async () => {
    if (!s.auth.sessionToken || s.state.device?.status !== "approved")
      throw new Error("Only an approved device can remove device registrations.");
    await s.service().remove(s.auth.sessionToken, id);
  });
}

export async function recoverDevice(s: AccountState, runs: AccountSyncRuns, recoveryKeyText: string): Promise<boolean> {
  const key = recoveryKeyText.trim();
  try {
    const a = s.auth;
    if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
      throw new Error("Sign in on this device before attempting recovery.");
    const materials = await s.service().keyMaterials(a.sessionToken);
    if (!materials?.recoveryEnvelope) throw new Error("This account does not have recovery material.");
    const expected = s.state.syncAccount?.rootKeyFingerprint ?? materials.rootKeyFingerprint ?? null;
    let rootKey: string;
    try {
      rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, key, expected);
    } catch (err) {
      throw err instanceof RecoveryKeyMismatch ? new Error(RECOVERY_MISMATCH) : err;
    }
    await sendRecovery(s, rootKey, key);
    await refreshView(s);
    s.patch({ authError: null });
    await runs.syncNow("auth");
    return true;
  } catch (err) {
    await s.failAuth(err, "Failed to recover this device.");
    return false;
  }
}

export async function resetSyncAccount(s: AccountState, runs: AccountSyncRuns): Promise<boolean> {
  try {
    const a = s.auth;
    if (!a.sessionToken || !a.deviceId) throw new Error("Sign in on this device before starting over with Data Sync.");
    await s.service().resetAccount(a.sessionToken);
    await s.dropKeys();
    let r = await readAccount(s);
    if (s.auth.rootKey && !r.syncAccount?.bootstrapped) r = await readAccount(s);
    s.apply(r);
    s.patch({ lastSyncAt: null, lastSyncSummary: null, authError: null });
    await runs.syncNow("auth");
    return true;
  } catch (err) {
    await s.failAuth(err, "Could not start over with Data Sync.");
    return false;
  }
}
