// Installing a skill from a GitHub repository into a skills root, and updating an installed one
// from its recorded source. Both stage a full copy beside the target and swap it in with a backup
// that is restored when the swap fails. Blocking: run on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills_catalog/internal/settings.hpp"
#include "skills_catalog/internal/update_status.hpp"

namespace vf::skills_catalog {

struct InstallCatalogSkillInput {
  std::string repo;
  std::optional<std::string> source_id, source_ref, skill_path, skill_name, package_ref, install_name, workspace_path;
  std::optional<bool> overwrite;
};
VF_JSON_RECORD(InstallCatalogSkillInput, VF_FIELD(repo), VF_OPTIONAL(source_id).key("sourceId"),
               VF_OPTIONAL(source_ref).key("sourceRef"), VF_OPTIONAL(skill_path).key("skillPath"),
               VF_OPTIONAL(skill_name).key("skillName"), VF_OPTIONAL(package_ref).key("packageRef"),
               VF_OPTIONAL(install_name).key("installName"), VF_OPTIONAL(workspace_path).key("workspacePath"),
               VF_OPTIONAL(overwrite));

struct SkillInstallResult {
  bool success = true;
  std::string output;
  std::optional<std::string> installed_path, installed_as;
};
VF_JSON_RECORD(SkillInstallResult, VF_FIELD(success), VF_FIELD(output),
               VF_OPTIONAL(installed_path).key("installedPath"), VF_OPTIONAL(installed_as).key("installedAs"));

struct SkillUpdateResult {
  bool success = false;
  std::string output;
  SkillUpdateStatus status;
};
VF_JSON_RECORD(SkillUpdateResult, VF_FIELD(success), VF_FIELD(output), VF_FIELD(status));

// ASCII letters lower-cased; digits, "-" and "_" kept; every run of anything else one "-";
// leading and trailing "-" removed.
std::string install_name_slug(std::string_view text);

Result<SkillInstallResult> install_skill_from_catalog(const SkillsCatalogSettings& settings,
                                                      const InstallCatalogSkillInput& input);
Result<SkillUpdateResult> update_installed_skill(const SkillsCatalogSettings& settings,
                                                 const InstalledUpdateInput& input);

}  // namespace vf::skills_catalog
