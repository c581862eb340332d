// The face of skills/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { SkillsLibrary, catalogTarget, describeInstalled, sourceTarget, updateLine } from "./library";
export type {
  CatalogDetail,
  CatalogEntry,
  CatalogSource,
  InstalledSkill,
  ProviderAuth,
  SkillBundle,
  SkillBundleInput,
  SourceSkills,
  UpdateStatus,
} from "./library";
// </faces>
