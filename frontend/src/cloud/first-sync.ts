// The first sync of a device: what the cloud holds against what this device holds, and the three
// ways to bring them together (restore the cloud's, keep this device's, merge the two).
import { buildPayload, normalizeChange, repairRelationships, sameRow, type ChangeRecord } from "./payload";
import { whole, type FirstSyncSummary, type SyncContext, type SyncResult, type SyncTarget } from "./sync-context";
import type { SyncUploader } from "./sync-upload";

export interface CloudState {
  items: Map<string, ChangeRecord>;
  cursor: number;
  repaired: boolean;
}

export interface FirstSyncAnalysis {
  local: ChangeRecord[];
  cloud: CloudState;
  summary: FirstSyncSummary;
  needsChoice: boolean;
  autoRestore: boolean;
}

export class FirstSync {
  constructor(
    private readonly c: SyncContext,
    private readonly up: SyncUploader,
  ) {}

  private async cloudState(t: SyncTarget): Promise<CloudState> {
    const c = this.c;
    const items = new Map<string, ChangeRecord>();
    let cursor = 0;
    for (;;) {
      const page = await c.service.pull(t.sessionToken, cursor, c.lim.pullPage);
      for (const m of page) {
        cursor = Math.max(cursor, whole(m.cursor));
        const payload = await c.readManifest(m, t.rootKey);
        if (payload.kind === "snapshot" && m.kind !== "delta") items.clear();
        for (const ch of payload.changes) {
          if (ch.op === "delete" || !ch.row) items.delete(ch.recordKey);
          else items.set(ch.recordKey, ch);
        }
      }
      if (page.length < c.lim.pullPage) break;
    }
    const { changes, report } = repairRelationships([...items.values()]);
    const repaired = report.dropped + report.nulled > 0;
    if (repaired)
      c.log("WARN", "cloud_state_repaired", "Repaired invalid cloud sync relationships before first-sync analysis.", {
        ...report,
      });
    return { items: new Map(changes.map((ch) => [ch.recordKey, ch])), cursor, repaired };
  }

  async analyse(t: SyncTarget): Promise<FirstSyncAnalysis> {
    const local = (await this.c.snapshot()).map(normalizeChange).filter((ch) => ch.op === "upsert" && ch.row);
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
    for (const ch of local) {
      localKeys.add(ch.recordKey);
      const other = cloud.items.get(ch.recordKey);
      if (!other) summary.thisDeviceOnlyCount += 1;
      else if (sameRow(ch.table, ch.row as Record<string, unknown>, other.row as Record<string, unknown>))
        summary.identicalItemCount += 1;
      else summary.conflictCount += 1;
    }
    for (const k of cloud.items.keys()) if (!localKeys.has(k)) summary.cloudOnlyCount += 1;
    const needsChoice = cloud.cursor > 0 && (summary.thisDeviceOnlyCount > 0 || summary.conflictCount > 0);
    const autoRestore = cloud.cursor > 0 && !needsChoice;
    this.c.log("INFO", "first_sync_analysis", "First-sync analysis completed.", {
      ...summary,
      cloudCursor: cloud.cursor,
    });
    return { local, cloud, summary, needsChoice, autoRestore };
  }

  async preview(t: SyncTarget) {
    const a = await this.analyse(t);
    return { summary: a.summary, needsChoice: a.needsChoice, autoRestore: a.autoRestore };
  }

  private async restoreSet(changes: ChangeRecord[], cursor: number) {
    const c = this.c;
    const payload = buildPayload("snapshot", "local-restore", c.nowIso(), null, changes);
    c.log("INFO", "restore_applying", "Applying restored snapshot to local database.", {
      itemCount: changes.length,
    });
    await c.apply(payload, cursor);
    c.log("INFO", "restore_applied", "Restored snapshot applied to local database.");
  }

  async restore(t: SyncTarget, cloud: CloudState): Promise<SyncResult> {
    const c = this.c;
    const changes = [...cloud.items.values()];
    await this.restoreSet(changes, cloud.cursor);
    let cursor = cloud.cursor;
    if (cloud.repaired) {
      try {
        cursor = (await this.up.uploadSnapshot(t, changes, cloud.cursor, "standard", true)).cursor;
      } catch (err) {
        await c.setCursor(0);
        c.log("ERROR", "restore_repair_upload_failed", "Failed to upload repaired cloud snapshot after restore.");
        throw err;
      }
    }
    await c.setCursor(cursor);
    return { type: "synced", mode: "restored", uploaded: 0, downloaded: changes.length, cursor };
  }

  async resolve(t: SyncTarget, resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult> {
    const c = this.c;
    await c.openDatabase();
    const a = await this.analyse(t);
    if (resolution === "restore-cloud") return this.restore(t, a.cloud);
    if (resolution === "use-this-device") {
      const up = await this.up.uploadSnapshot(t, a.local, a.cloud.cursor);
      await c.invoke("sync_clear_all_queued_changes");
      await c.setCursor(up.cursor);
      return { type: "synced", mode: "replaced-cloud", uploaded: up.count, downloaded: 0, cursor: up.cursor };
    }
    const merged = new Map(a.cloud.items);
    for (const ch of a.local) {
      const other = merged.get(ch.recordKey);
      if (!other) merged.set(ch.recordKey, ch);
      else if (!sameRow(ch.table, ch.row as Record<string, unknown>, other.row as Record<string, unknown>)) {
        if (!conflict) throw new Error("Choose which version to keep before merging.");
        if (conflict === "keep-this-device") merged.set(ch.recordKey, ch);
      }
    }
    const set = [...merged.values()];
    await this.restoreSet(set, a.cloud.cursor);
    const up = await this.up.uploadSnapshot(t, set, a.cloud.cursor);
    await c.invoke("sync_clear_all_queued_changes");
    await c.setCursor(up.cursor);
    return { type: "synced", mode: "merged", uploaded: up.count, downloaded: a.cloud.items.size, cursor: up.cursor };
  }
}
