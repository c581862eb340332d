// Playbooks as skills and back: a playbook written as a skill folder of the personal library (its
// SKILL.md, plus a snapshot of the playbook so that reading the folder back restores it exactly),
// and a skill folder read back into a playbook to save.
import { parseSkillFile } from "../send";
import type { SkillBundle, SkillBundleInput, SkillsLibrary } from "../skills";
import { buildPlaybookBody, normalizeManifest, type PlaybookManifest } from "./manifest";
import type { Playbook, SavePlaybookInput } from "./store";

// Where the snapshot of the source playbook lives inside the skill folder.
export const PLAYBOOK_SNAPSHOT_PATH = ".veldra/source-playbook.json";

interface Snapshot {
  version: 1;
  name: string;
  description: string;
  manifest: PlaybookManifest;
  bodyMarkdown: string;
}

// A front-matter value on one line, in double quotes so that a ":" or "#" inside it stays part of it
// (readers strip the outer pair only, so quotes inside need no escaping).
const oneLine = (s: string) => `"${s.replace(/\s+/g, " ").trim()}"`;

export function playbookToSkillBundle(
  p: Pick<Playbook, "name" | "description" | "manifest" | "bodyMarkdown">,
): SkillBundleInput {
  const description = p.description.trim() || p.manifest.intentSummary;
  const body = p.bodyMarkdown.trim() || buildPlaybookBody(p.name, p.description, p.manifest);
  const snapshot: Snapshot = {
    version: 1,
    name: p.name,
    description: p.description,
    manifest: p.manifest,
    bodyMarkdown: p.bodyMarkdown,
  };
  return {
    skillName: p.name,
    files: [
      {
        path: "SKILL.md",
        content: `---\nname: ${oneLine(p.name)}\ndescription: ${oneLine(description)}\n---\n\n${body}\n`,
      },
      { path: PLAYBOOK_SNAPSHOT_PATH, content: JSON.stringify(snapshot, null, 2) + "\n" },
    ],
  };
}

// The playbook a skill folder holds: its snapshot when it was written from a playbook, else one
// built from its SKILL.md (name, description, and the instructions as the playbook's body).
export function playbookFromSkillBundle(b: SkillBundle): Omit<SavePlaybookInput, "scopeType"> {
  if (b.embeddedPlaybookSnapshotRaw) {
    try {
      const s = JSON.parse(b.embeddedPlaybookSnapshotRaw) as Partial<Snapshot>;
      if (typeof s.name === "string" && s.name.trim()) {
        return {
          name: s.name.trim(),
          description: typeof s.description === "string" ? s.description : "",
          manifest: normalizeManifest(s.manifest ?? {}),
          bodyMarkdown: typeof s.bodyMarkdown === "string" ? s.bodyMarkdown : null,
        };
      }
    } catch {
      /* an unreadable snapshot: read the SKILL.md instead */
    }
  }
  const md = b.files.find((f) => f.path === "SKILL.md");
  if (!md?.content?.trim()) throw new Error("The skill's SKILL.md is empty or could not be read as text.");
  const { meta, body } = parseSkillFile(md.content);
  const folder = b.dirPath.replace(/\/+$/, "").split("/").pop() ?? "";
  const name = meta.name?.trim() || folder || "Imported skill";
  const description = meta.description?.trim() ?? "";
  return {
    name,
    description,
    manifest: normalizeManifest({ intentSummary: description }),
    bodyMarkdown: body.trim() || null,
  };
}

export async function savePlaybookAsSkill(
  lib: SkillsLibrary,
  p: Playbook,
): Promise<{ installDir: string; installedAs: string }> {
  return await lib.writeToPersonalLibrary(playbookToSkillBundle(p));
}

export async function readPlaybookFromSkillFolder(
  lib: SkillsLibrary,
  dirPath: string,
): Promise<Omit<SavePlaybookInput, "scopeType">> {
  return playbookFromSkillBundle(await lib.readFolder(dirPath));
}
