// Addresses and names of the outside services the skills catalog reaches.
#pragma once

#include <string>

namespace vf::skills_catalog {

struct SkillsCatalogSettings {
  std::string catalog_site_base = "https://quillory.dev";           // web site; searches live under it
  std::string catalog_display_name = "Quillory";                    // written into labels and messages
  std::string github_web_base = "https://github.com";               // repository pages
  std::string github_archive_base = "https://codeload.github.com";  // "/{owner}/{repo}/zip/{ref}"
  std::string github_api_base = "https://api.github.com";           // REST metadata of repositories

  // The GitHub web host name ("github.com"), taken from `github_web_base`.
  std::string github_host() const;

  // Defaults replaced by VF_SKILLS_CATALOG_BASE, VF_SKILLS_CATALOG_NAME, VF_SKILLS_GITHUB_WEB_BASE,
  // VF_SKILLS_GITHUB_ARCHIVE_BASE and the shared code-hosting API base (VF_CODE_HOSTING_API_BASE)
  // when set and non-empty; trailing slashes dropped.
  static SkillsCatalogSettings from_env();
};

}  // namespace vf::skills_catalog
