// The catalog's four tables in the application database, created by the catalog itself on every
// open, and the storage operations several catalog commands share. Blocking: run on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "skills_catalog/internal/records.hpp"

namespace vf::skills_catalog {

// One skill found in a source's repository.
struct DiscoveredSkill {
  std::string name;
  std::string skill_path;
  std::string package_ref;
  json::Json raw_json;
};

struct InstalledUpdateMetadata {
  std::optional<std::string> name, source_ref, source_owner, source_repo, skill_path, installed_tree_sha;
};

// A new connection to the application database with the tables and indexes present.
// "Failed to ensure Zozozi Dez schema: {cause}" when a create statement fails.
Result<db::Connection> ensure_skills_catalog_schema();
// The same statements on a connection the caller opened.
Status ensure_skills_catalog_tables(db::Connection& conn);

Result<SkillCatalogSource> load_catalog_source_row(db::Connection& conn, std::string_view source_id);
Result<std::vector<SourceSkillCacheEntry>> load_cached_source_skills(db::Connection& conn, std::string_view source_id);
// Replaces a source's cached skills in one transaction: a skill path seen before keeps its
// first-seen time; a failure leaves the previous rows.
Status replace_source_skill_cache(db::Connection& conn, std::string_view source_id,
                                  const std::vector<DiscoveredSkill>& skills, std::string_view now);
Status set_installed_skill_enabled(std::string_view dir_path, bool enabled);
Result<std::optional<InstalledUpdateMetadata>> load_installed_update_metadata(std::string_view dir_path);

}  // namespace vf::skills_catalog
