// Whether an installed skill differs from the latest version of its recorded GitHub source.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills_catalog/internal/settings.hpp"

namespace vf::skills_catalog {

struct InstalledUpdateInput {
  std::string dir_path;
  std::optional<std::string> workspace_path;
};
VF_JSON_RECORD_NAMED(InstalledUpdateInput, "InstalledUpdateInput", VF_FIELD(dir_path).key("dirPath"),
                     VF_OPTIONAL(workspace_path).key("workspacePath"));

struct SkillUpdateStatus {
  bool managed = false;
  bool can_update = false;
  bool update_available = false;
  std::string reason;
  std::optional<std::string> current_ref, latest_ref, current_tree_sha, latest_tree_sha;
  std::vector<std::string> changed_files;
  std::optional<std::string> skill_diff, error;
};
VF_JSON_RECORD(SkillUpdateStatus, VF_FIELD(managed), VF_FIELD(can_update).key("canUpdate"),
               VF_FIELD(update_available).key("updateAvailable"), VF_FIELD(reason),
               VF_OPTIONAL(current_ref).key("currentRef"), VF_OPTIONAL(latest_ref).key("latestRef"),
               VF_OPTIONAL(current_tree_sha).key("currentTreeSha"), VF_OPTIONAL(latest_tree_sha).key("latestTreeSha"),
               VF_FIELD(changed_files).key("changedFiles"), VF_OPTIONAL(skill_diff).key("skillDiff"),
               VF_OPTIONAL(error));

std::vector<std::string> list_changed_skill_files(const std::map<std::string, std::string>& installed,
                                                  const std::map<std::string, std::string>& latest);
// Positional line diff of the two SKILL.md files; nothing when they are equal.
Result<std::optional<std::string>> diff_skill_md(const std::filesystem::path& installed,
                                                 const std::filesystem::path& latest);
// `folder` is the canonical installed folder. Fails only when it cannot be fingerprinted or its
// metadata cannot be read; source problems are reported inside the status.
Result<SkillUpdateStatus> compute_skill_update_status(const SkillsCatalogSettings& settings,
                                                      const std::filesystem::path& folder);

}  // namespace vf::skills_catalog
