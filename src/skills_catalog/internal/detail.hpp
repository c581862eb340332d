// The detail of one catalog skill: its SKILL.md, a preview of its files and facts about its
// repository. Blocking.
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "skills_catalog/internal/github_source.hpp"
#include "skills_catalog/internal/records.hpp"
#include "skills_catalog/internal/settings.hpp"
#include "skills_catalog/internal/sources.hpp"

namespace vf::skills_catalog {

struct LocatedSkillFiles {
  std::vector<CatalogSkillDetailFile> files;
  bool truncated = false;
};

// At most 80 entries; files above 128,000 bytes are never read; 120,000 bytes of text in all.
Result<LocatedSkillFiles> read_located_skill_files(const std::filesystem::path& folder);
// The repository facts from the GitHub API answer; missing or mistyped members become null.
RepoMetadata repo_metadata_from_json(const json::Json& body);
Result<GithubSkillSource> resolve_catalog_detail_target(const SkillsCatalogSettings& settings,
                                                        const SourceDetailInput& input);
Result<CatalogSkillDetail> fetch_catalog_skill_detail(const SkillsCatalogSettings& settings,
                                                      const GithubSkillSource& target);

}  // namespace vf::skills_catalog
