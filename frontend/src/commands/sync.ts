// The Data Sync slash commands of the local chat: what each answers for the cloud account's
// state, and which of them the palette offers.
import type { AccountView, CloudAccountStore, FirstSyncSummary } from "../cloud";
import type { CommandReply } from "./reply";
import { localeDateTime } from "../intl";

export const CLOUD_NAME = "Zudori Didu Rozaz";

export interface SyncEntry {
  name: string;
  usage: string;
  description: string;
}

export const SYNC_COMMANDS: SyncEntry[] = [
  {
    name: "connect-cloud",
    usage: "/connect-cloud",
    description: "Open cloud settings so you can connect this device.",
  },
  { name: "sync-status", usage: "/sync-status", description: "Show whether Data Sync is ready on this device." },
  { name: "sync-now", usage: "/sync-now", description: "Run Data Sync now." },
  { name: "sync-devices", usage: "/sync-devices", description: "List the devices linked to your Data Sync account." },
  {
    name: "sync-review",
    usage: "/sync-review",
    description: "Review what needs to happen before this device can finish setup.",
  },
  { name: "logout", usage: "/logout", description: `Sign out of ${CLOUD_NAME} on this device.` },
];

// What the commands need of the cloud account store.
export interface SyncAccount {
  state: AccountView;
  // Whether the store's credentials hold a session token and a root key.
  hasSession(): boolean;
  hasRootKey(): boolean;
  previewFirstSyncSetup(): Promise<{ needsChoice: boolean; summary: FirstSyncSummary } | null>;
  syncNow(): Promise<unknown>;
  signOut(): Promise<unknown>;
  openCloudSettings(): void;
}

const pick = (names: string[]) => names.map((n) => SYNC_COMMANDS.find((c) => c.name === n)!);

export function syncCommandOptions(configured: boolean, account: SyncAccount | null): SyncEntry[] {
  if (!configured || !account) return [];
  const s = account.state;
  if (!s.loaded) return pick(["sync-status"]);
  if (!s.user) return pick(["connect-cloud", "sync-status"]);
  if (s.firstSyncChoice) return pick(["sync-status", "sync-review", "sync-devices", "logout"]);
  const canSync = account.hasSession() && account.hasRootKey() && s.device?.status === "approved" && !s.syncBusy;
  return canSync
    ? pick(["sync-status", "sync-now", "sync-devices", "logout"])
    : pick(["sync-status", "sync-devices", "logout"]);
}

export const localDateTime = (iso: string) => localeDateTime(new Date(iso));

export function syncStatusText(account: SyncAccount): string {
  const s = account.state;
  if (!s.loaded) return `Checking ${CLOUD_NAME} on this device.`;
  if (!s.user)
    return `${CLOUD_NAME} is available, but this device is not connected yet.\nNext step: use /connect-cloud.`;
  const approved = s.device?.status === "approved";
  const state = !s.device
    ? "Not connected on this device"
    : s.firstSyncChoice
      ? "Needs setup review"
      : !approved
        ? "Needs approval on this device"
        : account.hasRootKey()
          ? "Ready on this device"
          : "Needs recovery on this device";
  const last = s.lastSyncAt
    ? s.lastSyncSummary
      ? `${s.lastSyncSummary} (${localDateTime(s.lastSyncAt)})`
      : localDateTime(s.lastSyncAt)
    : "Never yet";
  const next = s.firstSyncChoice
    ? "Next step: use /sync-review, then finish setup in Cloud settings."
    : !approved || !account.hasRootKey()
      ? "Next step: finish setup in Cloud settings before this device can sync."
      : "Next step: use /sync-now when you want to sync immediately.";
  return [
    `Data Sync: ${state}`,
    `Account: ${s.user.name ?? ""} <${s.user.email}>`.replace(":  <", ": <"),
    `This device: ${s.device?.name || "Unknown device"}`,
    `Last sync: ${last}`,
    next,
  ].join("\n");
}

export function devicesText(account: SyncAccount): string {
  const s = account.state;
  if (!s.user) return `${CLOUD_NAME} is not connected on this device yet.`;
  if (!s.devices.length) return "No linked devices are available yet.";
  const groups: Array<[string, string, string]> = [
    ["Ready", "approved", "Ready"],
    ["Waiting to join", "pending", "Waiting to join"],
    ["Removed", "revoked", "Access removed"],
  ];
  const lines = [`Devices linked to ${s.user.email}`];
  for (const [title, status, label] of groups) {
    const list = s.devices.filter((d) => d.status === status);
    if (!list.length) continue;
    lines.push("", title);
    for (const d of list) {
      const seen =
        typeof d.lastSeenAt === "string" && d.lastSeenAt ? ` • last seen ${localDateTime(d.lastSeenAt)}` : "";
      lines.push(`- ${d.name || d.id}${d.id === s.device?.id ? " (This device)" : ""} — ${label}${seen}`);
    }
  }
  return lines.join("\n");
}

const items = (n: number) => `${n} item${n === 1 ? "" : "s"}`;
export function reviewText(c: FirstSyncSummary): string {
  return [
    "Before this device can sync, you need to choose how to handle the existing data.",
    `Saved in cloud: ${items(c.cloudItemCount)}`,
    `On this device: ${items(c.thisDeviceItemCount)}`,
    `Only in cloud: ${c.cloudOnlyCount}`,
    `Only on this device: ${c.thisDeviceOnlyCount}`,
    `Conflicts: ${c.conflictCount}`,
    "Next step: open Cloud settings to choose Restore from Cloud, Merge Safely, or Use This Device as the Source.",
  ].join("\n");
}

// Runs one Data Sync command; `show` replaces the reply in place while it streams.
export async function runSyncCommand(
  name: string,
  account: SyncAccount,
  show: (r: CommandReply) => void,
): Promise<void> {
  const reply = (title: string, content: string, extra: Partial<CommandReply> = {}) =>
    show({ command: name, title, content, isStreaming: false, error: null, ...extra });
  const s = () => account.state;
  const setupBlocked = () => !account.hasRootKey() || s().device?.status !== "approved";
  switch (name) {
    case "connect-cloud":
      account.openCloudSettings();
      return reply(
        CLOUD_NAME,
        s().user ? "Opened Cloud settings for this device." : "Opened Cloud settings so you can connect this device.",
      );
    case "sync-status":
      return reply("Data Sync", syncStatusText(account));
    case "sync-devices":
      return reply("Linked devices", devicesText(account));
    case "sync-review": {
      const title = "Data Sync setup";
      if (!s().loaded) return reply(title, "Checking Data Sync on this device.");
      if (!s().user) return reply(title, `Connect ${CLOUD_NAME} on this device first with /connect-cloud.`);
      if (setupBlocked())
        return reply(title, "Finish setup for this device in Cloud settings before reviewing sync choices.");
      reply(title, "", { isStreaming: true });
      let choice = s().firstSyncChoice;
      if (!choice) {
        const preview = await account.previewFirstSyncSetup();
        if (preview?.needsChoice) choice = preview.summary;
      }
      if (choice) account.openCloudSettings();
      return reply(title, choice ? reviewText(choice) : "This device does not have a setup review waiting right now.", {
        error: s().syncError,
      });
    }
    case "sync-now": {
      const title = "Data Sync";
      if (!s().loaded) return reply(title, "Checking Data Sync on this device.");
      if (!s().user) return reply(title, `Connect ${CLOUD_NAME} on this device first with /connect-cloud.`);
      if (s().syncBusy) return reply(title, "Data Sync is already running on this device.");
      const pending = s().firstSyncChoice;
      if (pending) {
        account.openCloudSettings();
        return reply("Data Sync setup", reviewText(pending));
      }
      if (setupBlocked()) return reply(title, "Finish setup for this device in Cloud settings before syncing.");
      reply(title, "", { isStreaming: true });
      await account.syncNow();
      const after = s();
      if (after.firstSyncChoice) {
        account.openCloudSettings();
        return reply("Data Sync setup", reviewText(after.firstSyncChoice), { error: after.syncError });
      }
      return reply(title, after.lastSyncSummary || "Data Sync finished.", { error: after.syncError });
    }
    case "logout": {
      if (!s().user) return reply(CLOUD_NAME, `${CLOUD_NAME} is already disconnected on this device.`);
      reply(CLOUD_NAME, "", { isStreaming: true });
      await account.signOut();
      return reply(
        CLOUD_NAME,
        account.hasSession()
          ? `${CLOUD_NAME} could not be signed out on this device.`
          : `${CLOUD_NAME} is now disconnected on this device.`,
        { error: s().authError },
      );
    }
  }
}

// The account store as the commands read it.
export function syncAccountFrom(store: CloudAccountStore, openCloudSettings: () => void): SyncAccount {
  return {
    get state() {
      return store.view.value;
    },
    hasSession: () => !!store.view.value.authState.sessionToken,
    hasRootKey: () => !!store.view.value.authState.rootKey,
    previewFirstSyncSetup: () => store.runs.preview(),
    syncNow: () => store.runs.syncNow("manual"),
    signOut: () => store.signOut(),
    openCloudSettings,
  };
}
