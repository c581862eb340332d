// Which folder of a downloaded repository is the skill the user asked for, and which skills a
// repository holds. Reads files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::skills {

struct LocatedSkill {
  std::filesystem::path dir;  // root joined with skill_path (links not resolved)
  std::string name;           // front-matter name, else the folder's name
  std::string skill_path;     // relative, "/"-separated; "." for the root
};

struct RepoSkillListing {
  std::string name;
  std::string skill_path;
  std::string package_ref;     // "{owner}/{repo}@{skill_path}"
  nlohmann::ordered_json raw;  // {"name", "skillPath", "packageRef"}
};

// ASCII letters lower-cased, digits kept, every run of anything else one "-", "-" trimmed.
std::string skill_name_slug(std::string_view text);

// "Failed to resolve skill path." when `folder` is not below `root`.
Result<std::string> skill_relative_path(const std::filesystem::path& root, const std::filesystem::path& folder);
// "Failed to read SKILL.md: {error}"; invalid UTF-8 replaced.
Result<std::string> read_skill_md(const std::filesystem::path& path);
Result<LocatedSkill> build_located_skill(const std::filesystem::path& root, const std::filesystem::path& folder);

// Without a hint: the root's own skill, else the only one. With a hint: an exact path inside the
// repository, else the best-ranked folder whose path, folder name or skill name matches it.
Result<LocatedSkill> locate_skill_in_repo(const std::filesystem::path& root, const std::optional<std::string>& hint);

// Every skill of the repository: the root's first, the rest by lower-cased name then path.
Result<std::vector<RepoSkillListing>> list_repo_skills(const std::filesystem::path& root, std::string_view owner,
                                                       std::string_view repo);

}  // namespace vf::skills
