// Finding skill folders: a skill is a folder that directly holds an entry named "SKILL.md".
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace vf::skills {

// False when any component of the path (the root's own included) is exactly ".git".
bool has_no_git_component(const std::filesystem::path& path);

// Advances `walk` to the next entry named exactly "SKILL.md" (any type) whose folder has no ".git"
// component, and answers that folder; nothing once the walk is exhausted. Unreadable entries are
// passed over.
std::optional<std::filesystem::path> next_skill_folder(std::filesystem::recursive_directory_iterator& walk);

// Every skill folder below `root` (the root included), links not followed, sorted component by
// component (a folder right before the folders below it). Empty for a missing or unreadable root.
std::vector<std::filesystem::path> find_skill_md_folders(const std::filesystem::path& root);

}  // namespace vf::skills
