// The skills the user has and can get: installed skills (personal and the open workspace's), the
// skills catalog with its sources and provider keys, and skill folders written to or read from the
// personal library. One object over the back-end's skills commands, shared by the Skills screen and
// the playbook conversion.
//
// Skills and shortcuts: `skills/library.ts` `SkillsLibrary` is the one object over the skills
// commands (installed skills, catalog search and installs, sources, the catalog key,
// personal-library bundles), used by `ui/views/skills.tsx` (tabs in `ui/views/skills/`) and by
// `playbooks/skill-conversion.ts` (a playbook written as a skill folder with its snapshot in
// `.veldra/source-playbook.json`; a skill folder read back into a playbook). Installs and updates
// are one back-end call each: the screen shows a progress line while it runs. `shortcuts/store.ts`
// `ShortcutStore` keeps the `shortcuts` rows (global and per agent) for `ui/views/shortcuts.tsx`,
// with the naming rule of the shortcut tools. The Extensions screen says that this build has no
// extension platform.
import type { AnswerOf, ArgsOf } from "../contract";
import type { Transport } from "../platform";
import { skillFromInstalled, skillSourceLabel } from "../send";

export type InstalledSkill = AnswerOf<"skills_list_installed">[number];
export type CatalogEntry = AnswerOf<"skills_catalog_search">["skills"][number];
export type CatalogDetail = AnswerOf<"skills_catalog_get_detail">;
export type CatalogSource = AnswerOf<"skills_catalog_get_sources">[number];
export type SourceSkills = AnswerOf<"skills_catalog_list_source_skills">;
export type SourceSkill = SourceSkills["skills"][number];
export type UpdateStatus = AnswerOf<"skills_get_update_status">;
export type SkillBundle = AnswerOf<"skills_read_bundle_from_dir">;
export type SkillBundleInput = ArgsOf<"skills_write_bundle_to_personal_library">["bundle"];
export type ProviderAuth = AnswerOf<"skills_catalog_get_provider_auth">;

// The keyed catalog search: the one provider that takes an API key.
export const CATALOG_API_PROVIDER = "quillory_api";

// How an installed skill is shown: its front matter's name and description, where it lives.
export function describeInstalled(s: InstalledSkill): {
  name: string;
  description: string;
  scope: string;
  origin: string | null;
} {
  const parsed = skillFromInstalled(s);
  const origin =
    s.sourceOwner && s.sourceRepo
      ? `${s.sourceOwner}/${s.sourceRepo}${s.skillPath && s.skillPath !== "." ? `/${s.skillPath}` : ""}`
      : null;
  return { name: parsed.name, description: parsed.description, scope: skillSourceLabel(parsed.source), origin };
}

// The update status in one line for the list and the detail.
export function updateLine(st: UpdateStatus): string {
  if (st.error) return `${st.reason} ${st.error}`;
  if (st.updateAvailable)
    return st.changedFiles.length
      ? `${st.reason} (${st.changedFiles.length} changed ${st.changedFiles.length === 1 ? "file" : "files"})`
      : st.reason;
  return st.reason;
}

// A catalog hit, or a skill of a custom source, as the install and detail commands take it.
export function catalogTarget(e: CatalogEntry): {
  repo: string;
  packageRef: string;
  skillPath?: string;
  skillName: string;
} {
  return {
    repo: `${e.sourceOwner}/${e.sourceRepo}`,
    packageRef: e.packageRef,
    skillName: e.name,
    ...(e.skillPath ? { skillPath: e.skillPath } : {}),
  };
}
export function sourceTarget(
  src: CatalogSource,
  s: SourceSkill,
): { repo: string; sourceId: string; packageRef: string; skillPath: string; skillName: string; sourceRef?: string } {
  return {
    repo: `${src.sourceOwner ?? ""}/${src.sourceRepo ?? ""}`,
    sourceId: src.id,
    packageRef: s.packageRef,
    skillPath: s.skillPath,
    skillName: s.name,
    ...(src.sourceRef ? { sourceRef: src.sourceRef } : {}),
  };
}

export class SkillsLibrary {
  constructor(
    private readonly transport: Transport,
    private readonly workspace: () => string | null = () => null,
  ) {}

  private ref(dirPath: string) {
    const workspacePath = this.workspace();
    return { dirPath, ...(workspacePath ? { workspacePath } : {}) };
  }

  // Installed skills.
  installed(): Promise<InstalledSkill[]> {
    return this.transport.invoke("skills_list_installed", { workspacePath: this.workspace() });
  }
  detail(dirPath: string): Promise<SkillBundle> {
    return this.transport.invoke("skills_get_installed_detail", { input: this.ref(dirPath) });
  }
  async setEnabled(dirPath: string, enabled: boolean): Promise<void> {
    if (enabled) await this.transport.invoke("skills_enable_installed", this.ref(dirPath));
    else await this.transport.invoke("skills_disable_installed", this.ref(dirPath));
  }
  updateStatus(dirPath: string): Promise<UpdateStatus> {
    return this.transport.invoke("skills_get_update_status", { input: this.ref(dirPath) });
  }
  update(dirPath: string): Promise<AnswerOf<"skills_update_installed">> {
    return this.transport.invoke("skills_update_installed", { input: this.ref(dirPath) });
  }
  async remove(dirPath: string): Promise<void> {
    await this.transport.invoke("skills_remove_installed_skill", this.ref(dirPath));
  }
  async openFolder(dirPath: string): Promise<void> {
    await this.transport.invoke("skills_open_installed_folder", { input: this.ref(dirPath) });
  }

  // The catalog: search, a hit's detail, installs (always into the personal library).
  search(query: string, limit?: number): Promise<AnswerOf<"skills_catalog_search">> {
    return this.transport.invoke("skills_catalog_search", { input: { query, ...(limit ? { limit } : {}) } });
  }
  catalogDetail(e: CatalogEntry): Promise<CatalogDetail> {
    const t = catalogTarget(e);
    return this.transport.invoke("skills_catalog_get_detail", { input: t });
  }
  install(target: ArgsOf<"skills_install_from_catalog">["input"]): Promise<AnswerOf<"skills_install_from_catalog">> {
    return this.transport.invoke("skills_install_from_catalog", { input: target });
  }

  // Sources: the built-in ones and the user's GitHub repositories with their skills.
  sources(refresh = false): Promise<CatalogSource[]> {
    if (refresh) return this.transport.invoke("skills_catalog_refresh");
    return this.transport.invoke("skills_catalog_get_sources");
  }
  saveSource(input: ArgsOf<"skills_catalog_save_source">["input"]): Promise<SourceSkills> {
    return this.transport.invoke("skills_catalog_save_source", { input });
  }
  async removeSource(sourceId: string): Promise<void> {
    await this.transport.invoke("skills_catalog_remove_source", { sourceId });
  }
  sourceSkills(sourceId: string, refresh = false): Promise<SourceSkills> {
    if (refresh) return this.transport.invoke("skills_catalog_refresh_source_skills", { sourceId });
    return this.transport.invoke("skills_catalog_list_source_skills", { sourceId });
  }
  sourceDetail(src: CatalogSource, s: SourceSkill): Promise<CatalogDetail> {
    return this.transport.invoke("skills_catalog_get_source_detail", { input: sourceTarget(src, s) });
  }

  // Provider keys (kept in the system's credential store).
  providerAuth(provider = CATALOG_API_PROVIDER): Promise<ProviderAuth> {
    return this.transport.invoke("skills_catalog_get_provider_auth", { provider });
  }
  saveProviderKey(apiKey: string, provider = CATALOG_API_PROVIDER): Promise<ProviderAuth> {
    return this.transport.invoke("skills_catalog_save_provider_api_key", { input: { provider, apiKey } });
  }
  removeProviderKey(provider = CATALOG_API_PROVIDER): Promise<ProviderAuth> {
    return this.transport.invoke("skills_catalog_remove_provider_api_key", { provider });
  }

  // Skill folders: a new one in the personal library, or any folder read back.
  writeToPersonalLibrary(bundle: SkillBundleInput): Promise<AnswerOf<"skills_write_bundle_to_personal_library">> {
    return this.transport.invoke("skills_write_bundle_to_personal_library", { bundle });
  }
  readFolder(dirPath: string): Promise<SkillBundle> {
    return this.transport.invoke("skills_read_bundle_from_dir", { dirPath });
  }
}
