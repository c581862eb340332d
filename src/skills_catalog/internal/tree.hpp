// Copying a skill folder out of a downloaded repository under fixed limits, and the folder's
// content fingerprint by which installed and published versions are compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/result.hpp"

namespace vf::skills_catalog {

inline constexpr std::uint64_t kMaxSkillCopyFiles = 1000;
inline constexpr std::uint64_t kMaxSkillCopyBytes = 26'214'400;

struct SkillTreeFingerprint {
  std::map<std::string, std::string> files;  // relative path → SHA-256 hex, or "symlink"
  std::string tree_sha;
};

// "{n} B", "{n} KB" (integer KiB) or "{x.y} MB".
std::string skill_size_text(std::uint64_t bytes);

// Copies the content of `source` into the existing `destination`: `.git` left out, links never
// copied (one leading outside the folder fails the copy), at most 1000 files and 25 MiB. A
// failure leaves what was copied so far.
Status copy_skill_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
Result<SkillTreeFingerprint> compute_skill_tree_fingerprint(const std::filesystem::path& folder);

}  // namespace vf::skills_catalog
