// Installing one skill from a GitHub repository into a skills folder (`.agents/skills` under the
// home folder or a workspace).
//
// The new copy is fetched, located and copied into a staging folder beside the target first and
// only then swapped in (an existing skill is renamed aside and removed last), so a failed download
// or copy never costs the installed skill. An install name that slugs to nothing is refused rather
// than aimed at the skills folder itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "installs/internal/settings.hpp"

namespace vf::installs {

struct InstallSkillInput {
  std::string repo;
  std::optional<std::string> name;
  std::optional<std::string> skill_path;
  std::optional<std::string> workspace_path;
  std::optional<std::string> token;
  std::optional<bool> overwrite;
};
VF_JSON_RECORD(InstallSkillInput, VF_FIELD(repo), VF_OPTIONAL(name), VF_OPTIONAL(skill_path),
               VF_OPTIONAL(workspace_path), VF_OPTIONAL(token), VF_OPTIONAL(overwrite));

// `workspace_path` (as passed) when not blank, else the home folder, joined with ".agents/skills";
// "Cannot determine home directory" without a home folder.
Result<std::filesystem::path> skill_install_root(const std::optional<std::string>& workspace_path);

// {"success", "output", "installed_path"}.
async::Task<Result<json::OrderedJson>> install_skill_from_github(InstallSkillInput input, InstallSettings settings);

}  // namespace vf::installs
