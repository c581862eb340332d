// The data sync tools agents may call: a thin router over the cloud account store.
import type { ToolResult } from "../turns";
import type { CloudAccountStore } from "./account";

export const SYNC_TOOL_NAMES = [
  "get_sync_status",
  "list_sync_devices",
  "sync_now",
  "preview_sync_setup",
  "resolve_sync_setup",
] as const;

const json = (value: unknown): ToolResult => ({ content: JSON.stringify(value, null, 2) });
const fail = (text: string): ToolResult => ({ content: text, isError: true });

export async function runSyncTool(
  name: string,
  input: Record<string, unknown>,
  store: CloudAccountStore | null,
): Promise<ToolResult> {
  if (!(SYNC_TOOL_NAMES as readonly string[]).includes(name)) return fail(`Unknown sync tool: ${name}`);
  if (!store) return fail("Data Sync is not available in this window yet.");
  const s = store.view.value;
  if (!s.configured) return fail("Zudori Didu Rozaz is not configured for this build.");
  switch (name) {
    case "get_sync_status":
      return json({
        signedIn: !!s.authState.sessionToken,
        email: s.user?.email ?? s.authState.userEmail ?? null,
        deviceStatus: s.device?.status ?? null,
        hasKeys: !!s.authState.rootKey,
        syncing: s.syncBusy,
        lastSyncAt: s.lastSyncAt,
        lastSyncSummary: s.lastSyncSummary,
        syncError: s.syncError,
        authError: s.authError,
        firstSyncChoicePending: !!s.firstSyncChoice,
      });
    case "list_sync_devices":
      if (!s.authState.sessionToken) return fail("Sign in to Data Sync first.");
      return json(
        s.devices.map((d) => ({ id: d.id, name: d.name ?? null, status: d.status, current: d.id === s.device?.id })),
      );
    case "sync_now": {
      if (!store.runs.eligible())
        return fail("Data Sync cannot run now: sign in, approve this device and finish the first sync choice first.");
      const r = await store.runs.syncNow("manual");
      if (!r) return fail(store.view.value.syncError ?? store.view.value.authError ?? "Sync failed.");
      return json(
        r.type === "needs-choice"
          ? { needsChoice: true, summary: r.summary }
          : { mode: r.mode, uploaded: r.uploaded, downloaded: r.downloaded, summary: store.view.value.lastSyncSummary },
      );
    }
    case "preview_sync_setup": {
      const p = await store.runs.preview();
      return p ? json(p) : fail(store.view.value.syncError ?? "Data Sync is not ready on this device.");
    }
    default: {
      const resolution = typeof input.resolution === "string" ? input.resolution : "";
      if (!["restore-cloud", "use-this-device", "merge"].includes(resolution))
        return fail("resolution must be restore-cloud, use-this-device or merge.");
      const conflict =
        input.conflict === "keep-this-device" || input.conflict === "keep-cloud" ? input.conflict : undefined;
      const r = await store.runs.resolveChoice(resolution, conflict);
      return r
        ? json({ mode: r.type === "synced" ? r.mode : r.type, summary: store.view.value.lastSyncSummary })
        : fail(store.view.value.syncError ?? "The first sync could not be finished.");
    }
  }
}
