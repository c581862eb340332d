// The catalog's sources: the four built-in ones and the user's own GitHub repositories, with the
// cached skill list of each. Blocking: run on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills_catalog/internal/github_source.hpp"
#include "skills_catalog/internal/records.hpp"
#include "skills_catalog/internal/settings.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::secrets {
class SecretStore;
}

namespace vf::skills_catalog {

struct SaveCatalogSourceInput {
  std::optional<std::string> id;
  std::string repo;
  std::optional<std::string> label;
  std::optional<std::string> source_ref;
  std::optional<bool> enabled;
};
VF_JSON_RECORD(SaveCatalogSourceInput, VF_OPTIONAL(id), VF_FIELD(repo), VF_OPTIONAL(label),
               VF_OPTIONAL(source_ref).key("sourceRef"), VF_OPTIONAL(enabled));

struct SourceDetailInput {
  std::optional<std::string> source_id, repo, source_ref, skill_path, skill_name, package_ref;
};
VF_JSON_RECORD(SourceDetailInput, VF_OPTIONAL(source_id).key("sourceId"), VF_OPTIONAL(repo),
               VF_OPTIONAL(source_ref).key("sourceRef"), VF_OPTIONAL(skill_path).key("skillPath"),
               VF_OPTIONAL(skill_name).key("skillName"), VF_OPTIONAL(package_ref).key("packageRef"));

// Attaches the skill hint of a detail input to the source's repository text as "<repo>::<hint>":
// the trimmed skill path, else what follows the last "@" of the package reference, else the
// trimmed skill name; the source is unchanged without any of them.
GithubSkillSource append_skill_hint_to_repo(GithubSkillSource source, const std::optional<std::string>& skill_path,
                                            const std::optional<std::string>& package_ref,
                                            const std::optional<std::string>& skill_name);

// Reads the skills of a repository (download and discovery); the error text is the listing's own.
using RepoSkillLister = std::function<Result<std::vector<DiscoveredSkill>>(const GithubSkillSource&)>;

struct SourceContext {
  SkillsCatalogSettings settings;
  secrets::SecretStore* store = nullptr;  // for the API source's key status
  RepoSkillLister list_skills;
};

Result<std::vector<SkillCatalogSource>> load_catalog_sources(const SourceContext& ctx);
Result<CatalogSourceSkills> save_catalog_source(const SourceContext& ctx, const SaveCatalogSourceInput& input);
Status remove_catalog_source(std::string_view source_id);
Result<CatalogSourceSkills> list_catalog_source_skills(std::string_view source_id);
Result<CatalogSourceSkills> refresh_catalog_source_skills(const SourceContext& ctx, std::string_view source_id);

}  // namespace vf::skills_catalog
