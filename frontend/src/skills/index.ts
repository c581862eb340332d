// The skills library: installed skills, sources and catalog.
// Other folders import skills/ through this face; inside it, files import each other by path.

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
