// An in-memory cloud service (account, devices, keys, manifests and the object store) and an
// in-memory back-end (sign-in record, change queue, cursor, tables) for the cloud modules' tests.
import { CloudRequestError } from "../../src/cloud/api";
import type { CloudDevice, CloudService, CommitRecord, RemoteManifest } from "../../src/cloud/service";
import type { ChangeRecord } from "../../src/cloud/payload";
import { blobDigest } from "../../src/cloud/payload";
import { FakeTransport } from "./fake";

interface Account {
  id: string;
  email: string;
  name: string;
  bootstrapped: boolean;
  fingerprint: string | null;
  recoveryEnvelope: string | null;
  hasProof: boolean;
}
interface Device extends CloudDevice {
  userId: string;
  envelope: string | null;
}

export class FakeCloud {
  accounts = new Map<string, Account>();
  devices = new Map<string, Device>();
  sessions = new Map<string, { userId: string; deviceId: string }>();
  codes = new Map<string, string>(); // code -> user id
  calls: Array<{ op: string; body?: unknown; token?: string | null }> = [];
  manifests: Array<RemoteManifest & { purpose: string }> = [];
  blobs = new Map<string, Uint8Array>();
  prepared = new Map<string, { kind: string; purpose: string; deviceId: string; snapshotBatch: boolean }>();
  latestSnapshot: { cursor: number; createdAt: string } | null = null;
  deltasSinceSnapshot = 0;
  deltaBytesSinceSnapshot = 0;
  cursor = 0;
  seq = 0;
  objectBase = "https://r2.test";
  tamper: ((m: RemoteManifest) => Uint8Array | null) | null = null;
  failNext: Record<string, CloudRequestError> = {};
  // Promotions by id, the author applications by user, and pairings through the relay.
  promoList = new Map<string, { id: string; title: string; accepted: boolean }>();
  authorApplications = new Map<string, Record<string, unknown>>();
  pairCodes = new Map<string, { mobileId: string; desktopId: string; desktopName: string }>();
  relayTokens = new Set<string>();

  addUser(id: string, email: string, code: string) {
    this.accounts.set(id, {
      id,
      email,
      name: email.split("@")[0],
      bootstrapped: false,
      fingerprint: null,
      recoveryEnvelope: null,
      hasProof: false,
    });
    this.codes.set(code, id);
  }
  private who(token: string | null | undefined) {
    const s = token ? this.sessions.get(token) : undefined;
    if (!s) throw new CloudRequestError("The app session is invalid or expired.", 401);
    return { account: this.accounts.get(s.userId) as Account, device: this.devices.get(s.deviceId) as Device };
  }
  private note(op: string, token?: string | null, body?: unknown) {
    this.calls.push({ op, token, body });
    const f = this.failNext[op];
    if (f) {
      delete this.failNext[op];
      throw f;
    }
  }
  ops(name: string) {
    return this.calls.filter((c) => c.op === name);
  }
  private sessionAnswer(account: Account, device: Device) {
    return {
      user: { id: account.id, email: account.email, name: account.name },
      device: { id: device.id, status: device.status, publicKey: device.publicKey },
      syncAccount: {
        bootstrapped: account.bootstrapped,
        rootKeyFingerprint: account.fingerprint,
        hasRecoveryEnvelope: !!account.recoveryEnvelope,
        hasRootKeyProof: account.hasProof,
      },
    };
  }

  // The service as the store sees it.
  service(): CloudService {
    const c = this;
    const svc = {
      base: "https://cloud.test/",
      async magicLink(email: string) {
        c.note("magic-link", null, { email });
        return {};
      },
      async exchange(body: { code: string; deviceName: string; installId: string; devicePublicKey: string }) {
        c.note("exchange", null, body);
        const userId = c.codes.get(body.code);
        if (!userId) throw new CloudRequestError("Invalid code", 400);
        const account = c.accounts.get(userId) as Account;
        let device = [...c.devices.values()].find((d) => d.userId === userId && d.installId === body.installId);
        if (!device) {
          const first = ![...c.devices.values()].some((d) => d.userId === userId);
          device = {
            id: `dev-${++c.seq}`,
            userId,
            status: first ? "approved" : "pending",
            publicKey: body.devicePublicKey,
            name: body.deviceName,
            envelope: null,
            installId: body.installId,
          };
          c.devices.set(device.id, device);
        }
        const token = `tok-${++c.seq}`;
        c.sessions.set(token, { userId, deviceId: device.id });
        return { token, ...c.sessionAnswer(account, device) };
      },
      async session(token: string) {
        c.note("session", token);
        const w = c.who(token);
        return c.sessionAnswer(w.account, w.device);
      },
      async signOut(token: string) {
        c.note("sign-out", token);
        c.sessions.delete(token);
        return {};
      },
      async promos(token: string) {
        c.note("promos", token);
        c.who(token);
        return [...c.promoList.values()];
      },
      async acceptPromo(token: string, id: string) {
        c.note("promo-accept", token, { id });
        c.who(token);
        return c.setPromo(id, true);
      },
      async resetPromo(token: string, id: string) {
        c.note("promo-reset", token, { id });
        c.who(token);
        return c.setPromo(id, false);
      },
      async authorApplication(token: string) {
        c.note("author-application", token);
        return c.authorApplications.get(c.who(token).account.id) ?? { status: "none" };
      },
      async submitAuthorApplication(token: string, record: Record<string, unknown>) {
        c.note("author-apply", token, record);
        const application = { ...record, status: "submitted", id: `app-${++c.seq}` };
        c.authorApplications.set(c.who(token).account.id, application);
        return application;
      },
      async signExtension(token: string, record: { sha256?: string }) {
        c.note("author-sign", token, record);
        if (c.authorApplications.get(c.who(token).account.id)?.status !== "approved")
          throw new CloudRequestError("Author application is not approved.", 403);
        return { signature: `sig:${record.sha256}`, keyId: "test-key" };
      },
      async pairRemote(body: {
        code: string;
        mobileName: string;
        installId: string;
        mobileEncryptionPublicKey: string;
        clientKind: string;
      }) {
        c.note("remote-pair", null, body);
        const p = c.pairCodes.get(body.code);
        if (!p || body.clientKind !== "desktop")
          throw new CloudRequestError("Pairing code is invalid or expired.", 400);
        c.pairCodes.delete(body.code);
        const token = `relay-${++c.seq}`;
        c.relayTokens.add(token);
        return { token, mobileDevice: { id: p.mobileId }, desktop: { deviceId: p.desktopId, name: p.desktopName } };
      },
      async remoteMobileToken(token: string | null) {
        c.note("remote-mobile-token", token);
        if (!token || !c.relayTokens.has(token)) throw new CloudRequestError("Relay token is invalid.", 401);
        return { websocketUrl: "wss://relay.test/ws", token: `ws-${++c.seq}` };
      },
      async devices(token: string) {
        c.note("devices", token);
        const w = c.who(token);
        return {
          devices: [...c.devices.values()]
            .filter((d) => d.userId === w.account.id)
            .map((d) => ({ id: d.id, status: d.status, publicKey: d.publicKey, name: d.name })),
          currentDeviceId: w.device.id,
        };
      },
      async keyMaterials(token: string) {
        c.note("materials", token);
        const w = c.who(token);
        return {
          recoveryEnvelope: w.account.recoveryEnvelope,
          deviceEnvelope: w.device.envelope,
          rootKeyFingerprint: w.account.fingerprint,
        };
      },
      async bootstrap(
        token: string,
        body: { rootKeyFingerprint: string; deviceEnvelope: string; recoveryEnvelope: string },
      ) {
        c.note("bootstrap", token, body);
        const w = c.who(token);
        Object.assign(w.account, {
          bootstrapped: true,
          fingerprint: body.rootKeyFingerprint,
          recoveryEnvelope: body.recoveryEnvelope,
          hasProof: true,
        });
        w.device.envelope = body.deviceEnvelope;
        return {};
      },
      async proof(token: string, body: unknown) {
        c.note("proof", token, body);
        c.who(token).account.hasProof = true;
        return {};
      },
      async recoverSelf(token: string, body: { rootKeyFingerprint: string; deviceEnvelope: string }) {
        c.note("recover", token, body);
        const w = c.who(token);
        if (body.rootKeyFingerprint !== w.account.fingerprint) throw new CloudRequestError("Fingerprint mismatch", 409);
        Object.assign(w.device, { status: "approved", envelope: body.deviceEnvelope });
        return {};
      },
      async approve(token: string, id: string, body: { deviceEnvelope: string }) {
        c.note("approve", token, { id, ...body });
        c.who(token);
        Object.assign(c.devices.get(id) as Device, { status: "approved", envelope: body.deviceEnvelope });
        return {};
      },
      async revoke(token: string, id: string) {
        c.note("revoke", token, { id });
        c.who(token);
        (c.devices.get(id) as Device).status = "revoked";
        return {};
      },
      async remove(token: string, id: string) {
        c.note("remove", token, { id });
        c.who(token);
        c.devices.delete(id);
        return {};
      },
      async resetAccount(token: string) {
        c.note("reset", token);
        const w = c.who(token);
        Object.assign(w.account, { bootstrapped: false, fingerprint: null, recoveryEnvelope: null, hasProof: false });
        c.manifests = [];
        c.latestSnapshot = null;
        c.cursor = 0;
        return {};
      },
      async prepareUpload(
        token: string,
        body: { kind: string; purpose?: string; sizeBytes: number; snapshotBatch?: boolean },
      ) {
        c.note("prepare", token, body);
        const w = c.who(token);
        const manifestId = `m-${++c.seq}`;
        c.prepared.set(manifestId, {
          kind: body.kind,
          purpose: body.purpose ?? "standard",
          deviceId: w.device.id,
          snapshotBatch: !!body.snapshotBatch,
        });
        return { manifestId, uploadUrl: `${c.objectBase}/${manifestId}` };
      },
      async commit(token: string, body: CommitRecord) {
        c.note("commit", token, body);
        c.who(token);
        return { manifestId: body.manifestId, cursor: await c.store(body) };
      },
      async commitBatch(token: string, parts: CommitRecord[]) {
        c.note("commit-batch", token, { parts });
        c.who(token);
        let cursor = 0;
        for (const p of parts) cursor = await c.store(p);
        return { cursor, manifests: parts.map((p) => ({ manifestId: p.manifestId })) };
      },
      async pull(token: string, after: number, limit = 100) {
        c.note("pull", token, { after, limit });
        c.who(token);
        return c.manifests
          .filter((m) => m.cursor > after)
          .slice(0, limit)
          .map(({ purpose: _p, ...m }) => m);
      },
      async checkpointStatus(token: string) {
        c.note("checkpoint-status", token);
        c.who(token);
        return {
          latestCursor: c.cursor,
          latestSnapshot: c.latestSnapshot,
          deltaManifestCountSinceLatestSnapshot: c.deltasSinceSnapshot,
          deltaBytesSinceLatestSnapshot: c.deltaBytesSinceSnapshot,
        };
      },
      // The storage links the sync reaches through the service's client.
      client: {
        async upload(url: string, bytes: Uint8Array) {
          c.note("upload", null, { url, size: bytes.length });
          c.blobs.set(url, bytes);
        },
        async download(url: string) {
          c.note("download", null, { url });
          const m = c.manifests.find((x) => x.downloadUrl === url) as RemoteManifest;
          return c.tamper?.(m) ?? (c.blobs.get(url) as Uint8Array);
        },
      },
    };
    return svc as unknown as CloudService;
  }

  private setPromo(id: string, accepted: boolean) {
    const promo = this.promoList.get(id);
    if (!promo) throw new CloudRequestError("Promotion not found.", 404);
    promo.accepted = accepted;
    return { ...promo };
  }

  private async store(p: CommitRecord): Promise<number> {
    const prep = this.prepared.get(p.manifestId);
    const url = `${this.objectBase}/${p.manifestId}`;
    const blob = this.blobs.get(url);
    if (!prep || !blob) throw new CloudRequestError("Upload missing", 409);
    if (blob.length !== p.sizeBytes || (await blobDigest(blob)) !== p.objectSha256)
      throw new CloudRequestError("Digest mismatch", 409);
    const cursor = ++this.cursor;
    this.manifests.push({
      manifestId: p.manifestId,
      cursor,
      deviceId: prep.deviceId,
      kind: prep.kind,
      downloadUrl: url,
      sizeBytes: blob.length,
      objectSha256: p.objectSha256,
      purpose: prep.purpose,
    });
    if (prep.kind === "snapshot") {
      this.latestSnapshot = { cursor, createdAt: new Date().toISOString() };
      this.deltasSinceSnapshot = 0;
      this.deltaBytesSinceSnapshot = 0;
    } else if (!prep.snapshotBatch) {
      this.deltasSinceSnapshot += 1;
      this.deltaBytesSinceSnapshot += blob.length;
    }
    return cursor;
  }
}

// One device's back-end: the sign-in record and a tiny change-capturing database.
export class FakeBackend {
  auth: Record<string, string> | null = null;
  rows = new Map<string, ChangeRecord>();
  queue: ChangeRecord[] = [];
  cursor = 0;
  settings = new Map<string, string>();
  version = 0;
  writePaused = false;
  readonly transport: FakeTransport;

  constructor() {
    this.transport = new FakeTransport({
      sync_load_auth_state: () => (this.auth ? { ...this.auth } : null),
      sync_save_auth_state: (a) => void (this.auth = { ...(a.state as Record<string, string>) }),
      sync_clear_auth_state: () => void (this.auth = null),
      sync_get_last_pulled_cursor: () => this.cursor,
      sync_set_last_pulled_cursor: (a) => void (this.cursor = a.cursor as number),
      sync_collect_snapshot: () => [...this.rows.values()].map((r) => ({ ...r })),
      sync_get_queued_changes: (a) => this.queue.slice(0, a.limit as number),
      sync_get_queued_change_status: () => ({
        count: this.queue.length,
        earliestChangedAt: this.queue[0]?.changedAt,
        latestChangedAt: this.queue.at(-1)?.changedAt,
      }),
      sync_clear_queued_changes: (a) => {
        const keys = new Set(
          (a.changes as Array<{ recordKey: string; rowVersion: number; changedAt: string }>).map(
            (c) => `${c.recordKey}|${c.rowVersion}|${c.changedAt}`,
          ),
        );
        this.queue = this.queue.filter((c) => !keys.has(`${c.recordKey}|${c.rowVersion}|${c.changedAt}`));
      },
      sync_clear_all_queued_changes: () => void (this.queue = []),
      sync_set_database_write_pause: (a) => void (this.writePaused = a.active as boolean),
      sync_apply_manifest: (a) => {
        if (!this.writePaused) throw new Error("applied outside the write pause");
        const p = a.payload as { kind: string; changes: ChangeRecord[] };
        if (p.kind === "snapshot") {
          this.rows.clear();
          this.queue = [];
        }
        for (const c of p.changes) {
          if (c.op === "delete" || !c.row) this.rows.delete(c.recordKey);
          else this.rows.set(c.recordKey, c);
        }
        this.cursor = a.cursor as number;
        return { applied: p.changes.length, skipped: 0 };
      },
    });
  }

  // A local edit: the row changes and the change is queued.
  put(table: string, id: string, row: Record<string, unknown>) {
    const c: ChangeRecord = {
      table,
      op: "upsert",
      recordKey: `${table}:${id}`,
      pk: { id },
      row: { id, ...row },
      rowVersion: ++this.version,
      changedAt: new Date(1_700_000_000_000 + this.version).toISOString(),
    };
    this.rows.set(c.recordKey, c);
    this.queue.push(c);
  }
}
