import { isRecord, parseJson } from "../contract";
// Values the agent and channel registry derives from stored rows.

export type WorkspaceMode = "managed" | "custom";
export type NetworkMode = "off" | "direct" | "proxy_enforced";
export interface DirectoryAccess {
  path: string;
  access: "read_write" | "read_only";
}
export interface ContainerEnvironment {
  apt_packages: string[];
  python_packages: string[];
  rebuild_id?: string;
}

const PRODUCT_FOLDERS = [".veldrafenn", "veldra fenn", "veldraorlix", ".veldraorlix", "org.veldra.orlix.desktop"];
const VARIANTS = ["", ".dev", ".localupdate"];

export function slashNormalize(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "");
}

// A path of the agent's own folder under the product's managed workspaces.
export function isManagedWorkspace(path: string | null | undefined, botId: string): boolean {
  if (!path) return false;
  const p = slashNormalize(path).toLowerCase();
  const tail = `/workspaces/${botId.toLowerCase()}`;
  if (!p.endsWith(tail)) return false;
  const parent = p.slice(0, -tail.length);
  const folder = parent.slice(parent.lastIndexOf("/") + 1);
  return PRODUCT_FOLDERS.some((base) => VARIANTS.some((v) => folder === base + v));
}

// The folder the back-end makes for a chat that has none of its own: "workspaces/chats/<chat id>"
// under the application's data folder (whose name differs between editions).
export function isManagedChatWorkspace(
  path: string | null | undefined,
  conversationId: string | null | undefined,
): boolean {
  if (!path || !conversationId) return false;
  return slashNormalize(path).endsWith(`/workspaces/chats/${conversationId}`);
}

// Who a folder the application made belongs to, read from its path: an agent's own folder
// ("workspaces/<agent id>" under the product's folder) or a chat's ("workspaces/chats/<chat id>");
// null for any other folder.
export function managedFolderOwner(
  path: string | null | undefined,
): { kind: "agent"; botId: string } | { kind: "chat"; conversationId: string } | null {
  if (!path) return null;
  const parts = slashNormalize(path).split("/");
  const last = parts.at(-1) ?? "";
  if (!last) return null;
  if (parts.at(-2) === "chats" && parts.at(-3) === "workspaces") return { kind: "chat", conversationId: last };
  if (last !== "chats" && isManagedWorkspace(path, last)) return { kind: "agent", botId: last };
  return null;
}

export function workspaceMode(stored: unknown, path: string | null | undefined, botId: string): WorkspaceMode {
  if (stored === "managed" || stored === "custom") return stored;
  return !path || isManagedWorkspace(path, botId) ? "managed" : "custom";
}

export function networkMode(stored: unknown, enabled: unknown): NetworkMode {
  if (stored === "proxy_enforced") return "proxy_enforced";
  return Number(enabled) === 1 ? "direct" : "off";
}

const inside = (a: string, b: string) => a === b || a.startsWith(b + "/");

export function directoryAccess(
  json: string | null | undefined,
  workspace: string | null | undefined,
): DirectoryAccess[] {
  let raw: unknown;
  try {
    raw = parseJson(json ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const ws = workspace ? slashNormalize(workspace) : null;
  const byPath = new Map<string, DirectoryAccess>();
  for (const e of raw as unknown[]) {
    if (!isRecord(e) || typeof e.path !== "string" || e.path.trim() === "") continue;
    const norm = slashNormalize(e.path.trim());
    if (ws && (inside(norm, ws) || inside(ws, norm))) continue;
    const rw =
      typeof e.readWrite === "boolean" ? e.readWrite : typeof e.read_write === "boolean" ? e.read_write : undefined;
    const access =
      rw !== undefined ? (rw ? "read_write" : "read_only") : e.access === "read_only" ? "read_only" : "read_write";
    byPath.delete(norm);
    byPath.set(norm, { path: e.path.trim(), access });
  }
  return [...byPath.values()];
}

const cleanPackages = (v: unknown) =>
  Array.isArray(v)
    ? [
        ...new Set(
          v
            .filter((x) => typeof x === "string")
            .map((x: string) => x.trim().toLowerCase())
            .filter((x) => x !== ""),
        ),
      ].sort()
    : [];

export function containerEnvironment(json: string | null | undefined): ContainerEnvironment {
  try {
    const v = parseJson(json ?? "");
    if (!isRecord(v)) throw new Error("not an object");
    const out: ContainerEnvironment = {
      apt_packages: cleanPackages(v.apt_packages),
      python_packages: cleanPackages(v.python_packages),
    };
    if (typeof v.rebuild_id === "string" && v.rebuild_id !== "") out.rebuild_id = v.rebuild_id;
    return out;
  } catch {
    return { apt_packages: [], python_packages: [] };
  }
}

const PREFIXES: Record<string, string> = {
  telegram: "tg:",
  discord: "discord:",
  whatsapp: "wa:",
  veldra_mobile: "veldra-mobile:",
};

export function chatAddress(platform: string, address: string): string {
  const prefix = PREFIXES[platform];
  if (!prefix) return address;
  if (platform === "veldra_mobile" && address.trim() === "") return `${prefix}all-devices`;
  return address.startsWith(prefix) ? address : prefix + address;
}

export function stripChatAddress(platform: string, address: string): string {
  const prefix = PREFIXES[platform];
  return prefix && address.startsWith(prefix) ? address.slice(prefix.length) : address;
}

export const ANYONE = "anyone";

export function senderGroupId(raw: string): string {
  if (raw === ANYONE) return raw;
  return raw
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}_-]+/gu, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function senderGroupIds(list: string[] | null | undefined): string[] {
  const ids = [...new Set((list ?? []).map(senderGroupId).filter((x) => x !== ""))];
  return ids.length ? ids : [ANYONE];
}

export function senderIdentity(platform: string, channelId: string, senderId: string): string {
  if (!platform || !channelId || !senderId) return "";
  return `${platform.toLowerCase()}:${channelId}:${senderId}`;
}

export function newShortId(): string {
  return crypto.randomUUID().slice(0, 8);
}
