// Where installed skills live (the personal root <home>/.agents/skills and a workspace's
// <workspace>/.agents/skills), the text form of their paths, the admission of a folder named by
// the front-end, and the enable, disable and remove operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::skills_catalog {

// "Cannot determine home directory" without a home folder. Neither created nor resolved.
Result<std::filesystem::path> personal_skills_root();
// The path as text, invalid Unicode replaced, every "\" turned into "/".
std::string path_to_slash_string(const std::filesystem::path& path);
// The canonical folder when it lies strictly inside one of the roots (compared by whole components
// in canonical form); otherwise the error texts of the admission.
Result<std::filesystem::path> resolve_installed_skill_dir(std::string_view dir_path,
                                                          const std::optional<std::string>& workspace_path);

Status enable_installed_skill(std::string_view dir_path, const std::optional<std::string>& workspace_path,
                              bool enabled);
// Deletes the folder, then its metadata row.
Status remove_installed_skill(std::string_view dir_path, const std::optional<std::string>& workspace_path);

}  // namespace vf::skills_catalog
