// Where workspace tools may reach: access roots, container mount names and path mapping.

import {
  accessRoots,
  isInside,
  normalizePath,
  resolvePath,
  rootOf,
  type AccessRoot,
  type DirectoryAccessEntry,
  fnv1a36,
} from "../permissions";

export const OUTSIDE_ROOTS = "Access denied: path is outside the configured directories";
export const READ_ONLY_ROOT = "Access denied: directory is read-only";

export interface Mount {
  hostPath: string;
  containerPath: string;
  readWrite: boolean;
}

function mountBase(path: string): string {
  const name = normalizePath(path).split("/").pop() ?? "";
  return name.toLowerCase().replace(/[^a-z0-9._-]+/g, "-") || "directory";
}

// The container paths of the workspace (/workspace) and each additional directory (/mounts/<name>).
export function containerMounts(workspacePath: string | null | undefined, dirs: DirectoryAccessEntry[] = []): Mount[] {
  const mounts: Mount[] = [];
  if (workspacePath)
    mounts.push({ hostPath: normalizePath(workspacePath), containerPath: "/workspace", readWrite: true });
  const bases = dirs.map((d) => mountBase(d.path));
  const used = new Set<string>();
  dirs.forEach((d, i) => {
    let name = bases[i];
    if (bases.filter((b) => b === name).length > 1)
      name = `${name}-${fnv1a36(normalizePath(d.path)).padStart(6, "0").slice(0, 6)}`;
    let candidate = name;
    for (let n = 2; used.has(candidate); n++) candidate = `${name}-${n}`;
    used.add(candidate);
    mounts.push({
      hostPath: normalizePath(d.path),
      containerPath: `/mounts/${candidate}`,
      readWrite: d.access !== "read_only",
    });
  });
  return mounts;
}

export function toContainerPath(hostPath: string, mounts: Mount[]): string | null {
  const m = [...mounts]
    .sort((a, b) => b.hostPath.length - a.hostPath.length)
    .find((x) => isInside(hostPath, x.hostPath));
  return m ? m.containerPath + hostPath.slice(m.hostPath.length) : null;
}

export function toHostPath(containerPath: string, mounts: Mount[]): string | null {
  const p = normalizePath(containerPath);
  const m = [...mounts]
    .sort((a, b) => b.containerPath.length - a.containerPath.length)
    .find((x) => isInside(p, x.containerPath));
  return m ? m.hostPath + p.slice(m.containerPath.length) : null;
}

export interface ResolvedPath {
  path: string;
  root: AccessRoot;
}

// Resolves a tool's path against the workspace (and the shell's folder for shell and glob) and
// checks it lies inside an access root; writes also need a read-write root.
export function resolveToolPath(
  raw: string | undefined,
  a: {
    workspacePath: string;
    directoryAccess?: DirectoryAccessEntry[];
    shellCwd?: string | null;
    write?: boolean;
    mounts?: Mount[];
  },
): ResolvedPath | { error: string } {
  const roots = accessRoots(a.workspacePath, a.directoryAccess);
  const cwdRoot = a.shellCwd ? rootOf(normalizePath(a.shellCwd), roots) : null;
  const base = cwdRoot ? a.shellCwd! : a.workspacePath;
  let input = raw && raw.trim() ? raw.trim() : base;
  if (a.mounts && input.startsWith("/")) input = toHostPath(input, a.mounts) ?? input;
  const path = resolvePath(input, base);
  const root = rootOf(path, roots);
  if (!root) return { error: OUTSIDE_ROOTS };
  if (a.write && !root.readWrite) return { error: READ_ONLY_ROOT };
  return { path, root };
}

// Where a user lets an agent reach another folder, said with the refusal.
export const OUTSIDE_ROOTS_HINT =
  "To allow that folder, add it to the agent's folders (Agents → the agent → " +
  "Other folders it may use), or in Settings → Folders and network.";
// The same for a chat of this window, which has no agent: its own folder is what it may use.
export const CHAT_OUTSIDE_ROOTS_HINT =
  "To work in that folder, choose it for this chat with Change folder, or allow it in Settings → Folders and network.";

const PATH_TOOLS: Record<string, { key: "path" | "cwd"; write?: boolean; useCwd?: boolean }> = {
  read_file: { key: "path" },
  grep: { key: "path" },
  glob: { key: "path", useCwd: true },
  write_file: { key: "path", write: true },
  edit_file: { key: "path", write: true },
  shell: { key: "cwd", useCwd: true },
};

// The dispatch refuses a file tool's path outside the access roots whatever the user approves, so
// such a call is refused before any approval is asked: the dispatch's own text and where to allow
// the folder. Null when the dispatch would take the path (or the call names no path). The path is
// resolved as the dispatch does; `shellCwd` undefined means the shell's folder is not known here,
// and a relative path of a tool that starts from it is left to the dispatch.
export function outsideRootsRefusal(
  call: { name: string; input: Record<string, unknown> | null | undefined },
  a: {
    workspacePath?: string | null;
    directoryAccess?: DirectoryAccessEntry[];
    container?: boolean;
    shellCwd?: string | null;
    // Whose folders these are: an agent's (the default) or a chat's of this window.
    owner?: "agent" | "chat";
  },
): string | null {
  const spec = PATH_TOOLS[call.name];
  if (!spec || !a.workspacePath) return null;
  const value = call.input?.[spec.key];
  const raw = typeof value === "string" ? value : undefined;
  if (spec.useCwd && a.shellCwd === undefined && raw?.trim() && !raw.trim().startsWith("/")) return null;
  const mounts = a.container ? containerMounts(a.workspacePath, a.directoryAccess) : undefined;
  // Only the root check counts here: a read-only folder is the descriptor's own refusal.
  const r = resolveToolPath(raw, {
    workspacePath: a.workspacePath,
    directoryAccess: a.directoryAccess,
    mounts,
    shellCwd: spec.useCwd ? (a.shellCwd ?? null) : null,
  });
  const hint = a.owner === "chat" ? CHAT_OUTSIDE_ROOTS_HINT : OUTSIDE_ROOTS_HINT;
  return "error" in r && r.error === OUTSIDE_ROOTS ? `${OUTSIDE_ROOTS}. ${hint}` : null;
}
