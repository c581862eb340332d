/*
 * Brings an application database to the current schema and hands back the open connection with a
 * report of what was done. The version is the highest number in _migrations, and it picks the
 * path: a database without other objects gets the baseline script and then the steps above 70, one
 * below 68 is reported as needing legacy migrations and gets no steps, and the rest get the steps
 * above their version. The baseline and each numbered step run in their own transaction together
 * with their version records, so a failure leaves the schema and the recorded version in
 * agreement.
 */
#include "db/internal/migrations.hpp"

#include "core/text.hpp"
#include "db/connect.hpp"
#include "db/sync_capture.hpp"

namespace vf::db {

// Yields 68 numbers ending in 70. Once apply_fresh_baseline has recorded them, the highest version
// reads as 70, which is why the numbered steps that follow a baseline start at 71.
std::vector<std::int64_t> legacy_baseline_versions() {
  std::vector<std::int64_t> out;
  for (std::int64_t v = 1; v <= 70; ++v)
    if (v != 27 && v != 51) out.push_back(v);
  return out;
}

nlohmann::ordered_json to_json(const MigrationReport& report) {
  nlohmann::ordered_json j;
  j["currentVersion"] = report.current_version;
  j["legacyMigrationsRequired"] = report.legacy_migrations_required;
  j["freshBaselineApplied"] = report.fresh_baseline_applied;
  j["appliedMigrations"] = report.applied_migrations;
  return j;
}

// Works in two passes: whole-line "--" comments are dropped first, so a semicolon inside one
// cannot split anything, then the rest is cut at each semicolon. Quotes and BEGIN...END bodies are
// not recognised, so the script must hold no semicolon inside a statement. For example "-- a;
// b\nCREATE TABLE t (x);\n" gives the single entry "CREATE TABLE t (x)".
std::vector<std::string> split_sql_script(std::string_view script) {
  std::string kept;
  std::size_t pos = 0;
  bool first = true;
  // The bound includes pos == size so that the empty line after a final newline, or an empty
  // script, still gets one pass; the loop then leaves through the npos break.
  while (pos <= script.size()) {
    const auto nl = script.find('\n', pos);
    const auto line = script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!text::trim_start(line).starts_with("--")) {
      // The newline goes back between kept lines, because without it the last word of one line
      // would join the first word of the next.
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= kept.size()) {
    const auto semi = kept.find(';', start);
    const auto piece = std::string_view(kept).substr(start,
                                                     semi == std::string::npos ? std::string::npos : semi - start);
    // Blank pieces, such as the one after the last semicolon or between two in a row, are dropped.
    // The results are strings of their own, since `kept` ends with this function.
    if (const auto t = text::trim(piece); !t.empty()) out.emplace_back(t);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// Text that is blank after trimming counts as success and never reaches the connection.
Status execute_migration_statement(Connection& conn, std::string_view statement) {
  const auto sql = text::trim(statement);
  if (sql.empty()) return {};
  if (auto r = conn.exec(sql); !r) return failf("Failed to execute app database statement: {}", r.error());
  return {};
}

// MAX over an empty table is NULL, which COALESCE turns into 0, so 0 means that no migration is
// recorded. The _migrations table must exist before this is called.
Result<std::int64_t> current_migration_version(Connection& conn) {
  auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) AS version FROM _migrations");
  if (!st) return failf("Failed to read app database migration version: {}", st.error());
  auto row = st->step();
  if (!row) return failf("Failed to read app database migration version: {}", row.error());
  if (!*row) return failf("Failed to read app database migration version: {}", "no rows returned");
  if (st->column_type(0) != ValueType::Integer)
    return failf("Failed to decode app database migration version: {}", "the value is not an integer");
  return st->column_int64(0);
}

// OR IGNORE makes a version that is already recorded a success and keeps its first applied_at. The
// insert belongs to the caller's open transaction, so it is undone with the work it describes.
Status record_migration(Connection& conn, std::int64_t version) {
  auto r = conn.execute(
      "INSERT OR IGNORE INTO _migrations (version, applied_at) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      version);
  if (!r) return failf("Failed to record app database migration {}: {}", version, r.error());
  return {};
}

namespace {

// COMMIT after success, or ROLLBACK (its own outcome ignored) after a failure.
Status finish_migration_transaction(Connection& conn, Status outcome) {
  if (outcome) return execute_migration_statement(conn, "COMMIT");
  (void)execute_migration_statement(conn, "ROLLBACK");  // the error that led here is the one reported
  return outcome;
}

// Stops at the first failing statement; undoing the earlier ones is left to the caller's ROLLBACK.
Status run_statements(Connection& conn, const auto& statements) {
  for (const auto& s : statements) VF_TRY_VOID(execute_migration_statement(conn, s));
  return {};
}

}  // namespace

Status apply_migration_step(Connection& conn, const MigrationStep& step) {
  if (step.foreign_keys_off) VF_TRY_VOID(execute_migration_statement(conn, "PRAGMA foreign_keys=OFF"));
  // IMMEDIATE takes the write lock at once, so a competing writer is met here and not halfway
  // through the step.
  VF_TRY_VOID(execute_migration_statement(conn, "BEGIN IMMEDIATE"));
  Status work = run_statements(conn, step.statements);
  // Recorded in the same transaction as the schema change: a step is either applied and recorded,
  // or neither.
  if (work) work = record_migration(conn, step.version);
  Status finished = finish_migration_transaction(conn, std::move(work));
  Status fk_on;
  if (step.foreign_keys_off) fk_on = execute_migration_statement(conn, "PRAGMA foreign_keys=ON");
  if (!finished) return finished;
  return fk_on;
}

// Runs the steps in list order and skips those at or below `version`: with version 75 and steps 69
// to 79 it applies and returns 76, 77, 78 and 79. If one fails, the error is returned, but the
// steps before it stay committed and the next run continues after them.
Result<std::vector<std::int64_t>> apply_pending_migrations(Connection& conn, std::int64_t version,
                                                           const std::vector<MigrationStep>& steps) {
  std::vector<std::int64_t> applied;
  for (const auto& step : steps) {
    if (step.version <= version) continue;
    VF_TRY_VOID(apply_migration_step(conn, step));
    applied.push_back(step.version);
  }
  return applied;
}

// The whole script and all baseline version records share one transaction, so an interrupted
// install leaves no tables behind and can start again as an empty database.
Status apply_fresh_baseline(Connection& conn, std::string_view script) {
  VF_TRY_VOID(execute_migration_statement(conn, "BEGIN IMMEDIATE"));
  Status work = run_statements(conn, split_sql_script(script));
  if (work) {
    for (auto v : legacy_baseline_versions()) {
      work = record_migration(conn, v);
      if (!work) break;
    }
  }
  return finish_migration_transaction(conn, std::move(work));
}

Result<MigrationReport> run_app_db_migrations(Connection& conn, bool /*allow_newer*/) {
  // Has to come first, since the version query below reads this table even in a brand-new file.
  VF_TRY_VOID(execute_migration_statement(conn,
                                          "CREATE TABLE IF NOT EXISTS _migrations (\n"
                                          "  version INTEGER PRIMARY KEY,\n"
                                          "  applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
                                          ")"));
  VF_TRY(const std::int64_t version, current_migration_version(conn));
  auto others = conn.query_int64(
      "SELECT 1 AS present FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' AND name != '_migrations' "
      "AND type IN ('table', 'view', 'trigger') LIMIT 1");
  if (!others) return failf("Failed to inspect app database objects: {}", others.error());
  // Both conditions are needed: a database with tables but no recorded version is not empty, and
  // goes to the legacy branch below instead of having the baseline run over its tables.
  const bool empty = version == 0 && !others->has_value();

  MigrationReport report;
  if (empty) {
    VF_TRY_VOID(apply_fresh_baseline(conn));
    VF_TRY(auto applied, apply_pending_migrations(conn, 70));
    VF_TRY(report.current_version, current_migration_version(conn));
    report.fresh_baseline_applied = true;
    // The report lists the baseline numbers as applied too, followed by the steps that really ran
    // after them.
    report.applied_migrations = legacy_baseline_versions();
    report.applied_migrations.insert(report.applied_migrations.end(), applied.begin(), applied.end());
    return report;
  }
  // Version 68 is the oldest that the numbered steps can continue from, as they begin at 69. Below
  // it the function succeeds with the flag set, so the caller must look at the report and not just
  // at the status.
  if (version < 68) {
    report.current_version = version;
    report.legacy_migrations_required = true;
    return report;
  }
  if (version > kLatestMigrationVersion)
    return failf("Database migration version {} is newer than this app supports ({})", version,
                 kLatestMigrationVersion);
  VF_TRY(report.applied_migrations, apply_pending_migrations(conn, version));
  VF_TRY(report.current_version, current_migration_version(conn));
  return report;
}

Result<PreparedAppDatabase> app_db_prepare_in(const std::filesystem::path& dir, bool allow_newer) {
  VF_TRY(auto path, app_database_path_in(dir));
  VF_TRY(Connection conn, connect_sqlite_file(path, default_open_options(10, true), Threading::OwnerOnly));
  VF_TRY(MigrationReport report, run_app_db_migrations(conn, allow_newer));
  // Skipped when legacy migrations are still due, because the schema is then not at the current
  // version. The connection is returned in either case.
  if (!report.legacy_migrations_required) VF_TRY_VOID(prepare_sync_infrastructure(conn));
  return PreparedAppDatabase{std::move(report), std::move(path), std::move(conn)};
}

}  // namespace vf::db
