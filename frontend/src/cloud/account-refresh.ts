// Reading the account back from the service, with the key work a refresh may find due: the first
// approved device's bootstrap, the root key unwrapped on a newly approved device, a missing key
// proof. And the self-recovery that sign-in and the recovery key both send.
import { requireService, type AccountRecord, type AuthLog, type Refreshed } from "./account-state";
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
import type { CloudService } from "./service";

const STALE_KEYS = "Cleared stale local sync key material before continuing.";

export class AccountReader {
  constructor(
    private readonly record: AccountRecord,
    private readonly cloud: CloudService | null,
    private readonly authLog: AuthLog,
    // A development build makes short recovery keys.
    private readonly devBuild?: boolean,
  ) {}

  // Drops the local keys when they belong to another root key than the account's.
  async dropStaleKeys(expected: string | null) {
    const local = await this.record.storedFingerprint();
    if (local && expected && local !== expected) {
      await this.record.dropKeys();
      this.authLog("WARN", "stale_keys_cleared", STALE_KEYS);
    }
  }

  async read(): Promise<Refreshed> {
    const r = this.record;
    const a = r.auth;
    if (!a.sessionToken) {
      const user =
        a.userId && a.userEmail && a.userName ? { id: a.userId, email: a.userEmail, name: a.userName } : null;
      return { user, device: null, devices: [], syncAccount: null, cloudPromos: [] };
    }
    const svc = requireService(this.cloud);
    const token = a.sessionToken;
    const session = await svc.session(token);
    const account = session.syncAccount ?? {};
    const expected = account.rootKeyFingerprint ?? null;
    await this.dropStaleKeys(expected);
    const approved = session.device?.status === "approved";
    if (!account.bootstrapped && approved) {
      const rootKey = r.auth.rootKey || newRootKey();
      const recoveryKey = r.auth.recoveryKey || newRecoveryKey(this.devBuild);
      const publicKey = session.device.publicKey || r.auth.devicePublicKey;
      if (!publicKey) throw new Error("This device has no key pair for Data Sync.");
      const fingerprint = await rootKeyFingerprint(rootKey);
      await svc.bootstrap(token, {
        rootKeyFingerprint: fingerprint,
        rootKeyProofSecret: await rootKeyProofSecret(rootKey),
        deviceEnvelope: await wrapForDevice(rootKey, publicKey),
        recoveryEnvelope: await wrapForRecovery(rootKey, recoveryKey),
      });
      await r.saveAuth({ ...r.auth, rootKey, recoveryKey, rootKeyFingerprint: fingerprint });
    } else if (account.bootstrapped && !r.auth.rootKey && r.auth.devicePrivateKey) {
      const materials = await svc.keyMaterials(token);
      if (materials?.deviceEnvelope) {
        const rootKey = await unwrapDeviceEnvelope(materials.deviceEnvelope, r.auth.devicePrivateKey, expected);
        await r.saveAuth({ ...r.auth, rootKey, rootKeyFingerprint: await rootKeyFingerprint(rootKey) });
      }
    } else if (account.bootstrapped && account.hasRootKeyProof === false && approved && r.auth.rootKey) {
      await svc.proof(token, {
        rootKeyFingerprint: await rootKeyFingerprint(r.auth.rootKey),
        rootKeyProofSecret: await rootKeyProofSecret(r.auth.rootKey),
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

  // Reads the account and shows it.
  async refresh() {
    this.record.apply(await this.read());
  }

  async sendRecovery(rootKey: string, recoveryKey: string | null) {
    const r = this.record;
    const a = r.auth;
    if (!a.sessionToken || !a.userId || !a.deviceId || !a.devicePublicKey)
      throw new Error("Sign in on this device before attempting recovery.");
    const fingerprint = await rootKeyFingerprint(rootKey);
    const deviceEnvelope = await wrapForDevice(rootKey, a.devicePublicKey);
    await requireService(this.cloud).recoverSelf(a.sessionToken, {
      rootKeyFingerprint: fingerprint,
      rootKeyProofSecret: await rootKeyProofSecret(rootKey),
      recoveryProof: await recoveryProof(rootKey, a.userId, a.deviceId, fingerprint, deviceEnvelope),
      deviceEnvelope,
    });
    await r.saveAuth({
      ...r.auth,
      rootKey,
      recoveryKey: recoveryKey ?? r.auth.recoveryKey,
      rootKeyFingerprint: fingerprint,
    });
  }
}
