// The cloud service's endpoints with the fields the callers send and read.
import { CLIENT_ID, CloudClient } from "./api";
import { Logger } from "../log";

export interface CloudUser {
  id: string;
  email: string;
  name?: string | null;
}
export interface CloudDevice {
  id: string;
  status: string;
  publicKey?: string | null;
  name?: string | null;
  [k: string]: unknown;
}
export interface SyncAccountInfo {
  bootstrapped?: boolean;
  rootKeyFingerprint?: string | null;
  hasRecoveryEnvelope?: boolean;
  hasRootKeyProof?: boolean;
}
export interface SessionAnswer {
  user: CloudUser;
  device: CloudDevice;
  syncAccount: SyncAccountInfo;
}
export interface ExchangeAnswer extends SessionAnswer {
  token: string;
}
export interface KeyMaterials {
  recoveryEnvelope?: string | null;
  deviceEnvelope?: string | null;
  rootKeyFingerprint?: string | null;
}
export interface RemoteManifest {
  manifestId: string;
  cursor: number;
  deviceId: string;
  kind: string;
  downloadUrl: string;
  sizeBytes: number;
  objectSha256: string;
}
export interface CheckpointStatus {
  latestCursor: number;
  latestSnapshot: { cursor: number; createdAt: string } | null;
  deltaManifestCountSinceLatestSnapshot: number;
  deltaBytesSinceLatestSnapshot: number;
}
export interface CommitRecord {
  manifestId: string;
  objectSha256: string;
  itemCount: number;
  sizeBytes: number;
  baseCursor: number;
}
export interface RemotePairAnswer {
  token: string;
  mobileDevice: { id: string };
  desktop: { deviceId: string; name: string };
}
export interface RemoteMobileToken {
  websocketUrl: string;
  token: string;
}

const enc = encodeURIComponent;

export class CloudService {
  constructor(
    readonly client: CloudClient,
    readonly base: string,
    private readonly logger?: Logger,
    private readonly now: () => number = Date.now,
  ) {}

  private req<T>(path: string, method: string, token: string | null, body?: unknown) {
    return this.client.request<T>(this.base, path, { method, token, body });
  }

  magicLink(email: string, signInBase: string) {
    return this.client.request(signInBase, "api/app/auth/magic-link", {
      method: "POST",
      body: { email, clientId: CLIENT_ID },
    });
  }
  exchange(body: { code: string; deviceName: string; installId: string; devicePublicKey: string }) {
    return this.req<ExchangeAnswer>("api/app/exchange", "POST", null, { ...body, clientId: CLIENT_ID });
  }
  session(token: string) {
    return this.req<SessionAnswer>("api/app/session", "GET", token);
  }
  signOut(token: string) {
    return this.req("api/app/sign-out", "POST", token);
  }
  promos(token: string) {
    return this.req<unknown[]>("api/app/ai/promos", "GET", token);
  }
  acceptPromo(token: string, id: string) {
    return this.req(`api/app/ai/promos/${enc(id)}/accept`, "POST", token);
  }
  resetPromo(token: string, id: string) {
    return this.req(`api/app/ai/promos/${enc(id)}/reset`, "POST", token);
  }
  devices(token: string) {
    return this.req<{ devices: CloudDevice[]; currentDeviceId?: string }>("api/app/devices", "GET", token);
  }
  keyMaterials(token: string) {
    return this.req<KeyMaterials>("api/app/keys/materials", "GET", token);
  }
  bootstrap(
    token: string,
    body: { rootKeyFingerprint: string; rootKeyProofSecret: string; deviceEnvelope: string; recoveryEnvelope: string },
  ) {
    return this.req("api/app/keys/bootstrap", "POST", token, body);
  }
  proof(token: string, body: { rootKeyFingerprint: string; rootKeyProofSecret: string }) {
    return this.req("api/app/keys/proof", "POST", token, body);
  }
  recoverSelf(
    token: string,
    body: { rootKeyFingerprint: string; rootKeyProofSecret: string; recoveryProof: string; deviceEnvelope: string },
  ) {
    return this.req("api/app/devices/self/recover", "POST", token, body);
  }
  approve(token: string, id: string, body: { rootKeyFingerprint: string; deviceEnvelope: string }) {
    return this.req(`api/app/devices/${enc(id)}/approve`, "POST", token, body);
  }
  revoke(token: string, id: string) {
    return this.req(`api/app/devices/${enc(id)}/revoke`, "POST", token);
  }
  remove(token: string, id: string) {
    return this.req(`api/app/devices/${enc(id)}`, "DELETE", token);
  }
  resetAccount(token: string) {
    return this.req("api/app/sync/reset-account", "POST", token);
  }
  prepareUpload(token: string, body: { kind: string; purpose?: string; sizeBytes: number; snapshotBatch?: boolean }) {
    return this.req<{ manifestId: string; uploadUrl: string }>("api/app/sync/prepare-upload", "POST", token, {
      kind: body.kind,
      purpose: body.purpose ?? "standard",
      sizeBytes: body.sizeBytes,
      snapshotBatch: body.snapshotBatch ?? false,
    });
  }
  commit(token: string, body: CommitRecord) {
    return this.req<{ manifestId: string; cursor: number }>("api/app/sync/commit", "POST", token, body);
  }
  commitBatch(token: string, parts: CommitRecord[]) {
    return this.req<{ cursor: number; manifests: Array<{ manifestId: string }> }>(
      "api/app/sync/commit-batch",
      "POST",
      token,
      { parts },
    );
  }
  async pull(token: string, afterCursor: number, limit = 100) {
    const cursor = Math.max(0, Math.floor(afterCursor) || 0);
    const started = this.now();
    void this.logger?.info("pull_started", "Manifest pull started.", { cursor, limit });
    const answer = await this.req<{ manifests: RemoteManifest[] }>(
      `api/app/sync/pull?afterCursor=${cursor}&limit=${limit}`,
      "GET",
      token,
    );
    const manifests = Array.isArray(answer?.manifests) ? answer.manifests : [];
    void this.logger?.info("pull_completed", "Manifest pull completed.", {
      cursor,
      limit,
      durationMs: this.now() - started,
      manifestCount: manifests.length,
    });
    return manifests;
  }
  checkpointStatus(token: string) {
    return this.req<CheckpointStatus>("api/app/sync/checkpoint-status", "GET", token);
  }
  // Extension authoring: the bodies are the caller's records.
  authorApplication(token: string) {
    return this.req("api/app/extension-authoring/application", "GET", token);
  }
  submitAuthorApplication(token: string, record: unknown) {
    return this.req("api/app/extension-authoring/application", "POST", token, record);
  }
  signExtension(token: string, record: unknown) {
    return this.req("api/app/extension-authoring/sign", "POST", token, record);
  }
  // Pairing through the relay, against the relay's address; the mobile token needs the relay token.
  pairRemote(
    relayBase: string,
    body: { code: string; mobileName: string; installId: string; mobileEncryptionPublicKey: string },
  ) {
    return this.client.request<RemotePairAnswer>(relayBase, "api/remote/pair", {
      method: "POST",
      body: { ...body, clientKind: "desktop" },
    });
  }
  remoteMobileToken(relayBase: string, relayToken: string) {
    return this.client.request<RemoteMobileToken>(relayBase, "api/remote/mobile/token", {
      method: "POST",
      token: relayToken,
    });
  }
}
