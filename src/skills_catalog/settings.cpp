/*
 * Builds the catalog settings from defaults that environment variables may override, and derives
 * the GitHub host from the configured web base.
 */
#include "skills_catalog/internal/settings.hpp"

#include <cstdlib>

#include "core/endpoints.hpp"
#include "core/url/url.hpp"

namespace vf::skills_catalog {
namespace {

void take_env(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset and keeps the default.
  if (v == nullptr || *v == '\0') return;
  // Trailing slashes go because callers append "/..." themselves: "base//" becomes "base", while a
  // lone "/" stays.
  field = v;
  while (field.size() > 1 && field.back() == '/') field.pop_back();
}

}  // namespace

std::string SkillsCatalogSettings::github_host() const {
  auto parsed = url::parse_url(github_web_base);
  // A web base without a usable host falls back to the public GitHub host.
  if (!parsed || !parsed->host) return "github.com";
  return parsed->host_text();
}

SkillsCatalogSettings SkillsCatalogSettings::from_env() {
  SkillsCatalogSettings s;
  s.github_api_base = ServiceEndpoints::from_env().code_hosting_api_base;
  take_env(s.catalog_site_base, "VF_SKILLS_CATALOG_BASE");
  take_env(s.catalog_display_name, "VF_SKILLS_CATALOG_NAME");
  take_env(s.github_web_base, "VF_SKILLS_GITHUB_WEB_BASE");
  take_env(s.github_archive_base, "VF_SKILLS_GITHUB_ARCHIVE_BASE");
  return s;
}

}  // namespace vf::skills_catalog
