// The one-line summary of a finished sync run shown in the settings.
import type { SyncResult } from "./sync-context";

const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

export function lastSyncSummary(r: Extract<SyncResult, { type: "synced" }>): string {
  switch (r.mode) {
    case "restored":
      return `Restored ${r.downloaded} saved ${r.downloaded === 1 ? "item" : "items"} from the cloud.`;
    case "merged":
      return `Merged this device with your saved data and uploaded ${n(r.uploaded, "item", "items")}.`;
    case "replaced-cloud":
      return `Used this device as the source and saved ${n(r.uploaded, "item", "items")} to the cloud.`;
    case "uploaded-snapshot":
      return `Saved ${n(r.uploaded, "item", "items")} from this device to the cloud.`;
    case "checkpointed-snapshot":
      return r.uploaded > 0
        ? "Saved your latest changes and refreshed the cloud backup for faster restore."
        : "Refreshed the cloud backup so restore stays fast.";
    default: {
      if (r.uploaded === 0 && r.downloaded === 0) return "Everything is up to date.";
      const parts: string[] = [];
      if (r.uploaded > 0) parts.push(`sent ${n(r.uploaded, "change", "changes")} to the cloud`);
      if (r.downloaded > 0) parts.push(`brought in ${n(r.downloaded, "update", "updates")}`);
      return `Synced: ${parts.join(" and ")}.`;
    }
  }
}
