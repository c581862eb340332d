// The mount allowlist: the host folders the file and shell tools and agents' containers may reach.
import { DEFAULT_BLOCKED_PATTERNS } from "./describe";

interface AllowedRoot { path: string; read_write: boolean; description?: string }
export interface MountAllowlist { allowed_roots: AllowedRoot[]; blocked_patterns: string[] }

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
    allowed_roots: !Array.isArray(roots) ? DEFAULT_MOUNT_ALLOWLIST.allowed_roots
      : roots.filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && typeof r.path === "string")
        .map((r) => ({
          path: r.path as string,
          read_write: (r.read_write ?? r.readWrite) === true,
          ...(typeof r.description === "string" ? { description: r.description } : {}),
        })),
    blocked_patterns: Array.isArray(patterns) ? patterns.filter((p): p is string => typeof p === "string") : [...DEFAULT_BLOCKED_PATTERNS],
  };
}
