// Reading the account back from the service, with the key work a refresh may find due: the first
// approved device's bootstrap, the root key unwrapped on a newly approved device, a missing key
// proof. And the self-recovery that sign-in and the recovery key both send.
import type { AccountState, Refreshed } from "./account-state";
import {
  newRecoveryKey,
  newRootKey,
  recoveryProof,
  rootKeyFingerprint,
  rootKeyProofSecret,
  unwrapDeviceEnvelope,
  wrapForDevice,
  wrapForRecovery,
} from "./keys";

const STALE_KEYS = "Cleared stale local sync key material before continuing.";

// Drops the local keys when they belong to another root key than the account's.
export async function dropStaleKeys(s: AccountState, expected: string | null) {
  const local = await s.storedFingerprint();
  if (local && expected && local !== expected) await s.dropKeys(STALE_KEYS);
}

export async function readAccount(s: AccountState): Promise<Refreshed> {
  const a = s.auth;
  if (!a.sessionToken) {
    const user = a.userId && a.userEmail && a.userName ? { id: a.userId, email: a.userEmail, name: a.userName } : null;
    return { user, device: null, devices: [], syncAccount: null, cloudPromos: [] };
  }
  const svc = s.service();
  const token = a.sessionToken;
  const session = await svc.session(token);
  const account = session.syncAccount ?? {};
  const expected = account.rootKeyFingerprint ?? null;
  await dropStaleKeys(s, expected);
  const approved = session.device?.status === "approved";
  if (!account.bootstrapped && approved) {
    const rootKey = s.auth.rootKey || newRootKey();
    const recoveryKey = s.auth.recoveryKey || newRecoveryKey(s.deps.host.devBuild);
    const publicKey = session.device.publicKey || s.auth.devicePublicKey;
    if (!publicKey) throw new Error("This device has no key pair for Data Sync.");
    const fingerprint = await rootKeyFingerprint(rootKey);
    await svc.bootstrap(token, {
      rootKeyFingerprint: fingerprint,
      rootKeyProofSecret: await rootKeyProofSecret(rootKey),
      deviceEnvelope: await wrapForDevice(rootKey, publicKey),
      recoveryEnvelope: await wrapForRecovery(rootKey, recoveryKey),
    });
    await s.saveAuth({ ...s.auth, rootKey, recoveryKey, rootKeyFingerprint: fingerprint });
  } else if (account.bootstrapped && !s.auth.rootKey && s.auth.devicePrivateKey) {
    const materials = await svc.keyMaterials(token);
    if (materials?.deviceEnvelope) {
      const rootKey = await unwrapDeviceEnvelope(materials.deviceEnvelope, s.auth.devicePrivateKey, expected);
      await s.saveAuth({ ...s.auth, rootKey, rootKeyFingerprint: await rootKeyFingerprint(rootKey) });
    }
  } else if (account.bootstrapped && account.hasRootKeyProof === false && approved && s.auth.rootKey) {
    await svc.proof(token, {
      rootKeyFingerprint: await rootKeyFingerprint(s.auth.rootKey),
      rootKeyProofSecret: await rootKeyProofSecret(s.auth.rootKey),
    });
  }
  let cloudPromos: unknown[] = [];
  try {
    const p = await svc.promos(token);
    cloudPromos = Array.isArray(p) ? p : [];
  } catch {
    s.authLog("WARN", "promos_failed", "Cloud AI promos could not be loaded.");
  }
  const list = await svc.devices(token);
  s.authLog("INFO", "account_refreshed", "Refreshed sync account state.");
  return {
    user: session.user ?? null,
    device: session.device ?? null,
    devices: Array.isArray(list?.devices) ? list.devices : [],
    syncAccount: account,
    cloudPromos,
  };
}

export async function refreshView(s: AccountState) {
  s.apply(await readAccount(s));
}

export async function sendRecovery(s: AccountState, rootKey: string, recoveryKey: string | null) {
  const a = s.auth;
  if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
    throw new Error("Sign in on this device before attempting recovery.");
  const fingerprint = await rootKeyFingerprint(rootKey);
  const deviceEnvelope = await wrapForDevice(rootKey, a.devicePublicKey);
  await s.service().recoverSelf(a.sessionToken, {
    rootKeyFingerprint: fingerprint,
    rootKeyProofSecret: await rootKeyProofSecret(rootKey),
    recoveryProof: await recoveryProof(rootKey, a.userId, a.deviceId, fingerprint, deviceEnvelope),
    deviceEnvelope,
  });
  await s.saveAuth({
    ...s.auth,
    rootKey,
    recoveryKey: recoveryKey ?? s.auth.recoveryKey,
    rootKeyFingerprint: fingerprint,
  });
}
