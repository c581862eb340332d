// What the Skills screen's tabs share: the library, the installed list and its reload, one long
// piece of work at a time, and where installs go.
import type { InstalledSkill, SkillsLibrary } from "../../../skills";

export interface SkillsShared {
  lib: SkillsLibrary;
  installed: InstalledSkill[];
  reload: () => Promise<void>;
  busy: string | null;
  run: (label: string, work: () => Promise<string | void>) => Promise<boolean>;
  // Installs go to the personal library, or to the open workspace's when the user chose it.
  installTarget: { workspacePath?: string };
}
