// What every step of the sync shares: the limits, the log, the clock, the pause between slices of
// a large job, the back-end's side of the sync (the pulled cursor, the local snapshot, applying a
// manifest) and reading one manifest from the cloud.
import type { Transport } from "../platform";
import type { LogSink } from "./api";
import { blobDigest, decryptBlob, type ChangeRecord, type ManifestPayload } from "./payload";
import type { CloudService, RemoteManifest } from "./service";

export const LIMITS = {
  pullPage: 100,
  queueRead: 500,
  deltaChanges: 200,
  deltaChars: 524_288,
  deltaBytes: 2_097_152,
  snapshotChanges: 5_000,
  snapshotChars: 16_777_216,
  snapshotPartBytes: 62_914_560,
  checkpointDeltas: 50,
  checkpointDeltaBytes: 10_485_760,
  checkpointAgeMs: 10_080 * 60_000,
};

export interface FirstSyncSummary {
  cloudItemCount: number;
  thisDeviceItemCount: number;
  cloudOnlyCount: number;
  thisDeviceOnlyCount: number;
  identicalItemCount: number;
  conflictCount: number;
}

export type SyncMode =
  "restored" | "merged" | "replaced-cloud" | "uploaded-snapshot" | "checkpointed-snapshot" | "incremental";
export type SyncResult =
  | {
      type: "synced";
      mode: SyncMode;
      uploaded: number;
      downloaded: number;
      cursor: number;
      checkpointedItemCount?: number;
    }
  | { type: "needs-choice"; summary: FirstSyncSummary };

export interface SyncTarget {
  sessionToken: string;
  rootKey: string;
  deviceId: string;
}

export interface SyncEngineDeps {
  transport: Transport;
  service: CloudService;
  // Runs `fn` with the front-end's database statements held back.
  writePause: <T>(fn: () => Promise<T>) => Promise<T>;
  openDatabase?: () => Promise<void>;
  log?: LogSink;
  now?: () => number;
  limits?: Partial<typeof LIMITS>;
  // Hands the script thread back to the page between slices of a large upload.
  yieldTask?: () => Promise<void>;
}

export const whole = (n: unknown) => Math.max(0, Math.floor(Number(n)) || 0);

export class SyncContext {
  readonly lim: typeof LIMITS;
  readonly service: CloudService;
  // The sync's log lines (under "cloud-sync.sync"), and the local database opened before a cycle;
  // both do nothing when the engine was given none.
  readonly log: (
    level: "INFO" | "WARN" | "ERROR",
    event: string,
    message: string,
    context?: Record<string, unknown>,
  ) => void;
  readonly openDatabase: () => Promise<void>;

  constructor(private readonly deps: SyncEngineDeps) {
    this.lim = { ...LIMITS, ...(deps.limits ?? {}) };
    this.service = deps.service;
    this.log = (level, event, message, context) => deps.log?.(level, "cloud-sync.sync", event, message, context);
    this.openDatabase = async () => {
      await deps.openDatabase?.();
    };
  }
  now() {
    return this.deps.now?.() ?? Date.now();
  }
  nowIso() {
    return new Date(this.now()).toISOString();
  }
  async breathe() {
    await (this.deps.yieldTask?.() ?? new Promise<void>((r) => setTimeout(r, 0)));
  }
  get invoke(): Transport["invoke"] {
    const transport = this.deps.transport;
    return transport.invoke.bind(transport);
  }

  async getCursor(): Promise<number> {
    return whole(await this.invoke("sync_get_last_pulled_cursor"));
  }
  async setCursor(cursor: number) {
    await this.invoke("sync_set_last_pulled_cursor", { cursor: whole(cursor) });
  }
  async snapshot(): Promise<ChangeRecord[]> {
    const list = await this.invoke("sync_collect_snapshot");
    return Array.isArray(list) ? list : [];
  }
  async apply(payload: ManifestPayload, cursor: number) {
    const body = { kind: payload.kind, baseCursor: payload.baseCursor, changes: payload.changes };
    // Front-end statements and back-end writers both hold off while remote rows go in.
    return this.deps.writePause(async () => {
      await this.invoke("sync_set_database_write_pause", { active: true });
      try {
        return await this.invoke("sync_apply_manifest", { payload: body, cursor: whole(cursor) });
      } finally {
        await this.invoke("sync_set_database_write_pause", { active: false }).catch(() => {});
      }
    });
  }

  async readManifest(m: RemoteManifest, rootKey: string): Promise<ManifestPayload> {
    const bytes = await this.service.client.download(m.downloadUrl);
    if (bytes.length !== Number(m.sizeBytes)) throw new Error(`Sync blob size mismatch for manifest ${m.manifestId}.`);
    if ((await blobDigest(bytes)) !== m.objectSha256)
      throw new Error(`Sync blob integrity check failed for manifest ${m.manifestId}.`);
    return decryptBlob(bytes, rootKey);
  }
}
