// Project instructions (AGENTS.md of the workspace and each additional folder) and the workspace
// profile files, read through a reader the caller provides (the back-end's file tool, with the
// workspace as root, so its path rules apply). An unreadable or blank file is skipped.
import type { ProfileFile } from "../prompt";
import type { Transport } from "../platform";
import { charLength, firstChars } from "../text";

export type FileReader = (root: string, relativePath: string) => Promise<string | null>;

export interface InstructionFolder {
  path: string;
  readOnly?: boolean;
}

export const PROJECT_FILE = "AGENTS.md";
export const PROFILE_FILES = ["SOUL.md", "IDENTITY.md", "USER.md"];
export const PROFILE_FILE_LIMIT = 24_000;

export async function loadProjectInstructions(
  read: FileReader,
  workspace: string | null | undefined,
  additional: InstructionFolder[] = [],
): Promise<Array<{ path: string; label: string; content: string }>> {
  const folders: Array<{ path: string; label: string }> = [];
  const seen = new Set<string>();
  const add = (path: string, label: string) => {
    const key = path.replace(/\/+$/, "");
    if (!key || seen.has(key)) return;
    seen.add(key);
    folders.push({ path: key, label });
  };
  if (workspace) add(workspace, "workspace folder");
  for (const d of additional) add(d.path, d.readOnly ? "additional read-only folder" : "additional folder");
  const out: Array<{ path: string; label: string; content: string }> = [];
  for (const f of folders) {
    let text: string | null = null;
    try {
      text = await read(f.path, PROJECT_FILE);
    } catch {
      text = null;
    }
    if (text && text.trim()) out.push({ path: `${f.path}/${PROJECT_FILE}`, label: f.label, content: text.trim() });
  }
  return out;
}

// The custom-instructions text of the prompt: project files first, then the agent's own text.
export function combineInstructions(
  project: Array<{ path: string; content: string }>,
  custom: string | null | undefined,
): string {
  const own = custom?.trim() ?? "";
  if (!project.length) return own;
  const parts = project.map((p) =>
    [`### Project Instructions (${PROJECT_FILE})`, `Loaded from ${p.path}.`, "", p.content].join("\n"),
  );
  if (own)
    parts.push(
      [
        "### Agent Instructions",
        `These saved agent instructions are more specific than ${PROJECT_FILE} if they conflict.`,
        "",
        own,
      ].join("\n"),
    );
  return parts.join("\n\n");
}

export async function loadWorkspaceProfileFiles(
  read: FileReader,
  workspace: string | null | undefined,
  enabled: boolean,
): Promise<ProfileFile[]> {
  if (!enabled || !workspace) return [];
  const out: ProfileFile[] = [];
  for (const name of PROFILE_FILES) {
    let text: string | null = null;
    try {
      text = await read(workspace, name);
    } catch {
      text = null;
    }
    if (!text || !text.trim()) continue;
    out.push({
      name,
      content: firstChars(text, PROFILE_FILE_LIMIT),
      truncated: charLength(text) > PROFILE_FILE_LIMIT,
    });
  }
  return out;
}

// A reader over the back-end's file tool (`tool_read_file`) with the folder as the workspace root.
// The tool answers {success, output} (as JSON text) with every line numbered "<n>\t"; the numbers
// are taken off again. A refused or failed read is no file.
export function backendFileReader(transport: Pick<Transport, "invoke">): FileReader {
  return async (root, path) => {
    let r: unknown;
    try {
      // The tool result JSON, carried as text.
      r = JSON.parse(await transport.invoke("tool_read_file", { workspaceRoot: root, path }));
    } catch {
      return null;
    }
    const out = r as { success?: unknown; output?: unknown } | null;
    if (!out || typeof out !== "object" || out.success !== true || typeof out.output !== "string") return null;
    return out.output === ""
      ? ""
      : out.output
          .split("\n")
          .map((line) => line.replace(/^\d+\t/, ""))
          .join("\n");
  };
}
