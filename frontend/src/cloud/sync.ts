// The sync cycle: pull the cloud's manifests into the local database, upload this device's
// queued changes, decide at the first sync whether to restore, merge or overwrite, and now and
// then upload a fresh checkpoint snapshot. The first sync (first-sync.ts), the uploads
// (sync-upload.ts) and what the steps share (sync-context.ts) live beside it.
import { FirstSync, type FirstSyncAnalysis } from "./first-sync";
import type { CheckpointStatus } from "./service";
import {
  SyncContext,
  whole,
  type FirstSyncSummary,
  type SyncEngineDeps,
  type SyncResult,
  type SyncTarget,
} from "./sync-context";
import { deltaBatches, SyncUploader, TooLargeError } from "./sync-upload";

export interface SyncEngine {
  runCycle(target: SyncTarget): Promise<SyncResult>;
  // The first sync's preview and the user's choice of restore, merge or overwrite.
  readonly first: {
    preview(target: SyncTarget): Promise<{ summary: FirstSyncSummary; needsChoice: boolean; autoRestore: boolean }>;
    resolve(target: SyncTarget, resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult>;
  };
}

export const MISSING_BASELINE =
  "Saved data in the cloud is missing its baseline. Open Veldra Fenn on a device that still has your data to repair sync.";

export class SyncCycle implements SyncEngine {
  private readonly c: SyncContext;
  private readonly up: SyncUploader;
  readonly first: FirstSync;

  constructor(deps: SyncEngineDeps) {
    this.c = new SyncContext(deps);
    this.up = new SyncUploader(this.c);
    this.first = new FirstSync(this.c, this.up);
  }

  // --- the cycle ---

  async runCycle(t: SyncTarget): Promise<SyncResult> {
    await this.c.openDatabase();
    const start = await this.c.getCursor();
    this.c.log("INFO", "cycle_started", "Sync cycle started.", { cursor: start });
    const baseline = start > 0 ? await this.checkBaseline(t, start) : { status: null, cursor: start };
    if ("result" in baseline) return baseline.result;
    const status = baseline.status;
    let cursor = baseline.cursor;
    let analysed: FirstSyncAnalysis | null = null;
    if (cursor === 0) {
      analysed = await this.first.analyse(t);
      if (analysed.autoRestore) return this.first.restore(t, analysed.cloud);
      if (analysed.needsChoice) {
        this.c.log("INFO", "choice_needed", "This device needs a first-sync choice before syncing can continue.");
        return { type: "needs-choice", summary: analysed.summary };
      }
    }
    const pulled = await this.pullRemote(t, cursor);
    cursor = pulled.cursor;
    const downloaded = pulled.downloaded;
    let uploaded = 0;
    if (cursor === 0) {
      const local = analysed?.local ?? (await this.c.snapshot());
      if (local.length > 0) {
        this.c.log("INFO", "first_snapshot", "Uploading the first cloud snapshot for this device.", {
          itemCount: local.length,
        });
        const up = await this.up.uploadSnapshot(t, local, analysed?.cloud.cursor ?? 0);
        await this.c.invoke("sync_clear_all_queued_changes");
        cursor = up.cursor;
        uploaded += up.count;
        await this.c.setCursor(cursor);
      }
    }
    const pushed = await this.pushQueued(t, cursor);
    cursor = pushed.cursor;
    uploaded += pushed.uploaded;
    let result: SyncResult = {
      type: "synced",
      mode: start === 0 && uploaded > 0 && downloaded === 0 ? "uploaded-snapshot" : "incremental",
      uploaded,
      downloaded,
      cursor,
    };
    if (result.mode === "incremental" && cursor > 0) result = await this.checkpointIfDue(t, status, result);
    this.c.log("INFO", "cycle_completed", "Sync cycle completed.", {
      mode: result.type === "synced" ? result.mode : undefined,
      uploaded,
      downloaded,
    });
    return result;
  }

  // A device that has synced before checks that the cloud still has its baseline snapshot. Without
  // one, a device with data uploads a fresh snapshot (the cycle's whole result) and an empty device
  // refuses; an empty cloud starts over from cursor 0.
  private async checkBaseline(
    t: SyncTarget,
    cursor: number,
  ): Promise<{ status: CheckpointStatus; cursor: number } | { result: SyncResult }> {
    const status = await this.c.service.checkpointStatus(t.sessionToken);
    const remote = whole(status.latestCursor) === 0 ? "empty" : status.latestSnapshot ? "snapshot" : "missing-snapshot";
    this.c.log("INFO", "baseline_checked", "Remote baseline state checked.", { remote });
    if (remote === "snapshot") return { status, cursor };
    const local = await this.c.snapshot();
    if (remote === "missing-snapshot" && local.length === 0) {
      this.c.log(
        "ERROR",
        "baseline_missing",
        "Cloud data is missing its baseline snapshot and this device cannot repair it.",
      );
      throw new Error(MISSING_BASELINE);
    }
    await this.c.setCursor(0);
    if (local.length === 0) return { status, cursor: 0 };
    this.c.log(
      "WARN",
      "baseline_reupload",
      "Cloud baseline was missing, so this device is uploading a fresh snapshot.",
    );
    const up = await this.up.uploadSnapshot(t, local, whole(status.latestCursor));
    await this.c.invoke("sync_clear_all_queued_changes");
    await this.c.setCursor(up.cursor);
    return {
      result: { type: "synced", mode: "uploaded-snapshot", uploaded: up.count, downloaded: 0, cursor: up.cursor },
    };
  }

  // Applies the other devices' manifests after `cursor`, page by page, keeping the cursor with them.
  private async pullRemote(t: SyncTarget, from: number): Promise<{ cursor: number; downloaded: number }> {
    let cursor = from;
    let downloaded = 0;
    for (;;) {
      const page = await this.c.service.pull(t.sessionToken, cursor, this.c.lim.pullPage);
      for (const m of page) {
        cursor = Math.max(cursor, whole(m.cursor));
        if (m.deviceId === t.deviceId) {
          this.c.log("INFO", "manifest_skipped", "Skipping manifest created by this device.", {
            manifestId: m.manifestId,
          });
          continue;
        }
        const payload = await this.c.readManifest(m, t.rootKey);
        const r = await this.c.apply(payload, whole(m.cursor));
        downloaded += whole(r?.applied);
        this.c.log("INFO", "manifest_applied", "Applied remote manifest to the local database.", {
          manifestId: m.manifestId,
          applied: r?.applied,
          skipped: r?.skipped,
        });
      }
      await this.c.setCursor(cursor);
      if (page.length < this.c.lim.pullPage) break;
    }
    return { cursor, downloaded };
  }

  // Uploads the queued local changes as deltas until the queue is empty; a delta too large for one
  // transfer is replaced by a checkpoint snapshot.
  private async pushQueued(t: SyncTarget, from: number): Promise<{ cursor: number; uploaded: number }> {
    let cursor = from;
    let uploaded = 0;
    let checkpointUsed = false;
    for (;;) {
      const queued = await this.c.invoke("sync_get_queued_changes", { limit: this.c.lim.queueRead });
      if (!Array.isArray(queued) || queued.length === 0) break;
      const batch = deltaBatches(queued, this.c.lim.deltaChanges, this.c.lim.deltaChars)[0];
      let done: { cursor: number; count: number };
      try {
        done = await this.up.uploadDelta(t, batch, cursor);
      } catch (err) {
        if (!(err instanceof TooLargeError)) throw err;
        this.c.log(
          "WARN",
          "checkpoint_fallback",
          "A local sync update is too large for a delta, so this device is uploading a fresh checkpoint.",
        );
        const snap = await this.c.snapshot();
        const up = await this.up.uploadSnapshot(t, snap, cursor, "checkpoint");
        done = { cursor: up.cursor, count: batch.length };
        checkpointUsed = true;
        this.c.log("INFO", "checkpoint_fallback_done", "Uploaded a fresh checkpoint for a large local sync update.");
      }
      cursor = done.cursor;
      uploaded += done.count;
      await this.c.invoke("sync_clear_queued_changes", {
        changes: batch.map((c) => ({
          recordKey: c.recordKey,
          rowVersion: whole(c.rowVersion),
          changedAt: c.changedAt,
        })),
      });
      await this.c.setCursor(cursor);
      if (!checkpointUsed)
        this.c.log("INFO", "batch_uploaded", "Uploaded a batch of local sync changes.", {
          itemCount: done.count,
          cursor,
        });
    }
    return { cursor, uploaded };
  }

  // After an incremental cycle, uploads a checkpoint snapshot when the cloud's backup is due for one;
  // a failure here leaves the cycle's result as it was.
  private async checkpointIfDue(
    t: SyncTarget,
    known: CheckpointStatus | null,
    result: SyncResult & { type: "synced" },
  ): Promise<SyncResult> {
    const cursor = result.cursor;
    try {
      let s = known;
      if (!s || whole(s.latestCursor) !== cursor || this.checkpointDue(s)) {
        s = await this.c.service.checkpointStatus(t.sessionToken);
        this.c.log("INFO", "checkpoint_checked", "Checked whether the cloud backup needs a fresh checkpoint.");
      }
      if (s.latestSnapshot && whole(s.latestCursor) === cursor && this.checkpointDue(s)) {
        const snap = await this.c.snapshot();
        if (snap.length > 0) {
          const up = await this.up.uploadSnapshot(t, snap, cursor, "checkpoint");
          await this.c.setCursor(up.cursor);
          return { ...result, mode: "checkpointed-snapshot", cursor: up.cursor, checkpointedItemCount: up.count };
        }
      }
    } catch (err) {
      this.c.log("WARN", "checkpoint_skipped", "Skipped checkpoint upload after a successful sync cycle.", {
        error: err instanceof Error ? err.message : String(err),
      });
    }
    return result;
  }

  private checkpointDue(s: CheckpointStatus): boolean {
    if (!s.latestSnapshot) return false;
    const deltas = whole(s.deltaManifestCountSinceLatestSnapshot);
    if (deltas < 1) return false;
    const age = this.c.now() - Date.parse(s.latestSnapshot.createdAt);
    return (
      deltas >= this.c.lim.checkpointDeltas ||
      whole(s.deltaBytesSinceLatestSnapshot) >= this.c.lim.checkpointDeltaBytes ||
      (Number.isFinite(age) && age >= this.c.lim.checkpointAgeMs)
    );
  }
}
