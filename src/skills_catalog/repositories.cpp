/*
 * Downloads a GitHub repository archive and lists the skills found in it. The listing call picks a
 * fresh folder name, has the fetch call unpack into it, copies the findings into catalog structs
 * and deletes the folder again, so nothing on disk outlives the call.
 */
#include "skills_catalog/internal/repositories.hpp"

#include "installs/github.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"
#include "skills_catalog/internal/search.hpp"

namespace vf::skills_catalog {

Result<std::filesystem::path> fetch_skill_repository(const SkillsCatalogSettings& settings,
                                                     const GithubSkillSource& source,
                                                     const std::filesystem::path& folder) {
  // Clears leftovers first, so files of an earlier download cannot mix with the new tree.
  installs::remove_all_quietly(folder);
  VF_TRY(auto url, github_archive_url(settings, source.owner, source_repository_label(source), source.ref));
  // The URL is empty because this request only carries the shared headers and limits; the archive
  // URL is passed separately.
  auto client = skills_hub_request({});
  auto install_settings = installs::InstallSettings::from_env();
  // The skills client's limits hold for the archive too: 45 s for the whole request.
  install_settings.request_timeout = client.limits.total;
  install_settings.user_agent = skills_hub_user_agent();
  return installs::download_repository_archive(client, url, folder, std::nullopt, "github-skills", install_settings);
}

Result<std::vector<DiscoveredSkill>> list_source_repository_skills(const SkillsCatalogSettings& settings,
                                                                   const GithubSkillSource& source) {
  const auto folder = skills::unique_name_with_uuid("skill-source");
  // The lambda gathers every early error return in one place, so the cleanup after it runs whether
  // the download, the scan or neither failed.
  auto listed = [&]() -> Result<std::vector<DiscoveredSkill>> {
    VF_TRY(auto root, fetch_skill_repository(settings, source, folder));
    VF_TRY(auto found, skills::list_repo_skills(root, source.owner, source_repository_label(source)));
    std::vector<DiscoveredSkill> out;
    out.reserve(found.size());
    for (auto& f : found) {
      out.push_back(
          DiscoveredSkill{std::move(f.name), std::move(f.skill_path), std::move(f.package_ref), json::Json(f.raw)});
    }
    return out;
  }();
  installs::remove_all_quietly(folder);
  return listed;
}

}  // namespace vf::skills_catalog
