// The sync cycle: pull the cloud's manifests into the local database, upload this device's
// queued changes, decide at the first sync whether to restore, merge or overwrite, and now and
// then upload a fresh checkpoint snapshot.
import type { Transport } from "../platform";
import type { LogSink } from "./api";
import {
  blobDigest,
  buildPayload,
  decryptBlob,
  encryptPayload,
  normalizeChange,
  repairRelationships,
  sameRow,
  type ChangeRecord,
  type EncryptedBlob,
  type ManifestPayload,
} from "./payload";
import type { CheckpointStatus, CloudService, CommitRecord, RemoteManifest } from "./service";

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

export interface SyncEngine {
  runCycle(target: SyncTarget): Promise<SyncResult>;
  preview(target: SyncTarget): Promise<{ summary: FirstSyncSummary; needsChoice: boolean; autoRestore: boolean }>;
  resolve(target: SyncTarget, resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult>;
}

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

export const TOO_LARGE = "This sync upload is too large for a single transfer.";
export const ITEM_TOO_LARGE = "One saved item is too large to sync safely. Your local data was not changed.";
export const MISSING_BASELINE =
  "Saved data in the cloud is missing its baseline. Open Veldra Fenn on a device that still has your data to repair sync.";

class TooLargeError extends Error {}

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

const whole = (n: unknown) => Math.max(0, Math.floor(Number(n)) || 0);

// Splits changes into delta batches of at most `maxChanges` and `maxChars` of JSON.
export function deltaBatches(
  changes: ChangeRecord[],
  maxChanges = LIMITS.deltaChanges,
  maxChars = LIMITS.deltaChars,
): ChangeRecord[][] {
  const out: ChangeRecord[][] = [];
  let cur: ChangeRecord[] = [];
  let chars = 0;
  for (const c of changes) {
    const len = JSON.stringify(c).length;
    if (cur.length > 0 && (cur.length >= maxChanges || chars + len > maxChars)) {
      out.push(cur);
      cur = [];
      chars = 0;
    }
    cur.push(c);
    chars += len;
  }
  if (cur.length) out.push(cur);
  return out;
}

interface CloudState {
  items: Map<string, ChangeRecord>;
  cursor: number;
  repaired: boolean;
}

export class SyncCycle implements SyncEngine {
  private readonly lim: typeof LIMITS;
  constructor(private readonly deps: SyncEngineDeps) {
    this.lim = { ...LIMITS, ...(deps.limits ?? {}) };
  }

  private log(level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: Record<string, unknown>) {
    this.deps.log?.(level, "cloud-sync.sync", event, message, context);
  }
  private now() {
    return this.deps.now?.() ?? Date.now();
  }
  private async breathe() {
    await (this.deps.yieldTask?.() ?? new Promise<void>((r) => setTimeout(r, 0)));
  }
  private get invoke(): Transport["invoke"] {
    const transport = this.deps.transport;
    return transport.invoke.bind(transport);
  }

  private async getCursor(): Promise<number> {
    return whole(await this.invoke("sync_get_last_pulled_cursor"));
  }
  private async setCursor(cursor: number) {
    await this.invoke("sync_set_last_pulled_cursor", { cursor: whole(cursor) });
  }
  private async snapshot(): Promise<ChangeRecord[]> {
    const list = await this.invoke("sync_collect_snapshot");
    return Array.isArray(list) ? list : [];
  }
  private async apply(payload: ManifestPayload, cursor: number) {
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

  // --- reading ---

  async readManifest(m: RemoteManifest, rootKey: string): Promise<ManifestPayload> {
    const bytes = await this.deps.service.download(m.downloadUrl);
    if (bytes.length !== Number(m.sizeBytes)) throw new Error(`Sync blob size mismatch for manifest ${m.manifestId}.`);
    if ((await blobDigest(bytes)) !== m.objectSha256)
      throw new Error(`Sync blob integrity check failed for manifest ${m.manifestId}.`);
    return decryptBlob(bytes, rootKey);
  }

  // --- uploading ---

  private async sealPart(
    kind: "snapshot" | "delta",
    t: SyncTarget,
    createdAt: string,
    baseCursor: number,
    changes: ChangeRecord[],
  ) {
    return encryptPayload(buildPayload(kind, t.deviceId, createdAt, baseCursor, changes), t.rootKey);
  }

  private commitRecord(manifestId: string, blob: EncryptedBlob, itemCount: number, baseCursor: number): CommitRecord {
    return {
      manifestId,
      objectSha256: blob.sha256,
      itemCount,
      sizeBytes: blob.bytes.length,
      baseCursor: whole(baseCursor),
    };
  }

  private async uploadDelta(
    t: SyncTarget,
    changes: ChangeRecord[],
    baseCursor: number,
  ): Promise<{ cursor: number; count: number }> {
    const normalized = changes.map(normalizeChange);
    const blob = await this.sealPart("delta", t, new Date(this.now()).toISOString(), baseCursor, normalized);
    if (blob.bytes.length > this.lim.deltaBytes) throw new TooLargeError(TOO_LARGE);
    this.log("INFO", "upload_preparing", "Preparing encrypted manifest upload.", {
      kind: "delta",
      sizeBytes: blob.bytes.length,
    });
    const prep = await this.deps.service.prepareUpload(t.sessionToken, {
      kind: "delta",
      purpose: "standard",
      sizeBytes: blob.bytes.length,
    });
    await this.deps.service.upload(prep.uploadUrl, blob.bytes);
    const done = await this.deps.service.commit(
      t.sessionToken,
      this.commitRecord(prep.manifestId, blob, normalized.length, baseCursor),
    );
    this.log("INFO", "upload_committed", "Encrypted manifest upload committed.", {
      kind: "delta",
      cursor: done.cursor,
    });
    return { cursor: whole(done.cursor), count: normalized.length };
  }

  // Uploads a full state as one snapshot, in several parts committed together when it is large.
  async uploadSnapshot(
    t: SyncTarget,
    changes: ChangeRecord[],
    baseCursor: number,
    purpose: "standard" | "checkpoint" = "standard",
    repaired = false,
  ): Promise<{ cursor: number; count: number }> {
    let normalized = changes;
    if (!repaired) {
      normalized = [];
      for (let i = 0; i < changes.length; i++) {
        if (i % 1000 === 999) await this.breathe();
        normalized.push(normalizeChange(changes[i]));
      }
      await this.breathe();
    }
    const { changes: fixed, report } = repaired ? { changes, report: null } : repairRelationships(normalized);
    if (report && (report.dropped || report.nulled))
      this.log(
        "WARN",
        "snapshot_upload_integrity_repaired",
        "Repaired invalid local sync relationships before uploading a snapshot.",
        { ...report },
      );
    // Groups of at most N changes and M characters of JSON.
    const groups: ChangeRecord[][] = [];
    let cur: ChangeRecord[] = [];
    let chars = 0;
    for (const [i, c] of fixed.entries()) {
      if (i % 1000 === 999) await this.breathe();
      const len = JSON.stringify(c).length;
      if (cur.length > 0 && (cur.length >= this.lim.snapshotChanges || chars + len > this.lim.snapshotChars)) {
        groups.push(cur);
        cur = [];
        chars = 0;
      }
      cur.push(c);
      chars += len;
    }
    groups.push(cur);
    const createdAt = new Date(this.now()).toISOString();
    const parts: Array<{ changes: ChangeRecord[]; blob: EncryptedBlob }> = [];
    const queue = [...groups];
    while (queue.length) {
      const g = queue.shift() as ChangeRecord[];
      const kind = parts.length === 0 ? "snapshot" : "delta";
      await this.breathe();
      const blob = await this.sealPart(kind, t, createdAt, baseCursor, g);
      if (blob.bytes.length > this.lim.snapshotPartBytes) {
        if (g.length <= 1) throw new Error(ITEM_TOO_LARGE);
        const half = Math.ceil(g.length / 2);
        queue.unshift(g.slice(0, half), g.slice(half));
        continue;
      }
      parts.push({ changes: g, blob });
    }
    const count = fixed.length;
    if (parts.length === 1) {
      const p = parts[0];
      const prep = await this.deps.service.prepareUpload(t.sessionToken, {
        kind: "snapshot",
        purpose,
        sizeBytes: p.blob.bytes.length,
      });
      await this.deps.service.upload(prep.uploadUrl, p.blob.bytes);
      const done = await this.deps.service.commit(
        t.sessionToken,
        this.commitRecord(prep.manifestId, p.blob, p.changes.length, baseCursor),
      );
      this.log("INFO", "upload_committed", "Encrypted manifest upload committed.", {
        kind: "snapshot",
        cursor: done.cursor,
      });
      return { cursor: whole(done.cursor), count };
    }
    this.log("INFO", "snapshot_batch_started", "Uploading a large snapshot in multiple safe parts.", {
      parts: parts.length,
      itemCount: count,
    });
    const records: CommitRecord[] = [];
    for (const [i, p] of parts.entries()) {
      const prep = await this.deps.service.prepareUpload(t.sessionToken, {
        kind: i === 0 ? "snapshot" : "delta",
        purpose: i === 0 ? purpose : "standard",
        sizeBytes: p.blob.bytes.length,
        snapshotBatch: true,
      });
      await this.deps.service.upload(prep.uploadUrl, p.blob.bytes);
      records.push(this.commitRecord(prep.manifestId, p.blob, p.changes.length, baseCursor));
    }
    const done = await this.deps.service.commitBatch(t.sessionToken, records);
    this.log("INFO", "snapshot_batch_committed", "Large snapshot upload committed.", {
      parts: parts.length,
      cursor: done.cursor,
    });
    return { cursor: whole(done.cursor), count };
  }

  // --- first sync ---

  private async cloudState(t: SyncTarget): Promise<CloudState> {
    const items = new Map<string, ChangeRecord>();
    let cursor = 0;
    for (;;) {
      const page = await this.deps.service.pull(t.sessionToken, cursor, this.lim.pullPage);
      for (const m of page) {
        cursor = Math.max(cursor, whole(m.cursor));
        const payload = await this.readManifest(m, t.rootKey);
        if (payload.kind === "snapshot" && m.kind !== "delta") items.clear();
        for (const c of payload.changes) {
          if (c.op === "delete" || !c.row) items.delete(c.recordKey);
          else items.set(c.recordKey, c);
        }
      }
      if (page.length < this.lim.pullPage) break;
    }
    const { changes, report } = repairRelationships([...items.values()]);
    const repaired = report.dropped + report.nulled > 0;
    if (repaired)
      this.log(
        "WARN",
        "cloud_state_repaired",
        "Repaired invalid cloud sync relationships before first-sync analysis.",
        { ...report },
      );
    return { items: new Map(changes.map((c) => [c.recordKey, c])), cursor, repaired };
  }

  private async analyse(t: SyncTarget) {
    const local = (await this.snapshot()).map(normalizeChange).filter((c) => c.op === "upsert" && c.row);
    const cloud = await this.cloudState(t);
    const summary: FirstSyncSummary = {
      cloudItemCount: cloud.items.size,
      thisDeviceItemCount: local.length,
      cloudOnlyCount: 0,
      thisDeviceOnlyCount: 0,
      identicalItemCount: 0,
      conflictCount: 0,
    };
    const localKeys = new Set<string>();
    for (const c of local) {
      localKeys.add(c.recordKey);
      const other = cloud.items.get(c.recordKey);
      if (!other) summary.thisDeviceOnlyCount += 1;
      else if (sameRow(c.table, c.row as Record<string, unknown>, other.row as Record<string, unknown>))
        summary.identicalItemCount += 1;
      else summary.conflictCount += 1;
    }
    for (const k of cloud.items.keys()) if (!localKeys.has(k)) summary.cloudOnlyCount += 1;
    const needsChoice = cloud.cursor > 0 && (summary.thisDeviceOnlyCount > 0 || summary.conflictCount > 0);
    const autoRestore = cloud.cursor > 0 && !needsChoice;
    this.log("INFO", "first_sync_analysis", "First-sync analysis completed.", {
      ...summary,
      cloudCursor: cloud.cursor,
    });
    return { local, cloud, summary, needsChoice, autoRestore };
  }

  async preview(t: SyncTarget) {
    const a = await this.analyse(t);
    return { summary: a.summary, needsChoice: a.needsChoice, autoRestore: a.autoRestore };
  }

  private async restoreSet(t: SyncTarget, changes: ChangeRecord[], cursor: number) {
    const payload = buildPayload("snapshot", "local-restore", new Date(this.now()).toISOString(), null, changes);
    this.log("INFO", "restore_applying", "Applying restored snapshot to local database.", {
      itemCount: changes.length,
    });
    await this.apply(payload, cursor);
    this.log("INFO", "restore_applied", "Restored snapshot applied to local database.");
    void t;
  }

  private async restore(t: SyncTarget, cloud: CloudState): Promise<SyncResult> {
    const changes = [...cloud.items.values()];
    await this.restoreSet(t, changes, cloud.cursor);
    let cursor = cloud.cursor;
    if (cloud.repaired) {
      try {
        cursor = (await this.uploadSnapshot(t, changes, cloud.cursor, "standard", true)).cursor;
      } catch (err) {
        await this.setCursor(0);
        this.log("ERROR", "restore_repair_upload_failed", "Failed to upload repaired cloud snapshot after restore.");
        throw err;
      }
    }
    await this.setCursor(cursor);
    return { type: "synced", mode: "restored", uploaded: 0, downloaded: changes.length, cursor };
  }

  async resolve(t: SyncTarget, resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult> {
    await this.deps.openDatabase?.();
    const a = await this.analyse(t);
    if (resolution === "restore-cloud") return this.restore(t, a.cloud);
    if (resolution === "use-this-device") {
      const up = await this.uploadSnapshot(t, a.local, a.cloud.cursor);
      await this.invoke("sync_clear_all_queued_changes");
      await this.setCursor(up.cursor);
      return { type: "synced", mode: "replaced-cloud", uploaded: up.count, downloaded: 0, cursor: up.cursor };
    }
    const merged = new Map(a.cloud.items);
    for (const c of a.local) {
      const other = merged.get(c.recordKey);
      if (!other) merged.set(c.recordKey, c);
      else if (!sameRow(c.table, c.row as Record<string, unknown>, other.row as Record<string, unknown>)) {
        if (!conflict) throw new Error("Choose which version to keep before merging.");
        if (conflict === "keep-this-device") merged.set(c.recordKey, c);
      }
    }
    const set = [...merged.values()];
    await this.restoreSet(t, set, a.cloud.cursor);
    const up = await this.uploadSnapshot(t, set, a.cloud.cursor);
    await this.invoke("sync_clear_all_queued_changes");
    await this.setCursor(up.cursor);
    return { type: "synced", mode: "merged", uploaded: up.count, downloaded: a.cloud.items.size, cursor: up.cursor };
  }

  // --- the cycle ---

  async runCycle(t: SyncTarget): Promise<SyncResult> {
    await this.deps.openDatabase?.();
    const start = await this.getCursor();
    let cursor = start;
    this.log("INFO", "cycle_started", "Sync cycle started.", { cursor });
    let status: CheckpointStatus | null = null;
    if (cursor > 0) {
      status = await this.deps.service.checkpointStatus(t.sessionToken);
      const remote =
        whole(status.latestCursor) === 0 ? "empty" : status.latestSnapshot ? "snapshot" : "missing-snapshot";
      this.log("INFO", "baseline_checked", "Remote baseline state checked.", { remote });
      if (remote !== "snapshot") {
        const local = await this.snapshot();
        if (remote === "missing-snapshot" && local.length === 0) {
          this.log(
            "ERROR",
            "baseline_missing",
            "Cloud data is missing its baseline snapshot and this device cannot repair it.",
          );
          throw new Error(MISSING_BASELINE);
        }
        cursor = 0;
        await this.setCursor(0);
        if (local.length > 0) {
          this.log(
            "WARN",
            "baseline_reupload",
            "Cloud baseline was missing, so this device is uploading a fresh snapshot.",
          );
          const up = await this.uploadSnapshot(t, local, whole(status.latestCursor));
          await this.invoke("sync_clear_all_queued_changes");
          await this.setCursor(up.cursor);
          return { type: "synced", mode: "uploaded-snapshot", uploaded: up.count, downloaded: 0, cursor: up.cursor };
        }
      }
    }
    let analysed: Awaited<ReturnType<SyncCycle["analyse"]>> | null = null;
    if (cursor === 0) {
      analysed = await this.analyse(t);
      if (analysed.autoRestore) return this.restore(t, analysed.cloud);
      if (analysed.needsChoice) {
        this.log("INFO", "choice_needed", "This device needs a first-sync choice before syncing can continue.");
        return { type: "needs-choice", summary: analysed.summary };
      }
    }
    let downloaded = 0;
    let uploaded = 0;
    for (;;) {
      const page = await this.deps.service.pull(t.sessionToken, cursor, this.lim.pullPage);
      for (const m of page) {
        cursor = Math.max(cursor, whole(m.cursor));
        if (m.deviceId === t.deviceId) {
          this.log("INFO", "manifest_skipped", "Skipping manifest created by this device.", {
            manifestId: m.manifestId,
          });
          continue;
        }
        const payload = await this.readManifest(m, t.rootKey);
        const r = await this.apply(payload, whole(m.cursor));
        downloaded += whole(r?.applied);
        this.log("INFO", "manifest_applied", "Applied remote manifest to the local database.", {
          manifestId: m.manifestId,
          applied: r?.applied,
          skipped: r?.skipped,
        });
      }
      await this.setCursor(cursor);
      if (page.length < this.lim.pullPage) break;
    }
    if (cursor === 0) {
      const local = analysed?.local ?? (await this.snapshot());
      if (local.length > 0) {
        this.log("INFO", "first_snapshot", "Uploading the first cloud snapshot for this device.", {
          itemCount: local.length,
        });
        const up = await this.uploadSnapshot(t, local, analysed?.cloud.cursor ?? 0);
        await this.invoke("sync_clear_all_queued_changes");
        cursor = up.cursor;
        uploaded += up.count;
        await this.setCursor(cursor);
      }
    }
    let checkpointUsed = false;
    for (;;) {
      const queued = await this.invoke("sync_get_queued_changes", { limit: this.lim.queueRead });
      if (!Array.isArray(queued) || queued.length === 0) break;
      const batch = deltaBatches(queued, this.lim.deltaChanges, this.lim.deltaChars)[0];
      let done: { cursor: number; count: number };
      try {
        done = await this.uploadDelta(t, batch, cursor);
      } catch (err) {
        if (!(err instanceof TooLargeError)) throw err;
        this.log(
          "WARN",
          "checkpoint_fallback",
          "A local sync update is too large for a delta, so this device is uploading a fresh checkpoint.",
        );
        const snap = await this.snapshot();
        const up = await this.uploadSnapshot(t, snap, cursor, "checkpoint");
        done = { cursor: up.cursor, count: batch.length };
        checkpointUsed = true;
        this.log("INFO", "checkpoint_fallback_done", "Uploaded a fresh checkpoint for a large local sync update.");
      }
      cursor = done.cursor;
      uploaded += done.count;
      await this.invoke("sync_clear_queued_changes", {
        changes: batch.map((c) => ({
          recordKey: c.recordKey,
          rowVersion: whole(c.rowVersion),
          changedAt: c.changedAt,
        })),
      });
      await this.setCursor(cursor);
      if (!checkpointUsed)
        this.log("INFO", "batch_uploaded", "Uploaded a batch of local sync changes.", {
          itemCount: done.count,
          cursor,
        });
    }
    let result: SyncResult = {
      type: "synced",
      mode: start === 0 && uploaded > 0 && downloaded === 0 ? "uploaded-snapshot" : "incremental",
      uploaded,
      downloaded,
      cursor,
    };
    if (result.mode === "incremental" && cursor > 0) {
      try {
        let s = status;
        if (!s || whole(s.latestCursor) !== cursor || this.checkpointDue(s)) {
          s = await this.deps.service.checkpointStatus(t.sessionToken);
          this.log("INFO", "checkpoint_checked", "Checked whether the cloud backup needs a fresh checkpoint.");
        }
        if (s.latestSnapshot && whole(s.latestCursor) === cursor && this.checkpointDue(s)) {
          const snap = await this.snapshot();
          if (snap.length > 0) {
            const up = await this.uploadSnapshot(t, snap, cursor, "checkpoint");
            cursor = up.cursor;
            await this.setCursor(cursor);
            result = { ...result, mode: "checkpointed-snapshot", cursor, checkpointedItemCount: up.count };
          }
        }
      } catch (err) {
        this.log("WARN", "checkpoint_skipped", "Skipped checkpoint upload after a successful sync cycle.", {
          error: err instanceof Error ? err.message : String(err),
        });
      }
    }
    this.log("INFO", "cycle_completed", "Sync cycle completed.", {
      mode: result.type === "synced" ? result.mode : undefined,
      uploaded,
      downloaded,
    });
    return result;
  }

  private checkpointDue(s: CheckpointStatus): boolean {
    if (!s.latestSnapshot) return false;
    const deltas = whole(s.deltaManifestCountSinceLatestSnapshot);
    if (deltas < 1) return false;
    const age = this.now() - Date.parse(s.latestSnapshot.createdAt);
    return (
      deltas >= this.lim.checkpointDeltas ||
      whole(s.deltaBytesSinceLatestSnapshot) >= this.lim.checkpointDeltaBytes ||
      (Number.isFinite(age) && age >= this.lim.checkpointAgeMs)
    );
  }
}
