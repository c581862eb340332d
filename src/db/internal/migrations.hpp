// Schema migrations of the application database and its preparation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/internal/schema.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

struct MigrationReport {
  std::int64_t current_version = 0;
  bool legacy_migrations_required = false;
  bool fresh_baseline_applied = false;
  std::vector<std::int64_t> applied_migrations;
};

// {"currentVersion", "legacyMigrationsRequired", "freshBaselineApplied", "appliedMigrations"} in
// that order.
nlohmann::ordered_json to_json(const MigrationReport& report);

// Splits a script at every semicolon after dropping lines that start with "--"; trims the pieces
// and drops empty ones. Knows nothing of strings or trigger bodies.
std::vector<std::string> split_sql_script(std::string_view script);

// "Failed to execute app database statement: {error}"; blank statements succeed untouched.
Status execute_migration_statement(Connection& conn, std::string_view statement);
Result<std::int64_t> current_migration_version(Connection& conn);
Status record_migration(Connection& conn, std::int64_t version);
Status apply_migration_step(Connection& conn, const MigrationStep& step);
// Runs every step above `version`; the steps before a failure stay committed.
Result<std::vector<std::int64_t>> apply_pending_migrations(Connection& conn, std::int64_t version,
                                                           const std::vector<MigrationStep>& steps = migration_steps());
// The fresh-install script and the baseline versions in one transaction.
Status apply_fresh_baseline(Connection& conn, std::string_view script = fresh_install_schema_v70());

// Brings the database to the latest version. `allow_newer` is accepted and not used: a database
// above the latest version is refused either way.
Result<MigrationReport> run_app_db_migrations(Connection& conn, bool allow_newer);

// A migrated application database and the connection that migrated it, its schema read already
// (an owner-only connection, 10 s busy timeout, WAL).
struct PreparedAppDatabase {
  MigrationReport report;
  std::filesystem::path path;
  Connection connection;
};

// Opens the application database in `dir`, migrates it and, unless the older chain is needed,
// installs the sync change capture in its own transaction.
Result<PreparedAppDatabase> app_db_prepare_in(const std::filesystem::path& dir, bool allow_newer);

}  // namespace vf::db
