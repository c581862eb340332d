// Playbooks as skills and back: a playbook written as a skill folder of the personal library (its
// SKILL.md, plus a snapshot of the playbook so that reading the folder back restores it exactly),
// and a skill folder read back into a playbook to save.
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

// A front-matter value on one line, quoted so that a ":" or "#" inside it stays part of it. The
// back-end's reader strips every double quote at either end, then every single quote, so quotes
// inside need no escaping, and a value with a double quote at an end goes in single quotes.
const oneLine = (s: string) => {
  const v = s.replace(/\s+/g, " ").trim();
  return v.startsWith('"') || v.endsWith('"') ? `'${v}'` : `"${v}"`;
};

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
  // The back-end reads the front matter, the folder's name as fallback.
  const fm = b.frontMatter;
  const name = fm?.name.trim() || "Imported skill";
  const description = fm?.description.trim() ?? "";
  const body = fm?.body ?? md.content;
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
