// Uploading this device's data: a delta of queued changes, or a full snapshot in as many parts as
// its size needs (committed together), each sealed for the account's root key.
import {
  buildPayload,
  encryptPayload,
  normalizeChange,
  repairRelationships,
  type ChangeRecord,
  type EncryptedBlob,
} from "./payload";
import type { CommitRecord } from "./service";
import { LIMITS, whole, type SyncContext, type SyncTarget } from "./sync-context";

export const TOO_LARGE = "This sync upload is too large for a single transfer.";
export const ITEM_TOO_LARGE = "One saved item is too large to sync safely. Your local data was not changed.";

// A delta that does not fit one transfer; the cycle answers it with a checkpoint snapshot.
export class TooLargeError extends Error {}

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

function commitRecord(manifestId: string, blob: EncryptedBlob, itemCount: number, baseCursor: number): CommitRecord {
  return {
    manifestId,
    objectSha256: blob.sha256,
    itemCount,
    sizeBytes: blob.bytes.length,
    baseCursor: whole(baseCursor),
  };
}

export class SyncUploader {
  constructor(private readonly c: SyncContext) {}

  private async sealPart(
    kind: "snapshot" | "delta",
    t: SyncTarget,
    createdAt: string,
    baseCursor: number,
    changes: ChangeRecord[],
  ) {
    return encryptPayload(buildPayload(kind, t.deviceId, createdAt, baseCursor, changes), t.rootKey);
  }

  async uploadDelta(
    t: SyncTarget,
    changes: ChangeRecord[],
    baseCursor: number,
  ): Promise<{ cursor: number; count: number }> {
    const c = this.c;
    const normalized = changes.map(normalizeChange);
    const blob = await this.sealPart("delta", t, c.nowIso(), baseCursor, normalized);
    if (blob.bytes.length > c.lim.deltaBytes) throw new TooLargeError(TOO_LARGE);
    c.log("INFO", "upload_preparing", "Preparing encrypted manifest upload.", {
      kind: "delta",
      sizeBytes: blob.bytes.length,
    });
    const prep = await c.service.prepareUpload(t.sessionToken, {
      kind: "delta",
      purpose: "standard",
      sizeBytes: blob.bytes.length,
    });
    await c.service.client.upload(prep.uploadUrl, blob.bytes);
    const done = await c.service.commit(
      t.sessionToken,
      commitRecord(prep.manifestId, blob, normalized.length, baseCursor),
    );
    c.log("INFO", "upload_committed", "Encrypted manifest upload committed.", {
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
    const c = this.c;
    let normalized = changes;
    if (!repaired) {
      normalized = [];
      for (let i = 0; i < changes.length; i++) {
        if (i % 1000 === 999) await c.breathe();
        normalized.push(normalizeChange(changes[i]));
      }
      await c.breathe();
    }
    const { changes: fixed, report } = repaired ? { changes, report: null } : repairRelationships(normalized);
    if (report && (report.dropped || report.nulled))
      c.log(
        "WARN",
        "snapshot_upload_integrity_repaired",
        "Repaired invalid local sync relationships before uploading a snapshot.",
        { ...report },
      );
    // Groups of at most N changes and M characters of JSON.
    const groups: ChangeRecord[][] = [];
    let cur: ChangeRecord[] = [];
    let chars = 0;
    for (const [i, ch] of fixed.entries()) {
      if (i % 1000 === 999) await c.breathe();
      const len = JSON.stringify(ch).length;
      if (cur.length > 0 && (cur.length >= c.lim.snapshotChanges || chars + len > c.lim.snapshotChars)) {
        groups.push(cur);
        cur = [];
        chars = 0;
      }
      cur.push(ch);
      chars += len;
    }
    groups.push(cur);
    const createdAt = c.nowIso();
    const parts: Array<{ changes: ChangeRecord[]; blob: EncryptedBlob }> = [];
    const queue = [...groups];
    while (queue.length) {
      const g = queue.shift() as ChangeRecord[];
      const kind = parts.length === 0 ? "snapshot" : "delta";
      await c.breathe();
      const blob = await this.sealPart(kind, t, createdAt, baseCursor, g);
      if (blob.bytes.length > c.lim.snapshotPartBytes) {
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
      const prep = await c.service.prepareUpload(t.sessionToken, {
        kind: "snapshot",
        purpose,
        sizeBytes: p.blob.bytes.length,
      });
      await c.service.client.upload(prep.uploadUrl, p.blob.bytes);
      const done = await c.service.commit(
        t.sessionToken,
        commitRecord(prep.manifestId, p.blob, p.changes.length, baseCursor),
      );
      c.log("INFO", "upload_committed", "Encrypted manifest upload committed.", {
        kind: "snapshot",
        cursor: done.cursor,
      });
      return { cursor: whole(done.cursor), count };
    }
    c.log("INFO", "snapshot_batch_started", "Uploading a large snapshot in multiple safe parts.", {
      parts: parts.length,
      itemCount: count,
    });
    const records: CommitRecord[] = [];
    for (const [i, p] of parts.entries()) {
      const prep = await c.service.prepareUpload(t.sessionToken, {
        kind: i === 0 ? "snapshot" : "delta",
        purpose: i === 0 ? purpose : "standard",
        sizeBytes: p.blob.bytes.length,
        snapshotBatch: true,
      });
      await c.service.client.upload(prep.uploadUrl, p.blob.bytes);
      records.push(commitRecord(prep.manifestId, p.blob, p.changes.length, baseCursor));
    }
    const done = await c.service.commitBatch(t.sessionToken, records);
    c.log("INFO", "snapshot_batch_committed", "Large snapshot upload committed.", {
      parts: parts.length,
      cursor: done.cursor,
    });
    return { cursor: whole(done.cursor), count };
  }
}
