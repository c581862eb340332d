/*
 * Turns database rows into catalog structs and builds the fixed list of sources that need no row.
 * The row readers look columns up by name and check the stored type, so an absent or NULL column
 * becomes an empty optional or the default given at the call. Callers own the statement and must
 * have stepped it onto a row first.
 */
#include "skills_catalog/internal/records.hpp"

#include "db/sqlite.hpp"

namespace vf::skills_catalog {
namespace {

std::optional<std::string> text_col(const db::Statement& row, std::string_view name) {
  const auto i = row.column_index(name);
  // Nothing is converted here: a NULL or a number in the column gives the same empty result as a
  // column the query did not select.
  if (!i || row.column_type(*i) != db::ValueType::Text) return std::nullopt;
  return row.column_string(*i);
}

std::optional<bool> flag_col(const db::Statement& row, std::string_view name) {
  const auto i = row.column_index(name);
  if (!i || row.column_type(*i) != db::ValueType::Integer) return std::nullopt;
  return row.column_int64(*i) != 0;
}

}  // namespace

std::vector<SkillCatalogSource> builtin_catalog_sources(const SkillsCatalogSettings& settings) {
  const auto& name = settings.catalog_display_name;
  // The size has to cover the fixed indices used below. Fields left unset, such as the base URL of
  // the local entry, keep the struct's own defaults.
  std::vector<SkillCatalogSource> out(4);
  out[0].id = "quillory-public";
  out[0].kind = "quillory_public";
  out[0].name = name + " public search";
  out[0].label = name;
  out[0].base_url = settings.catalog_site_base;
  out[1].id = "quillory-api";
  out[1].kind = "quillory_api";
  out[1].name = out[1].label = name + " API";
  out[1].base_url = settings.catalog_site_base + "/api/v1";
  out[1].requires_auth = true;
  // This is only the starting value: load_catalog_sources finds the entry by its id and switches
  // it to "configured" when a key is stored.
  out[1].auth_status = "missing";
  out[2].id = "github-direct";
  out[2].kind = "github_direct";
  out[2].name = "GitHub direct install";
  out[2].label = "GitHub";
  out[2].base_url = settings.github_web_base;
  out[3].id = "local-filesystem";
  out[3].kind = "local_filesystem";
  out[3].name = "Local filesystem";
  out[3].label = "Installed";
  return out;
}

SkillCatalogSource catalog_source_from_row(const db::Statement& row) {
  SkillCatalogSource s;
  s.id = text_col(row, "id").value_or("");
  s.kind = text_col(row, "kind").value_or("github_custom");
  s.name = text_col(row, "name").value_or("");
  s.label = text_col(row, "label").value_or("");
  s.base_url = text_col(row, "base_url");
  s.repo_url = text_col(row, "repo_url");
  s.source_owner = text_col(row, "source_owner");
  s.source_repo = text_col(row, "source_repo");
  s.source_ref = text_col(row, "source_ref");
  s.enabled = flag_col(row, "enabled").value_or(true);
  s.requires_auth = flag_col(row, "requires_auth").value_or(false);
  s.auth_status = text_col(row, "auth_status").value_or("none");
  s.last_skill_list_sync_at = text_col(row, "last_skill_list_sync_at");
  s.last_sync_at = text_col(row, "last_sync_at");
  s.last_error = text_col(row, "last_error");
  return s;
}

SourceSkillCacheEntry cache_entry_from_row(const db::Statement& row) {
  SourceSkillCacheEntry e;
  e.id = text_col(row, "id").value_or("");
  e.source_id = text_col(row, "source_id").value_or("");
  e.name = text_col(row, "name").value_or("");
  e.skill_path = text_col(row, "skill_path").value_or("");
  e.package_ref = text_col(row, "package_ref").value_or("");
  e.first_seen_at = text_col(row, "first_seen_at");
  e.last_seen_at = text_col(row, "last_seen_at");
  return e;
}

void add_first_seen(std::map<std::string, std::string>& map, const db::Statement& row) {
  auto path = text_col(row, "skill_path");
  auto seen = text_col(row, "first_seen_at");
  // A row lacking either value is skipped, so its skill is later treated as newly seen.
  if (path && seen) map[*path] = *seen;
}

}  // namespace vf::skills_catalog
