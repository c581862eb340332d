// Catalog searches: the HTTP settings every catalog and GitHub request uses, the accepted answer
// shapes, hit normalisation, the repository archive address, and the search command's body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "skills_catalog/internal/records.hpp"
#include "skills_catalog/internal/settings.hpp"

namespace vf::secrets {
class SecretStore;
}

namespace vf::skills_catalog {

struct CatalogSearchInput {
  std::string query;
  std::optional<std::uint32_t> limit;
};
VF_JSON_RECORD(CatalogSearchInput, VF_FIELD(query), VF_OPTIONAL(limit));

// A GET request with the catalog client's settings: its user agent, at most 5 redirects, 45 s
// for the whole request.
http::Request skills_hub_request(std::string url);
std::string skills_hub_user_agent();

// Percent-encodes one URL path segment (the path set plus "/" and "%").
std::string encode_path_segment(std::string_view segment);

std::vector<json::Json> extract_search_hits(const json::Json& body);
// The first two `/`-separated segments that are not blank, taken as they are.
std::optional<std::pair<std::string, std::string>> split_owner_repo(std::string_view text);
std::optional<CatalogSkillEntry> normalize_skill_search_result(const json::Json& hit, std::string_view provider,
                                                               const SkillsCatalogSettings& settings);
std::vector<CatalogSkillEntry> collect_search_entries(const std::vector<json::Json>& hits, std::string_view provider,
                                                      const SkillsCatalogSettings& settings);
Result<std::string> github_archive_url(const SkillsCatalogSettings& settings, std::string_view owner,
                                       std::string_view repo, const std::optional<std::string>& ref);

// 24 when absent, 0 → 1, above 50 → 50.
std::uint32_t clamp_search_limit(std::optional<std::uint32_t> limit);

// The search command: API search with a stored key (falling back to the public search on any
// failure), public search otherwise, hits cached in the catalog entries table. Blocking.
Result<CatalogSearchResult> skills_catalog_search(const CatalogSearchInput& input,
                                                  const SkillsCatalogSettings& settings, secrets::SecretStore& store);

}  // namespace vf::skills_catalog
