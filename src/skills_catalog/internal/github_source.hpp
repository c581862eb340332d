// A GitHub repository named by a user or a catalog entry: owner/repo, a web address (with or
// without /tree/<ref>, with or without its scheme) or a package reference owner/repo@skill-path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::skills_catalog {

struct GithubSkillSource {
  std::string owner;
  std::string repo;  // may carry "::<skill hint>" after a detail command attached one
  std::optional<std::string> ref;
  bool operator==(const GithubSkillSource&) const = default;
};

// `host` is GitHub's web host name ("github.com"). Pure text processing.
Result<GithubSkillSource> resolve_github_skill_source(std::string_view text, const std::optional<std::string>& ref,
                                                      std::string_view host);
Status validate_github_name_segment(std::string_view name, std::string_view label);
Status validate_github_ref(std::string_view ref);
// The repository name: `repo` up to its first "::".
std::string source_repository_label(const GithubSkillSource& source);

}  // namespace vf::skills_catalog
