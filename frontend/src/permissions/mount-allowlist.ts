// The mount allowlist: the host folders the file and shell tools and agents' containers may reach.
import { asList, isRecord } from "../contract";
import { setSetting, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import { DEFAULT_BLOCKED_PATTERNS } from "./describe";

interface AllowedRoot {
  path: string;
  read_write: boolean;
  description?: string | null;
}
export interface MountAllowlist {
  allowed_roots: AllowedRoot[];
  blocked_patterns: string[];
}

// The policy when nothing is stored: every path, with the default blocked names.
export const DEFAULT_MOUNT_ALLOWLIST: MountAllowlist = {
  allowed_roots: [{ path: "*", read_write: true, description: "Allow all paths (default)" }],
  blocked_patterns: [...DEFAULT_BLOCKED_PATTERNS],
};

// The stored `mount_allowlist` in the back-end's form (older records spell the keys in camel case);
// unset or unreadable gives the default.
export function mountAllowlistFromSetting(value: unknown): MountAllowlist {
  if (!value || typeof value !== "object") return DEFAULT_MOUNT_ALLOWLIST;
  const v = value as Record<string, unknown>;
  const roots = v.allowed_roots ?? v.allowedRoots;
  const patterns = v.blocked_patterns ?? v.blockedPatterns;
  return {
    allowed_roots: !Array.isArray(roots)
      ? DEFAULT_MOUNT_ALLOWLIST.allowed_roots
      : asList(roots)
          .filter((r): r is Record<string, unknown> => isRecord(r) && typeof r.path === "string")
          .map((r) => ({
            path: r.path as string,
            read_write: (r.read_write ?? r.readWrite) === true,
            ...(typeof r.description === "string" ? { description: r.description } : {}),
          })),
    blocked_patterns: Array.isArray(patterns)
      ? patterns.filter((p): p is string => typeof p === "string")
      : [...DEFAULT_BLOCKED_PATTERNS],
  };
}

// The description of the agents' managed workspaces folder, which the back-end keeps in every list.
export const MANAGED_WORKSPACES = "Managed agent workspaces";

// The allowed folders and blocked patterns the back-end holds now (with the managed folder).
export function readMountAllowlist(transport: Transport): Promise<MountAllowlist> {
  return transport.invoke("get_mount_allowlist");
}

// Stores the allowlist in the setting the start-up reads, then hands it to the back-end (the
// setting first: a refused hand-over leaves the stored one, which the next start applies).
export async function saveMountAllowlist(
  db: SqlRunner,
  env: Env,
  transport: Transport,
  allowlist: MountAllowlist,
): Promise<void> {
  await setSetting(db, env, "mount_allowlist", allowlist);
  await transport.invoke("set_mount_allowlist", { allowlist });
}

// The list with `path` added (or its access changed when it is already there); a folder added by
// the user replaces the allow-everything default.
export function withAllowedRoot(list: MountAllowlist, path: string, readWrite: boolean): MountAllowlist {
  const p = path.trim();
  const roots = list.allowed_roots.filter((r) => r.path !== "*" && r.path !== p);
  return { ...list, allowed_roots: [...roots, { path: p, read_write: readWrite }] };
}
