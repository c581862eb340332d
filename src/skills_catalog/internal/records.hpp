// The records the catalog commands answer with, their JSON forms (every key present, null for no
// value) and how rows of the catalog tables turn into them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "skills_catalog/internal/settings.hpp"

namespace vf::db {
// Named here without its definition, which is enough because the row functions below take a
// statement by reference. Code that calls into a statement has to include the database header
// itself.
class Statement;
}

namespace vf::skills_catalog {

// The member defaults also serve as the fallbacks for row decoding. A row without a usable kind
// therefore reads as "github_custom" and one without a usable enabled flag reads as enabled, so
// changing a default here also changes how incomplete rows are read.
struct SkillCatalogSource {
  std::string id;
  std::string kind = "github_custom";
  std::string name;
  std::string label;
  std::optional<std::string> base_url, repo_url, source_owner, source_repo, source_ref;
  bool enabled = true;
  bool requires_auth = false;
  // Starts at "none", while SkillsProviderAuth starts at "missing"; the two records do not share a
  // default for the same JSON key.
  std::string auth_status = "none";
  std::optional<std::string> last_skill_list_sync_at, last_sync_at, last_error;
};
// Members without .key() go out under their C++ name, so renaming `kind` or `label` changes the
// JSON as well. The others keep their camelCase key whatever the member is called.
VF_JSON_RECORD(SkillCatalogSource, VF_FIELD(id), VF_FIELD(kind), VF_FIELD(name), VF_FIELD(label),
               VF_OPTIONAL(base_url).key("baseUrl"), VF_OPTIONAL(repo_url).key("repoUrl"),
               VF_OPTIONAL(source_owner).key("sourceOwner"), VF_OPTIONAL(source_repo).key("sourceRepo"),
               VF_OPTIONAL(source_ref).key("sourceRef"), VF_FIELD(enabled), VF_FIELD(requires_auth).key("requiresAuth"),
               VF_FIELD(auth_status).key("authStatus"), VF_OPTIONAL(last_skill_list_sync_at).key("lastSkillListSyncAt"),
               VF_OPTIONAL(last_sync_at).key("lastSyncAt"), VF_OPTIONAL(last_error).key("lastError"));

// One cached skill of one source. The skill path is what ties an entry to its earlier self: when
// the cache is replaced, the first-seen time is carried over by path, so a skill moved to another
// folder counts as new.
struct SourceSkillCacheEntry {
  std::string id;
  std::string source_id;
  std::string name;
  std::string skill_path;
  std::string package_ref;
  std::optional<std::string> first_seen_at, last_seen_at;
};
VF_JSON_RECORD(SourceSkillCacheEntry, VF_FIELD(id), VF_FIELD(source_id).key("sourceId"), VF_FIELD(name),
               VF_FIELD(skill_path).key("skillPath"), VF_FIELD(package_ref).key("packageRef"),
               VF_OPTIONAL(first_seen_at).key("firstSeenAt"), VF_OPTIONAL(last_seen_at).key("lastSeenAt"));

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct CatalogSkillEntry {
  std::string id;
  std::string provider;
  std::string catalog_skill_id;
  std::string name;
  std::optional<std::string> description;
  std::string source;
  std::string source_owner;
  std::string source_repo;
  // Optional here but a plain string in SourceSkillCacheEntry and CatalogSkillDetail, so code that
  // turns an entry into one of those must handle an entry without a path.
  std::optional<std::string> skill_path;
  std::string package_ref;
  std::optional<std::string> detail_url;
  // No value and 0 are different answers: null means that no count is known, 0 is a count.
  std::optional<std::int64_t> install_count;
  bool installed = false;
  // Sent to the page whole under "rawJson", so whatever is stored here adds to the size of each
  // answer that carries the entry.
  json::Json raw_json;
};
VF_JSON_RECORD(CatalogSkillEntry, VF_FIELD(id), VF_FIELD(provider), VF_FIELD(catalog_skill_id).key("catalogSkillId"),
               VF_FIELD(name), VF_OPTIONAL(description), VF_FIELD(source), VF_FIELD(source_owner).key("sourceOwner"),
               VF_FIELD(source_repo).key("sourceRepo"), VF_OPTIONAL(skill_path).key("skillPath"),
               VF_FIELD(package_ref).key("packageRef"), VF_OPTIONAL(detail_url).key("detailUrl"),
               VF_OPTIONAL(install_count).key("installCount"), VF_FIELD(installed), VF_FIELD(raw_json).key("rawJson"));

// Every member is optional, so a detail that is not known reaches the page as null and is not
// mistaken for 0 stars or for "not archived".
struct RepoMetadata {
  std::optional<std::string> description;
  std::optional<std::int64_t> stars, forks, open_issues;
  std::optional<std::string> default_branch, pushed_at, license;
  std::optional<bool> archived, is_private;
};
// `private` is a reserved word in C++, so the member is called is_private and gets its JSON name
// through .key().
VF_JSON_RECORD(RepoMetadata, VF_OPTIONAL(description), VF_OPTIONAL(stars), VF_OPTIONAL(forks),
               VF_OPTIONAL(open_issues).key("openIssues"), VF_OPTIONAL(default_branch).key("defaultBranch"),
               VF_OPTIONAL(pushed_at).key("pushedAt"), VF_OPTIONAL(license), VF_OPTIONAL(archived),
               VF_OPTIONAL(is_private).key("private"));

struct CatalogSkillDetailFile {
  std::string path;
  std::string kind;  // "text", "binary" or "symlink"
  // An empty file has size 0; null means that no size is given.
  std::optional<std::uint64_t> size;
  std::optional<std::string> content;
  // Concerns this one file. CatalogSkillDetail has a flag of the same name for the answer as a
  // whole, and neither record derives one from the other.
  bool truncated = false;
};
VF_JSON_RECORD(CatalogSkillDetailFile, VF_FIELD(path), VF_FIELD(kind), VF_OPTIONAL(size), VF_OPTIONAL(content),
               VF_FIELD(truncated));

struct CatalogSkillDetail {
  std::string name;
  std::string description;
  std::string source;
  std::string source_owner;
  std::string source_repo;
  std::optional<std::string> source_ref;
  std::string skill_path;
  std::string package_ref;
  std::string skill_content;
  std::vector<CatalogSkillDetailFile> files;
  bool truncated = false;
  // Two levels of absence: null here means no metadata at all, while a present object can still
  // hold null members.
  std::optional<RepoMetadata> repo_metadata;
};
VF_JSON_RECORD(CatalogSkillDetail, VF_FIELD(name), VF_FIELD(description), VF_FIELD(source),
               VF_FIELD(source_owner).key("sourceOwner"), VF_FIELD(source_repo).key("sourceRepo"),
               VF_OPTIONAL(source_ref).key("sourceRef"), VF_FIELD(skill_path).key("skillPath"),
               VF_FIELD(package_ref).key("packageRef"), VF_FIELD(skill_content).key("skillContent"), VF_FIELD(files),
               VF_FIELD(truncated), VF_OPTIONAL(repo_metadata).key("repoMetadata"));

// The answer shared by saving a source, listing its cached skills and refreshing them.
// `last_error` stands beside the source's own last_error as a separate value, and both are sent.
struct CatalogSourceSkills {
  SkillCatalogSource source;
  std::vector<SourceSkillCacheEntry> skills;
  bool refreshed = false;
  std::optional<std::string> last_error;
};
VF_JSON_RECORD(CatalogSourceSkills, VF_FIELD(source), VF_FIELD(skills), VF_FIELD(refreshed),
               VF_OPTIONAL(last_error).key("lastError"));

struct CatalogSearchResult {
  std::string query;
  std::string provider;
  // Stored separately from `skills`; nothing in the record ties it to the size of the list, so
  // code that filters the list afterwards must set it again.
  std::uint64_t count = 0;
  std::optional<std::uint64_t> duration_ms;
  std::vector<CatalogSkillEntry> skills;
};
VF_JSON_RECORD(CatalogSearchResult, VF_FIELD(query), VF_FIELD(provider), VF_FIELD(count),
               VF_OPTIONAL(duration_ms).key("durationMs"), VF_FIELD(skills));

// The four sources that exist without a row, in their fixed order.
std::vector<SkillCatalogSource> builtin_catalog_sources(const SkillsCatalogSettings& settings);

// Lenient row decoding: columns are found by name; a missing or mistyped value takes the record's
// default, so a row is never refused.
SkillCatalogSource catalog_source_from_row(const db::Statement& row);
// The text members have no default but the empty string, so a row with a missing or mistyped
// skill_path yields an entry whose path is "", not an error.
SourceSkillCacheEntry cache_entry_from_row(const db::Statement& row);
// Skill path → first-seen time; rows whose values are not texts are passed over, later rows win.
void add_first_seen(std::map<std::string, std::string>& map, const db::Statement& row);

}  // namespace vf::skills_catalog
