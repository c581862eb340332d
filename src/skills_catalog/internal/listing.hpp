// The installed skills of the personal root and a workspace's project root, joined with their
// installation metadata. Blocking: run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills/front_matter.hpp"

namespace vf::skills_catalog {

struct InstalledSkill {
  std::string dir_path;
  std::string source;  // "personal" or "project"
  std::string skill_content;
  skills::SkillFrontMatter front_matter;  // read from skill_content, the folder's name as fallback
  bool enabled = true;
  std::optional<std::string> source_id, source_ref, source_url, source_owner, source_repo, skill_path, package_ref,
      installed_at, updated_at;
};
VF_JSON_RECORD(InstalledSkill, VF_FIELD(dir_path).key("dirPath"), VF_FIELD(source),
               VF_FIELD(skill_content).key("skillContent"), VF_FIELD(front_matter).key("frontMatter"),
               VF_FIELD(enabled), VF_OPTIONAL(source_id).key("sourceId").skip_if_absent(),
               VF_OPTIONAL(source_ref).key("sourceRef").skip_if_absent(),
               VF_OPTIONAL(source_url).key("sourceUrl").skip_if_absent(),
               VF_OPTIONAL(source_owner).key("sourceOwner").skip_if_absent(),
               VF_OPTIONAL(source_repo).key("sourceRepo").skip_if_absent(),
               VF_OPTIONAL(skill_path).key("skillPath").skip_if_absent(),
               VF_OPTIONAL(package_ref).key("packageRef").skip_if_absent(),
               VF_OPTIONAL(installed_at).key("installedAt").skip_if_absent(),
               VF_OPTIONAL(updated_at).key("updatedAt").skip_if_absent());

Result<std::vector<InstalledSkill>> scan_skills_root(const std::filesystem::path& root, std::string_view label);
Result<std::vector<InstalledSkill>> list_installed_skills(const std::optional<std::string>& workspace_path);

}  // namespace vf::skills_catalog
