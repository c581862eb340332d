#include "skills/internal/scan.hpp"

#include <algorithm>
#include <system_error>

namespace vf::skills {

namespace stdfs = std::filesystem;

bool has_no_git_component(const stdfs::path& path) {
  for (const auto& part : path)
    if (part.native() == ".git") return false;
  return true;
}

std::optional<stdfs::path> next_skill_folder(stdfs::recursive_directory_iterator& walk) {
  std::error_code ec;
  const stdfs::recursive_directory_iterator end;
  while (walk != end) {
    stdfs::path entry = walk->path();
    walk.increment(ec);
    if (ec) {
      // The standard walk cannot resume after a failed step; what it had not reached is dropped
      // like any unreadable entry (unreadable folders are already passed over silently).
      ec.clear();
      walk = end;
    }
    if (entry.filename().native() != "SKILL.md") continue;
    if (!entry.has_parent_path()) continue;
    stdfs::path folder = entry.parent_path();
    if (!has_no_git_component(folder)) continue;
    return folder;
  }
  return std::nullopt;
}

std::vector<stdfs::path> find_skill_md_folders(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator walk(root, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  while (auto folder = next_skill_folder(walk)) out.push_back(std::move(*folder));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vf::skills
