// A local copy of a skill source's repository (its zip snapshot) and the skills it holds.
// Blocking: run on the blocking pool.
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "skills_catalog/internal/github_source.hpp"
#include "skills_catalog/internal/settings.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::skills_catalog {

// Clears `folder`, downloads the snapshot of `source` (its ref, else the default branch) into it
// and answers the repository root inside it. The caller removes `folder`.
Result<std::filesystem::path> fetch_skill_repository(const SkillsCatalogSettings& settings,
                                                     const GithubSkillSource& source,
                                                     const std::filesystem::path& folder);
// Fetches into a fresh temporary folder, lists the skills, removes the folder whatever happened.
Result<std::vector<DiscoveredSkill>> list_source_repository_skills(const SkillsCatalogSettings& settings,
                                                                   const GithubSkillSource& source);

}  // namespace vf::skills_catalog
