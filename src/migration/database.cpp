/*
 * Moves the SQLite database from its old file name to the new one and rewrites the folder paths
 * stored inside it. quiesce_predecessor_database proves that nobody else has the file open and
 * folds the write-ahead log into it; move_database_files renames the database with its -wal and
 * -shm files in steps that a later run can resume. update_stored_paths then works on the file at
 * its final path, replacing old root prefixes in plain and JSON columns within one transaction,
 * and does nothing if that file does not exist.
 */
#include "migration/internal/database.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/json/codec.hpp"
#include "db/sqlite.hpp"
#include "migration/internal/processes.hpp"
#include "migration/internal/roots.hpp"

namespace vf::migration {

namespace {

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as present.
bool present(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::symlink_status(p, ec);  // only ec is read
  return !ec;
}

// Call it straight after the failing system call, before anything else can overwrite errno.
std::string errno_text() { return system_error_text(std::error_code(errno, std::generic_category())); }

// Opens without creating, with no wait for locks: any other user of the file makes this fail.
MigrationStatus quiesce_one(const stdfs::path& file) {
  db::DatabaseOpenOptions options;
  options.busy_timeout = std::chrono::nanoseconds(0);
  options.create_if_missing = false;
  options.foreign_keys = false;
  auto conn = db::Connection::open(file, options);
  const auto busy = [] {
    return migration_failure(MigrationFailure::Kind::PredecessorRunning, std::string(kClosePredecessor));
  };
  if (!conn) return busy();
  // In WAL mode an exclusive transaction does not wait for readers; the exclusive locking mode
  // needs the file to itself, so any other connection, even an idle reader, makes it fail.
  if (!conn->exec("PRAGMA locking_mode=EXCLUSIVE")) return busy();
  if (!conn->exec("BEGIN EXCLUSIVE")) return busy();
  // A checkpoint cannot run inside a transaction, so this one has to end first. The exclusive
  // locking mode keeps the file lock after the rollback.
  if (!conn->exec("ROLLBACK")) return busy();
  auto st = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return busy();
  auto row = st->step();
  // The first column of the checkpoint row is SQLite's busy flag: 0 means that it was not blocked.
  // A database that is not in WAL mode gives 0, -1, -1 and passes too.
  if (!row || !*row || st->column_type(0) != db::ValueType::Integer || st->column_int64(0) != 0) return busy();
  return {};
}

}  // namespace

// Succeeds without checking when the plan has no root named config.
MigrationStatus quiesce_predecessor_database(const MigrationPlan& plan) {
  const auto config = std::find_if(plan.roots.begin(), plan.roots.end(),
                                   [](const RootPair& r) { return r.name == "config"; });
  if (config == plan.roots.end()) return {};
  const auto folder = plan.database_path.parent_path();
  const std::string staged(kDatabaseStagingName);
  // Staged support files mean that an earlier move stopped halfway. Opening the database now would
  // separate it from its log, so it is left for move_database_files to finish.
  if (present(folder / (staged + "-wal")) || present(folder / (staged + "-shm"))) return {};
  // The database may be in the old folder, in the renamed folder under its old name, or already at
  // its final path; whichever exist are checked, and the first failure ends the run.
  for (const auto& file :
       {config->old_path / kOldDatabaseName, config->new_path / kOldDatabaseName, plan.database_path})
    if (present(file)) VF_TRY_VOID(quiesce_one(file));
  return {};
}

// Works in three steps: support files to the staging name, the database to its new name, then the
// support files to theirs. Everything is checked before the first rename. If a run stops after the
// database was renamed, the next one finds only the new name, skips the middle block and finishes
// with the last loop.
MigrationStatus move_database_files(const MigrationPlan& plan) {
  if (!plan.database_path.has_parent_path()) return fail("Veldra Fenn could not prepare its database migration.");
  const auto folder = plan.database_path.parent_path();
  std::error_code ec;
  // Without a folder there is no database yet, which is not an error.
  if (!stdfs::exists(folder, ec)) return {};
  const auto old_db = folder / kOldDatabaseName;
  const auto& new_db = plan.database_path;
  VF_TRY_VOID(ensure_not_link(old_db));
  VF_TRY_VOID(ensure_not_link(new_db));
  const bool old_present = present(old_db), new_present = present(new_db);
  if (old_present && new_present)
    return migration_failure(MigrationFailure::Kind::DataUnderBothNames,
                             "Veldra Fenn found both the old and new database files. Nothing was moved.");
  const std::string conflicting = "Veldra Fenn found conflicting database support files. Nothing was moved.";
  bool any_support = false;
  for (const char* suffix : {"-wal", "-shm"}) {
    const stdfs::path old_s = old_db.string() + suffix, new_s = new_db.string() + suffix,
                      staged = (folder / kDatabaseStagingName).string() + suffix;
    for (const auto& p : {old_s, new_s, staged}) VF_TRY_VOID(ensure_not_link(p));
    // Each support file may exist under at most one of its three names. With old and staged -wal
    // files both there, count is 2 and the move is refused. This also keeps the renames below from
    // replacing a file, since rename overwrites its target without asking.
    const int count = present(old_s) + present(new_s) + present(staged);
    any_support = any_support || count > 0;
    // A log under the new name beside the old database is a conflict, while a staged one is not.
    // That is how an interrupted move is told apart from a mix of two databases.
    if (count > 1 || (old_present && present(new_s)) || (new_present && present(old_s))) return fail(conflicting);
  }
  if (!old_present && !new_present) {
    // A log without its database may hold data that would be lost, so this is an error; with no
    // files at all there is nothing to do.
    if (any_support) return fail("Veldra Fenn found database support files without a database. Nothing was moved.");
    return {};
  }
  // The support files leave first, so an interruption before the database rename still leaves
  // old_present true and the next run repeats this block for what remains.
  if (old_present) {
    for (const char* suffix : {"-wal", "-shm"}) {
      const stdfs::path old_s = old_db.string() + suffix, staged = (folder / kDatabaseStagingName).string() + suffix;
      if (present(old_s) && ::rename(old_s.c_str(), staged.c_str()) != 0)
        return failf("Veldra Fenn could not prepare its database migration: {}", errno_text());
    }
    if (::rename(old_db.c_str(), new_db.c_str()) != 0)
      return failf("Veldra Fenn could not rename its database: {}", errno_text());
  }
  // Also runs when only the new database was found, to complete an earlier run.
  for (const char* suffix : {"-wal", "-shm"}) {
    const stdfs::path new_s = new_db.string() + suffix, staged = (folder / kDatabaseStagingName).string() + suffix;
    if (present(staged) && ::rename(staged.c_str(), new_s.c_str()) != 0)
      return failf("Veldra Fenn could not finish renaming its database: {}", errno_text());
  }
  return {};
}

// A leftover -wal or -shm counts even without the database itself.
Result<bool> old_database_files_present(const stdfs::path& database_path) {
  if (!database_path.has_parent_path()) return fail("Veldra Fenn could not prepare its database migration.");
  const auto old_db = database_path.parent_path() / kOldDatabaseName;
  return present(old_db) || present(old_db.string() + "-wal") || present(old_db.string() + "-shm");
}

// ------------------------------------------------------------------ stored paths

std::optional<std::string> rewrite_path_prefix(std::string_view text, const std::vector<PathMapping>& mappings) {
  // The first mapping that matches wins, so their order matters when one root lies inside another.
  // The prefix must end at a path separator: with /a/old mapped to /b/new, /a/old/x becomes
  // /b/new/x, while /a/older is left alone.
  for (const auto& m : mappings) {
    if (text == m.old_path) return m.new_path;
    if (text.starts_with(m.old_path) && text.size() > m.old_path.size() &&
        (text[m.old_path.size()] == '/' || text[m.old_path.size()] == '\\'))
      return m.new_path + std::string(text.substr(m.old_path.size()));
  }
  return std::nullopt;
}

namespace {

using json::Json;

// A place inside a JSON document: object keys, with "*" standing for every array element.
bool rewrite_json_paths(Json& value, const std::vector<std::string_view>& steps, std::size_t at,
                        const std::vector<PathMapping>& mappings) {
  // All steps are used up, so value is the place itself; anything but a string there is left as it
  // is.
  if (at == steps.size()) {
    if (!value.is_string()) return false;
    auto rewritten = rewrite_path_prefix(value.get_ref<const std::string&>(), mappings);
    if (!rewritten) return false;
    value = std::move(*rewritten);
    return true;
  }
  if (steps[at] == "*") {
    if (!value.is_array()) return false;
    bool changed = false;
    // The call stands before || so that it runs for every element; the other way round, the first
    // change would end the rewriting.
    for (auto& element : value) changed = rewrite_json_paths(element, steps, at + 1, mappings) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  // A missing key or an unexpected type on the way means no change, not an error.
  const auto it = value.find(steps[at]);
  if (it == value.end()) return false;
  return rewrite_json_paths(*it, steps, at + 1, mappings);
}

struct JsonColumn {
  std::string_view table, column;
  std::vector<std::vector<std::string_view>> places;
};

// The names are formatted into the SQL because identifiers cannot be bound, so pass only fixed
// names. A table that does not exist yields no rows and gives false.
Result<bool> table_has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return failf("Veldra Fenn could not inspect its data: {}", st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return failf("Veldra Fenn could not inspect its data: {}", row.error());
    if (!*row) return false;
    // Column 1 of table_info is the column's name.
    if (st->column_text(1) == column) return true;
  }
}

// Plain treats the whole text as a path. Json edits the listed places and skips text that does not
// parse. LastWorkspace does the same but takes unparsable text as a bare path.
enum class Form { Plain, Json, LastWorkspace };

// Rewrites one column, limited to the row with the given key if there is one. A missing table or
// column counts as success, so databases with a smaller schema pass.
Status rewrite_column(db::Connection& conn, std::string_view table, std::string_view column, Form form,
                      const std::vector<std::vector<std::string_view>>& places, std::optional<std::string_view> key,
                      const std::vector<PathMapping>& mappings) {
  const auto update_failed = [](const std::string& why) {
    return failf("Veldra Fenn could not update its data: {}", why);
  };
  VF_TRY(const bool has, table_has_column(conn, table, column));
  if (!has) return {};
  if (key) {
    VF_TRY(const bool has_key, table_has_column(conn, table, "key"));
    if (!has_key) return {};
  }
  // The rows are collected and the SELECT is closed before the first UPDATE, because changing a
  // table while a query is still stepping through it can make SQLite skip or repeat rows.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto st = conn.prepare(
        fmt::format("SELECT rowid, {1} FROM {0} WHERE {1} IS NOT NULL{2}", table, column, key ? " AND key = ?1" : ""));
    if (!st) return update_failed(st.error());
    if (key) st->bind(1, *key);
    for (;;) {
      auto row = st->step();
      if (!row) return update_failed(row.error());
      if (!*row) break;
      // A value of another type stops the whole update, and the caller then rolls back what was
      // already changed.
      if (st->column_type(1) != db::ValueType::Text)
        return update_failed(fmt::format("mismatched types; {}.{} holds a value that is not TEXT", table, column));
      rows.emplace_back(st->column_int64(0), st->column_string(1));
    }
  }
  for (const auto& [rowid, value] : rows) {
    std::optional<std::string> next;
    if (form == Form::Plain) {
      next = rewrite_path_prefix(value, mappings);
    } else {
      // With exceptions off, bad JSON gives a discarded value instead of throwing.
      auto doc = Json::parse(value, nullptr, false);
      if (doc.is_discarded()) {
        if (form == Form::LastWorkspace) next = rewrite_path_prefix(value, mappings);
      } else {
        bool changed = false;
        for (const auto& place : places) changed = rewrite_json_paths(doc, place, 0, mappings) || changed;
        // Only a changed document is written back, in compact form; the others keep their stored
        // formatting.
        if (changed) next = json::dump_compact(doc);
      }
    }
    if (!next || *next == value) continue;
    if (auto r = conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column), *next, rowid); !r)
      return update_failed(r.error());
  }
  return {};
}

Status rewrite_all(db::Connection& conn, const std::vector<PathMapping>& mappings) {
  static const std::pair<std::string_view, std::string_view> kPlain[] = {
      {"bots", "workspace_path"},
      {"conversations", "workspace_path"},
      {"playbook_refinement_candidates", "workspace_path"},
      {"playbook_schedule_dispatches", "workspace_path"},
      {"playbook_schedules", "workspace_path"},
      {"playbook_teach_sessions", "workspace_path"},
      {"playbooks", "workspace_path"},
      {"managed_services", "install_path"},
      {"managed_services", "data_path"},
      {"message_attachments", "storage_path"},
      {"skills_installed_metadata", "dir_path"},
      {"permissions", "path_pattern"},
  };
  // Each place is a list of steps: compactedContext, filesTouched, * reaches every string in that
  // nested array.
  static const JsonColumn kJson[] = {
      {"bots", "directory_access_json", {{"*", "path"}}},
      {"conversations", "directory_access_json", {{"*", "path"}}},
      {"sessions",
       "state_json",
       {{"lastWorkspacePath"},
        {"shell", "cwd"},
        {"activePlaybookRefinementRun", "workspacePath"},
        {"compactedContext", "shellCwd"},
        {"compactedContext", "filesTouched", "*"}}},
      {"managed_services", "config_json", {{"models_path"}}},
      {"mcp_servers", "transport_config", {{"command"}, {"cwd"}, {"install_path"}}},
      {"scheduled_jobs", "trigger_json", {{"folderPath"}}},
      {"scheduled_jobs", "payload_json", {{"workspacePath"}}},
      {"scheduled_job_dispatches", "payload_json", {{"workspacePath"}}},
      {"scheduled_job_dispatches",
       "trigger_event_json",
       {{"rootPath"}, {"changes", "*", "path"}, {"changes", "*", "previousPath"}}},
  };
  for (const auto& [table, column] : kPlain)
    VF_TRY_VOID(rewrite_column(conn, table, column, Form::Plain, {}, std::nullopt, mappings));
  for (const auto& c : kJson)
    VF_TRY_VOID(rewrite_column(conn, c.table, c.column, Form::Json, c.places, std::nullopt, mappings));
  // The single empty place means the document itself, so a stored JSON string is rewritten as a
  // whole.
  VF_TRY_VOID(rewrite_column(conn, "settings", "value", Form::LastWorkspace, {{}}, "last_workspace", mappings));
  // Both spellings of the key are tried; the one that is absent changes nothing.
  VF_TRY_VOID(rewrite_column(conn, "settings", "value", Form::Json,
                             {{"allowedRoots", "*", "path"}, {"allowed_roots", "*", "path"}}, "mount_allowlist",
                             mappings));
  VF_TRY_VOID(
      rewrite_column(conn, "settings", "value", Form::Json, {{"*"}}, "recent_workspace_hidden_paths", mappings));
  return {};
}

}  // namespace

// Mappings keep the order of roots, which decides between overlapping ones in rewrite_path_prefix.
Status update_stored_paths(const stdfs::path& database_path, const std::vector<RootPair>& roots) {
  std::error_code ec;
  if (!stdfs::exists(database_path, ec)) return {};
  std::vector<PathMapping> mappings;
  mappings.reserve(roots.size());
  for (const auto& r : roots) mappings.push_back({r.old_path.string(), r.new_path.string()});
  db::DatabaseOpenOptions options;
  options.busy_timeout = std::chrono::seconds(1);
  options.create_if_missing = false;
  options.foreign_keys = false;
  auto conn = db::Connection::open(database_path, options);
  if (!conn) return failf("Veldra Fenn could not update its data: {}", conn.error());
  // Takes the write lock at the start, so another writer makes this fail, after up to one second,
  // before anything was read or changed.
  if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return failf("Veldra Fenn could not update its data: {}", r.error());
  // Holds capture_suspended at 1 while the paths are rewritten and puts back its earlier state
  // afterwards. Both happen in the same transaction, so other connections do not see the temporary
  // value and a rollback undoes it too.
  auto body = [&]() -> Status {
    VF_TRY(const bool has_meta, table_has_column(*conn, "sync_meta", "value"));
    std::optional<std::string> previous;
    if (has_meta) {
      auto st = conn->prepare("SELECT value FROM sync_meta WHERE key = 'capture_suspended' LIMIT 1");
      if (!st) return failf("Veldra Fenn could not update its data: {}", st.error());
      auto row = st->step();
      if (!row) return failf("Veldra Fenn could not update its data: {}", row.error());
      if (*row) previous = st->column_string(0);
      // Drops the SELECT, which still stands on its row, before the same table is written.
      st = db::Statement();
      if (auto r = conn->exec("INSERT INTO sync_meta (key, value) VALUES ('capture_suspended', '1') "
                              "ON CONFLICT(key) DO UPDATE SET value = '1'");
          !r)
        return failf("Veldra Fenn could not update its data: {}", r.error());
    }
    VF_TRY_VOID(rewrite_all(*conn, mappings));
    if (has_meta) {
      // If there was no row before, it is deleted again instead of being left with a value.
      auto r = previous ? conn->execute("UPDATE sync_meta SET value = ?1 WHERE key = 'capture_suspended'", *previous)
                        : conn->exec("DELETE FROM sync_meta WHERE key = 'capture_suspended'");
      if (!r) return failf("Veldra Fenn could not update its data: {}", r.error());
    }
    return {};
  };
  if (auto r = body(); !r) {
    (void)conn->exec("ROLLBACK");  // the error that led here is the one reported
    return r;
  }
  // A failed COMMIT can leave the transaction open, hence the ROLLBACK here as well.
  if (auto r = conn->exec("COMMIT"); !r) {
    (void)conn->exec("ROLLBACK");  // the error that led here is the one reported
    return failf("Veldra Fenn could not finish updating its data: {}", r.error());
  }
  return {};
}

}  // namespace vf::migration
