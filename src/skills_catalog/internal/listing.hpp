// The installed skills of the personal root and a workspace's project root, joined with their
// installation metadata. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills/front_matter.hpp"

namespace vf::skills_catalog {

// A listed skill's front matter. The body after the block is not repeated: it is the end of
// skill_content from body_start on, counted in UTF-16 code units, the unit the page indexes text in.
struct InstalledSkillFrontMatter {
  std::string name;
  std::string description;
  std::optional<std::string> argument_hint;
  bool user_invocable = true;
  bool disable_model_invocation = false;
  std::uint64_t body_start = 0;
};
VF_JSON_RECORD(InstalledSkillFrontMatter, VF_FIELD(name), VF_FIELD(description),
               VF_OPTIONAL(argument_hint).key("argumentHint"), VF_FIELD(user_invocable).key("userInvocable"),
               VF_FIELD(disable_model_invocation).key("disableModelInvocation"), VF_FIELD(body_start).key("bodyStart"));

// Reads the front matter of valid UTF-8 SKILL.md text, the folder's name as fallback.
InstalledSkillFrontMatter installed_front_matter(std::string_view skill_content, std::string_view fallback_name);

struct InstalledSkill {
  std::string dir_path;
  std::string source;  // "personal" or "project"
  std::string skill_content;
  InstalledSkillFrontMatter front_matter;  // read from skill_content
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
