/*
 * Owns the catalog's tables in the application database and the statements for sources, cached
 * skills and installed-skill metadata. Functions that take a connection expect the tables to exist
 * already; the others open one through ensure_skills_catalog_schema, which creates whatever is
 * absent. Source and cache rows are turned into structs by the shared row readers, and database
 * errors are passed up with a prefix naming the failed step.
 */
#include "skills_catalog/internal/storage.hpp"

#include <map>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "db/app_db.hpp"

namespace vf::skills_catalog {
namespace {

// The statements run in this order, and each index needs its table created before it. IF NOT
// EXISTS makes repeated runs harmless but also skips a table that is already there, so editing a
// column here does not alter existing databases. The uniqueness of dir_path is more than a check:
// the upsert in set_installed_skill_enabled names it as its conflict target.
constexpr std::string_view kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS skills_catalog_sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  label TEXT NOT NULL,
  base_url TEXT,
  repo_url TEXT,
  source_owner TEXT,
  source_repo TEXT,
  source_ref TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  requires_auth INTEGER NOT NULL DEFAULT 0,
  auth_status TEXT NOT NULL DEFAULT 'none',
  last_skill_list_sync_at TEXT,
  last_sync_at TEXT,
  last_error TEXT,
  settings_json TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))))",
    R"(CREATE TABLE IF NOT EXISTS skills_source_skill_cache (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES skills_catalog_sources(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  skill_path TEXT NOT NULL,
  package_ref TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  raw_json TEXT,
  UNIQUE(source_id, skill_path)))",
    R"(CREATE TABLE IF NOT EXISTS skills_catalog_entries (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  catalog_skill_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  source TEXT NOT NULL,
  source_owner TEXT,
  source_repo TEXT,
  skill_path TEXT,
  package_ref TEXT,
  detail_url TEXT,
  install_count INTEGER,
  tags_json TEXT,
  curated INTEGER NOT NULL DEFAULT 0,
  official INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0,
  audit_status TEXT,
  audit_summary_json TEXT,
  repo_summary_json TEXT,
  raw_json TEXT,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_refreshed_at TEXT))",
    R"(CREATE TABLE IF NOT EXISTS skills_installed_metadata (
  id TEXT PRIMARY KEY,
  name TEXT,
  scope TEXT,
  dir_path TEXT NOT NULL UNIQUE,
  source_id TEXT,
  source_ref TEXT,
  source_url TEXT,
  source_owner TEXT,
  source_repo TEXT,
  skill_path TEXT,
  package_ref TEXT,
  installed_version_ref TEXT,
  installed_tree_sha TEXT,
  installed_commit_sha TEXT,
  installed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  usage_count INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  managed_by TEXT,
  install_mode TEXT,
  catalog_entry_id TEXT,
  metadata_json TEXT))",
    "CREATE INDEX IF NOT EXISTS idx_skills_source_skill_cache_source ON skills_source_skill_cache(source_id)",
    "CREATE INDEX IF NOT EXISTS idx_skills_installed_metadata_dir ON skills_installed_metadata(dir_path)",
};

std::string with_cause(std::string_view what, const std::string& cause) { return std::string(what) + cause; }

}  // namespace

// Stops at the first failing statement. Statements that already ran are not undone here, and a
// later call passes over them.
Status ensure_skills_catalog_tables(db::Connection& conn) {
  for (const auto sql : kSchema) {
    if (auto done = conn.exec(sql); !done)
      return fail(with_cause("Failed to ensure Zozozi Dez schema: ", done.error()));
  }
  return {};
}

// Opens a new connection on each call and hands it to the caller, so the table check is repeated
// with every catalog operation that starts here.
Result<db::Connection> ensure_skills_catalog_schema() {
  VF_TRY(auto conn, db::open_app_database(db::DatabaseOpenOptions{}));
  VF_TRY_VOID(ensure_skills_catalog_tables(conn));
  return conn;
}

Result<SkillCatalogSource> load_catalog_source_row(db::Connection& conn, std::string_view source_id) {
  auto st = conn.prepare(
      "SELECT id, kind, name, label, base_url, repo_url, source_owner, source_repo, source_ref, enabled, "
      "requires_auth, auth_status, last_skill_list_sync_at, last_sync_at, last_error "
      "FROM skills_catalog_sources WHERE id = ?1 LIMIT 1");
  if (!st) return fail(with_cause("Failed to load skill source: ", st.error()));
  st->bind(1, source_id);
  auto row = st->step();
  if (!row) return fail(with_cause("Failed to load skill source: ", row.error()));
  // An unknown id is reported as an error and not as an empty result, so callers can use the
  // returned source without a further check.
  if (!*row) return fail("Skill source was not found.");
  return catalog_source_from_row(*st);
}

// Returns the cached skills sorted by name without regard to ASCII case, then by path so that
// equal names keep a stable order. A source with no cached skills, or an unknown id, gives an
// empty list.
Result<std::vector<SourceSkillCacheEntry>> load_cached_source_skills(db::Connection& conn, std::string_view source_id) {
  auto st = conn.prepare(
      "SELECT id, source_id, name, skill_path, package_ref, first_seen_at, last_seen_at "
      "FROM skills_source_skill_cache WHERE source_id = ?1 ORDER BY name COLLATE NOCASE ASC, skill_path ASC");
  if (!st) return fail(with_cause("Failed to load cached source skills: ", st.error()));
  st->bind(1, source_id);
  std::vector<SourceSkillCacheEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(with_cause("Failed to load cached source skills: ", row.error()));
    if (!*row) break;
    out.push_back(cache_entry_from_row(*st));
  }
  return out;
}

// Swaps the whole cached list of one source inside a transaction while keeping the time each path
// was first seen. If a path was first seen at T1 and is found again at T2, its new row holds T1
// and T2; a path not cached before gets T2 for both. A path absent from the new list loses its
// row, so if it comes back later it counts as new.
Status replace_source_skill_cache(db::Connection& conn, std::string_view source_id,
                                  const std::vector<DiscoveredSkill>& skills, std::string_view now) {
  // Deleting and refilling must take effect together. Each error return below leaves before the
  // commit, so a partly filled list is not committed.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(with_cause("Failed to refresh source cache: ", tx.error()));
  // The first-seen times must be collected before the DELETE, which removes the only place they
  // are stored.
  std::map<std::string, std::string> first_seen;
  {
    auto st = conn.prepare("SELECT skill_path, first_seen_at FROM skills_source_skill_cache WHERE source_id = ?1");
    if (!st) return fail(with_cause("Failed to inspect existing source cache: ", st.error()));
    st->bind(1, source_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(with_cause("Failed to inspect existing source cache: ", row.error()));
      if (!*row) break;
      add_first_seen(first_seen, *st);
    }
  }
  if (auto del = conn.execute("DELETE FROM skills_source_skill_cache WHERE source_id = ?1", source_id); !del) {
    return fail(with_cause("Failed to refresh source cache: ", del.error()));
  }
  auto ins = conn.prepare(
      "INSERT INTO skills_source_skill_cache (id, source_id, name, skill_path, package_ref, first_seen_at, "
      "last_seen_at, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!ins) return fail(with_cause("Failed to write source skill cache: ", ins.error()));
  for (const auto& skill : skills) {
    const auto seen = first_seen.find(skill.skill_path);
    // The id joins source and path, so "s1" with "skills/pdf" gives "s1:skills/pdf" and the same
    // path may occur under several sources. Within one list a path must not repeat: the second
    // insert would break the primary key and fail the whole replacement.
    const std::string id = std::string(source_id) + ":" + skill.skill_path;
    const std::string raw = skill.raw_json.dump();
    ins->reset();
    ins->bind(1, id).bind(2, source_id).bind(3, skill.name).bind(4, skill.skill_path).bind(5, skill.package_ref);
    // The view points into first_seen, which is not modified during this loop, so the text stays
    // valid while it is bound.
    ins->bind(6, seen == first_seen.end() ? now : std::string_view(seen->second)).bind(7, now).bind(8, raw);
    if (auto done = ins->run(); !done) return fail(with_cause("Failed to write source skill cache: ", done.error()));
  }
  if (auto done = tx->commit(); !done) return fail(with_cause("Failed to write source skill cache: ", done.error()));
  return {};
}

// Records the enabled flag for a skill folder and creates the metadata row if the folder has none
// yet. The folder path decides which row is meant. An existing row keeps its id, install time and
// managed_by; the fresh UUID passed below is used only when a row is inserted.
Status set_installed_skill_enabled(std::string_view dir_path, bool enabled) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  const std::string now = time::now_rfc3339_millis();
  auto done = conn.execute(
      "INSERT INTO skills_installed_metadata (id, dir_path, enabled, installed_at, updated_at, managed_by, "
      "install_mode) VALUES (?1, ?2, ?3, ?4, ?4, 'skills_hub', 'local') "
      "ON CONFLICT(dir_path) DO UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at",
      ids::uuid_v4(), dir_path, static_cast<std::int64_t>(enabled ? 1 : 0), now);
  if (!done) return fail(with_cause("Failed to update installed skill state: ", done.error()));
  return {};
}

// Distinguishes three outcomes: an error when the database fails, an empty optional when the
// folder has no metadata row, and otherwise a struct whose fields may each be empty. A row created
// just by switching a skill on or off has no source columns filled, so it comes back with all six
// fields empty.
Result<std::optional<InstalledUpdateMetadata>> load_installed_update_metadata(std::string_view dir_path) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  auto st = conn.prepare(
      "SELECT name, source_ref, source_owner, source_repo, skill_path, installed_tree_sha "
      "FROM skills_installed_metadata WHERE dir_path = ?1");
  if (!st) return fail(with_cause("Failed to load installed skill update metadata: ", st.error()));
  st->bind(1, dir_path);
  // One step is enough because dir_path is unique, so at most one row can match.
  auto row = st->step();
  if (!row) return fail(with_cause("Failed to load installed skill update metadata: ", row.error()));
  if (!*row) return std::optional<InstalledUpdateMetadata>{};
  auto text = [&](int i) -> std::optional<std::string> {
    if (st->column_type(i) != db::ValueType::Text) return std::nullopt;
    return st->column_string(i);
  };
  // Positions tie three lists together: the selected columns, these indices and the field order of
  // the struct. Reordering one means reordering the others, and as all six are optional text the
  // compiler would not notice a mix-up.
  InstalledUpdateMetadata m{text(0), text(1), text(2), text(3), text(4), text(5)};
  return std::optional<InstalledUpdateMetadata>(std::move(m));
}

}  // namespace vf::skills_catalog
