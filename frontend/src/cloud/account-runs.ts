// The sync runs the account starts: a plain run, the first-sync preview and the guided runs of the
// first-sync choice and the onboarding, with what each leaves in the account view.
import type { Env } from "../platform";
import { failureText, isSessionFailure, type LogSink } from "./api";
import type { AccountRecord } from "./account-state";
import type { SyncEngine } from "./sync";
import type { SyncResult } from "./sync-context";
import { lastSyncSummary } from "./summary";

export const NEEDS_CHOICE_SUMMARY =
  "Choose how to bring this device together with your saved data before syncing continues.";
export const REVIEW_SUMMARY = "Review what will be replaced before finishing setup on this device.";
const SYNC_TARGET = "cloud-sync.sync";

export class AccountSyncRuns {
  // A guided run is under way; a second one is refused rather than queued.
  private guidedRun = false;

  constructor(
    private readonly s: AccountRecord,
    private readonly sync: SyncEngine,
    private readonly clock: Pick<Env, "now">,
    // Reloads the application's lists after a run that synced (providers, conversations, agents, ...).
    private readonly reloadLists?: () => Promise<void>,
    private readonly log?: LogSink,
  ) {}

  eligible(): boolean {
    const v = this.s.view.value;
    return this.s.readyToSync() && !v.syncBusy && !v.firstSyncChoice;
  }

  private target() {
    const a = this.s.auth;
    return { sessionToken: a.sessionToken as string, rootKey: a.rootKey as string, deviceId: a.deviceId as string };
  }

  private async afterRun(result: SyncResult) {
    if (result.type === "synced") {
      try {
        await this.reloadLists?.();
      } catch {
        /* each list reports its own failures */
      }
    }
  }

  private now(): string {
    return new Date(this.clock.now()).toISOString();
  }

  async syncNow(trigger = "manual"): Promise<SyncResult | null> {
    const s = this.s;
    const a = s.auth;
    if (!this.eligible() || !a.sessionToken || !a.rootKey || !a.deviceId) return null;
    s.patch({ syncBusy: true, syncError: null });
    if (trigger !== "remote-check")
      this.log?.("INFO", SYNC_TARGET, "sync_requested", "Sync cycle requested.", {
        trigger,
        deviceId: a.deviceId,
        deviceStatus: s.view.value.device?.status,
        hasRootKey: true,
      });
    try {
      const result = await this.sync.runCycle(this.target());
      if (result.type === "needs-choice") {
        s.patch({ syncBusy: false, firstSyncChoice: result.summary, lastSyncSummary: NEEDS_CHOICE_SUMMARY });
        this.log?.(
          "INFO",
          SYNC_TARGET,
          "sync_choice_required",
          "Sync paused because this device needs a first-sync choice.",
        );
        return result;
      }
      await this.afterRun(result);
      s.patch({
        syncBusy: false,
        lastSyncAt: this.now(),
        lastSyncSummary: lastSyncSummary(result),
        syncError: null,
        firstSyncChoice: null,
      });
      const moved = result.uploaded > 0 || result.downloaded > 0 || (result.checkpointedItemCount ?? 0) > 0;
      if (trigger !== "remote-check" || moved)
        this.log?.("INFO", SYNC_TARGET, "sync_completed", "Sync cycle finished successfully.", {
          trigger,
          mode: result.mode,
        });
      return result;
    } catch (err) {
      if (isSessionFailure(err)) {
        await s.expireSession();
        s.patch({ syncBusy: false, syncError: null, firstSyncChoice: null });
      } else {
        s.patch({ syncBusy: false, syncError: failureText(err, "Sync failed.") });
      }
      this.log?.("ERROR", SYNC_TARGET, "sync_failed", "Sync cycle failed.", { trigger, error: failureText(err, "") });
      return null;
    }
  }

  // The first-sync analysis for the onboarding and the choice dialog.
  async preview() {
    if (!this.s.readyToSync()) return null;
    try {
      return await this.sync.first.preview(this.target());
    } catch (err) {
      await this.s.failSync(err, "Sync failed.");
      return null;
    }
  }

  private async guided(run: () => Promise<SyncResult | null>): Promise<SyncResult | null> {
    const s = this.s;
    if (this.guidedRun || !s.readyToSync() || s.view.value.syncBusy) return null;
    this.guidedRun = true;
    s.patch({ syncBusy: true, syncError: null });
    try {
      const result = await run();
      if (result && result.type === "synced") {
        await this.afterRun(result);
        s.patch({ lastSyncAt: this.now(), lastSyncSummary: lastSyncSummary(result), firstSyncChoice: null });
      }
      return result;
    } catch (err) {
      await s.failSync(err, "Sync failed.");
      return null;
    } finally {
      this.guidedRun = false;
      s.patch({ syncBusy: false });
    }
  }

  resolveChoice(resolution: string, conflict?: "keep-this-device" | "keep-cloud"): Promise<SyncResult | null> {
    return this.guided(() => this.sync.first.resolve(this.target(), resolution, conflict));
  }

  async onboarding(direction: "down" | "up"): Promise<boolean> {
    const s = this.s;
    let ok = false;
    await this.guided(async () => {
      const p = await this.sync.first.preview(this.target());
      const sum = p.summary;
      if (direction === "down") {
        if (sum.cloudItemCount === 0) {
          s.patch({
            syncError:
              "No saved cloud data was found yet. If this device has your latest data, go back and choose “Sync up from this device.”",
          });
          return null;
        }
        if (sum.thisDeviceOnlyCount > 0 || sum.conflictCount > 0) {
          s.patch({ firstSyncChoice: sum, lastSyncSummary: REVIEW_SUMMARY });
          return null;
        }
        const r = await this.sync.first.resolve(this.target(), "restore-cloud");
        ok = true;
        return r;
      }
      if (sum.cloudItemCount > 0 && (sum.cloudOnlyCount > 0 || sum.conflictCount > 0)) {
        s.patch({ firstSyncChoice: sum, lastSyncSummary: REVIEW_SUMMARY });
        return null;
      }
      if (sum.cloudItemCount === 0 && sum.thisDeviceItemCount === 0) {
        s.patch({ lastSyncAt: this.now(), lastSyncSummary: "There was nothing to sync yet." });
        ok = true;
        return null;
      }
      const r = await this.sync.first.resolve(this.target(), "use-this-device");
      ok = true;
      return r;
    });
    return ok;
  }
}
