/*
 * Records local row changes through SQLite triggers: table schemas read from the database are
 * turned into trigger text, and the triggers then write to the bookkeeping tables with no further
 * C++ involved. A change first raises the record's version in sync_row_state and then replaces its
 * one entry in sync_change_queue, so the queue holds the latest state per record and not a
 * history. While they run, the triggers read sync_meta to learn whether capture is suspended and
 * which cursor to stamp. Installation can be repeated, and replaces only triggers whose text
 * differs from what it would generate.
 */
#include "db/sync_capture.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::db {

// Membership decides both what gets triggers and what keeps its sync state: once a name is taken
// out of this list, the next install_sync_infrastructure drops that table's capture triggers and
// deletes its rows from the queue and the row state.
const std::set<std::string, std::less<>>& syncable_tables() {
  static const std::set<std::string, std::less<>> tables = {"conversations",
                                                            "messages",
                                                            "providers",
                                                            "permissions",
                                                            "bots",
                                                            "channels",
                                                            "channel_presets",
                                                            "channel_preset_sender_groups",
                                                            "sender_groups",
                                                            "sender_group_members",
                                                            "provider_custom_models",
                                                            "bot_bindings",
                                                            "bot_binding_sender_groups",
                                                            "sessions",
                                                            "permission_rules",
                                                            "shortcuts",
                                                            "playbooks",
                                                            "playbook_refinement_candidates",
                                                            "playbook_revisions",
                                                            "playbook_teach_sessions",
                                                            "playbook_teach_evidence",
                                                            "playbook_schedules",
                                                            "scheduled_jobs",
                                                            "scheduled_job_destinations",
                                                            "extension_trigger_subscriptions",
                                                            "mcp_servers",
                                                            "managed_services",
                                                            "assistant_working_styles",
                                                            "chat_folders",
                                                            "folder_memory_candidates",
                                                            "memory_packs",
                                                            "memory_pack_revisions",
                                                            "memory_mounts"};
  return tables;
}

// These columns are left out of row_json and also of the update trigger's change test, so an
// UPDATE that touches only bots.workspace_path queues nothing. When an upsert is queued for
// another reason, the column is absent from the JSON, not null.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& nonportable_sync_columns() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> map = {
      {"bots", {"workspace_path", "directory_access_json", "updated_at"}},
      {"managed_services",
       {"install_state", "runtime_state", "health_state", "desired_state", "base_url", "health_url", "process_name",
        "install_path", "data_path", "version", "capabilities_json", "metadata_json", "last_error", "installed_at",
        "last_seen_at", "last_health_checked_at", "last_started_at", "last_stopped_at", "updated_at"}},
      {"memory_pack_revisions", {"created_from_brief_id"}},
      {"folder_memory_candidates", {"source_brief_id"}},
      {"extension_trigger_subscriptions", {"cursor", "health_json", "last_checked_at", "last_event_at"}},
  };
  return map;
}

std::vector<std::string> portable_columns(std::string_view table, const std::vector<std::string>& columns) {
  const auto& map = nonportable_sync_columns();
  const auto it = map.find(table);
  if (it == map.end()) return columns;
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (!it->second.contains(c)) out.push_back(c);
  return out;
}

Result<std::vector<SyncTableSchema>> load_sync_table_schemas(Connection& conn) {
  auto names = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name ASC");
  if (!names) return failf("Failed to list sync tables: {}", names.error());
  std::vector<std::string> tables;
  for (;;) {
    auto row = names->step();
    // step() has three outcomes: an error, true for a row and false at the end. The error must be
    // tested first, because *row has a meaning only without one.
    if (!row) return failf("Failed to list sync tables: {}", row.error());
    if (!*row) break;
    if (names->column_type(0) != ValueType::Text) return failf("Failed to decode sync table name: {}", "not text");
    auto name = names->column_string(0);
    if (syncable_tables().contains(name)) tables.push_back(std::move(name));
  }
  std::vector<SyncTableSchema> out;
  for (const auto& name : tables) {
    auto info = conn.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(name)));
    if (!info) return failf("Failed to inspect sync table {}: {}", name, info.error());
    std::vector<std::pair<std::int64_t, std::string>> keys;
    SyncTableSchema schema{.name = name, .columns = {}, .primary_key_columns = {}, .non_key_columns = {}};
    for (;;) {
      auto row = info->step();
      if (!row) return failf("Failed to inspect sync table {}: {}", name, row.error());
      if (!*row) break;
      if (info->column_type(1) != ValueType::Text) return failf("Missing column name for {}: {}", name, "not text");
      auto col = info->column_string(1);
      // Column 5 of table_info is the column's position in the primary key, counted from 1, and 0
      // outside it. For PRIMARY KEY (b, a) on columns a, b the pairs are (2, a) and (1, b), which
      // the sort below puts in the order b, a.
      const std::int64_t pk = info->column_type(5) == ValueType::Integer ? info->column_int64(5) : 0;
      if (pk > 0) keys.emplace_back(pk, col);
      schema.columns.push_back(std::move(col));
    }
    // Without a declared key there is nothing to build a record_key from. The table then counts as
    // not synchronised for install_sync_infrastructure, which removes anything captured for it
    // earlier.
    if (keys.empty()) continue;
    // Sorting makes the generated SQL independent of the order in which columns were declared or
    // added, so equal sets of columns and keys give the same trigger text.
    std::sort(schema.columns.begin(), schema.columns.end());
    std::sort(keys.begin(), keys.end());
    for (auto& [_, k] : keys) schema.primary_key_columns.push_back(k);
    // Key columns stay in `columns` as well, so row_json carries them too; this list only serves
    // the change test.
    for (const auto& c : schema.columns)
      if (std::find(schema.primary_key_columns.begin(), schema.primary_key_columns.end(), c) ==
          schema.primary_key_columns.end())
        schema.non_key_columns.push_back(c);
    out.push_back(std::move(schema));
  }
  return out;
}

// The trim matters for more than tidiness: install_sync_infrastructure compares stored trigger
// text with a trimmed copy of the generated text, so both sides must be cut the same way.
Status execute_sync_schema_statement(Connection& conn, std::string_view statement) {
  if (auto r = conn.exec(text::trim(statement)); !r)
    return failf("Failed to execute sync infrastructure statement: {}", r.error());
  return {};
}

void json_object_column_pairs(const std::vector<std::string>& columns, std::string_view row_alias,
                              std::vector<std::string>& out) {
  out.reserve(out.size() + 2 * columns.size());
  for (const auto& c : columns) {
    // Names and values alternate, so a reader of `out` has to take it in steps of two, as
    // json_object_expr does.
    out.push_back(quote_literal(c));
    out.push_back(fmt::format("{}.{}", row_alias, quote_identifier(c)));
  }
}

void column_change_conditions(const std::vector<std::string>& columns, std::vector<std::string>& out) {
  out.reserve(out.size() + columns.size());
  // IS NOT yields 0 or 1 even for NULL. With <> a change from NULL to 'x' would compare to NULL,
  // which a WHEN clause treats as not true, and the update would go uncaptured.
  for (const auto& c : columns) out.push_back(fmt::format("OLD.{0} IS NOT NEW.{0}", quote_identifier(c)));
}

namespace {

// UTC with milliseconds in fixed-width fields, so comparing the texts compares the times. SQLite
// keeps 'now' constant within one step, so the state row and the queue entry written by one
// trigger run agree.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// Evaluated whenever a trigger fires, so writing '1' to sync_meta suspends capture without
// rebuilding a trigger. A missing row counts as '0', capture on. The triggers do not catch up
// later on changes made during a suspension.
constexpr std::string_view kCaptureOn =
    "COALESCE((SELECT value FROM sync_meta WHERE key = 'capture_suspended'), '0') <> '1'";
// sync_meta holds the cursor as text; the INTEGER affinity of base_cursor turns '0' into 0 on
// insert.
constexpr std::string_view kCursor = "COALESCE((SELECT value FROM sync_meta WHERE key = 'last_pulled_cursor'), '0')";

// A column value as JSON can carry it: json_object refuses BLOBs, so a BLOB is written as its
// upper-case hex text rather than failing the user's write.
std::string json_value(const std::string& ref) {
  return fmt::format("CASE WHEN typeof({0}) = 'blob' THEN hex({0}) ELSE {0} END", ref);
}

// For NEW and {id, name} this gives json_object('id', CASE ... END, 'name', CASE ... END). Key
// JSON is built here too, so a BLOB key is identified by its hex text.
std::string json_object_expr(std::string_view prefix, const std::vector<std::string>& columns) {
  std::vector<std::string> pairs;
  json_object_column_pairs(columns, prefix, pairs);
  std::string out = "json_object(";
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i) out += ", ";
    out += pairs[i] + ", " + json_value(pairs[i + 1]);
  }
  return out + ")";
}

// The members are SQL text to be pasted into statements, not values: SQLite computes key and pk
// from the row when the trigger runs.
struct Exprs {
  std::string key;    // record key
  std::string pk;     // key JSON
  std::string table;  // table name as a literal
};

// For table bots with a key column id holding 'b1', the key evaluates to bots|{"id":"b1"}. The
// table name in front keeps equal ids of different tables apart, and the fixed column order gives
// the same text for the same key, which ON CONFLICT(record_key) relies on.
Exprs exprs(const SyncTableSchema& t, std::string_view prefix) {
  Exprs e;
  e.table = quote_literal(t.name);
  e.pk = json_object_expr(prefix, t.primary_key_columns);
  e.key = quote_literal(t.name + "|") + " || " + e.pk;
  return e;
}

// Row state, then queue entry, for one record. `only_when` (optional) guards both statements.
std::string capture_statements(const Exprs& e, int deleted, std::string_view op, const std::string& row_json,
                               const std::string& only_when = {}) {
  // VALUES cannot take a condition, so a guarded insert becomes SELECT ... WHERE. The WHERE also
  // lets SQLite's parser read the ON CONFLICT that follows as an upsert clause and not as the ON
  // of a join.
  const auto source = [&](const std::string& values) {
    return only_when.empty() ? "VALUES (" + values + ")" : "SELECT " + values + " WHERE " + only_when;
  };
  // Version trace for one record: an insert stores 1, an update makes it 2, a delete 3 with
  // deleted = 1, and inserting the same key again 4 with deleted = 0. The delete keeps the state
  // row, so the count goes on from there.
  const auto state = fmt::format(
      "INSERT INTO sync_row_state (record_key, table_name, pk_json, row_version, deleted, changed_at) {} "
      "ON CONFLICT(record_key) DO UPDATE SET pk_json = excluded.pk_json, "
      "row_version = sync_row_state.row_version + 1, deleted = {}, changed_at = excluded.changed_at",
      source(fmt::format("{}, {}, {}, 1, {}, {}", e.key, e.table, e.pk, deleted, kNow)), deleted);
  // Must run after the state statement, because it reads the version that one has just written.
  // The conflict clause overwrites everything but record_key and table_name, so an insert followed
  // by a delete leaves one 'delete' entry with row_json NULL.
  const auto queue = fmt::format(
      "INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at, base_cursor, "
      "row_json) {} ON CONFLICT(record_key) DO UPDATE SET pk_json = excluded.pk_json, op = excluded.op, "
      "row_version = excluded.row_version, changed_at = excluded.changed_at, base_cursor = excluded.base_cursor, "
      "row_json = excluded.row_json",
      source(fmt::format("{}, {}, {}, {}, COALESCE((SELECT row_version FROM sync_row_state WHERE record_key = {}), 1), "
                         "{}, {}, {}",
                         e.key, e.table, e.pk, quote_literal(op), e.key, kNow, kCursor, row_json)));
  return "  " + state + ";\n  " + queue + ";\n";
}

std::string join_or(const std::vector<std::string>& terms) {
  // No terms arise when a table has no portable column outside its key. The constant 0 keeps the
  // WHEN clause valid SQL and means that this part never fires the trigger.
  if (terms.empty()) return "0";
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? " OR " : "") + terms[i];
  return out;
}

std::string changed_terms(const std::vector<std::string>& columns) {
  std::vector<std::string> terms;
  column_change_conditions(columns, terms);
  return join_or(terms);
}

// Comes back quoted, for use in SQL. sqlite_master stores the bare form, such as
// sync_capture_insert_bots, so lookups by name must not use this result.
std::string trigger_name(std::string_view kind, const std::string& table) {
  return quote_identifier(fmt::format("sync_capture_{}_{}", kind, table));
}

}  // namespace

// Equal schemas must give identical text, white space included, because
// install_sync_infrastructure takes any difference from the stored text as a reason to replace the
// trigger.
std::vector<std::string> capture_trigger_statements(const SyncTableSchema& t) {
  const auto portable = portable_columns(t.name, t.columns);
  const auto portable_non_key = portable_columns(t.name, t.non_key_columns);
  const auto row_json = json_object_expr("NEW", portable);
  const auto table = quote_identifier(t.name);
  const auto change = changed_terms(portable_non_key);
  // A changed key is captured as a delete of the old record and an upsert of the new one, so
  // other devices do not keep the row under its old key.
  const auto key_change = changed_terms(t.primary_key_columns);
  // An INSERT trigger has only NEW and a DELETE trigger only OLD; the update trigger uses both,
  // with OLD standing for the record under its former key.
  const auto newer = exprs(t, "NEW");
  const auto older = exprs(t, "OLD");
  // The order insert, update, delete is fixed: install_sync_infrastructure pairs it by index with
  // its `kinds` array. In the update trigger the delete half has its own guard, since plain
  // changes fire it too: a new name queues one upsert, while changing id 'a' to 'b' queues a
  // delete for 'a' and an upsert for 'b'.
  return {
      fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} WHEN {} BEGIN\n{}END", trigger_name("insert", t.name), table,
                  kCaptureOn, capture_statements(newer, 0, "upsert", row_json)),
      fmt::format("CREATE TRIGGER {} AFTER UPDATE ON {} WHEN {} AND (({}) OR ({})) BEGIN\n{}{}END",
                  trigger_name("update", t.name), table, kCaptureOn, change, key_change,
                  capture_statements(older, 1, "delete", "NULL", "(" + key_change + ")"),
                  capture_statements(newer, 0, "upsert", row_json)),
      fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} WHEN {} BEGIN\n{}END", trigger_name("delete", t.name), table,
                  kCaptureOn, capture_statements(older, 1, "delete", "NULL")),
  };
}

Status install_sync_infrastructure(Connection& conn) {
  // These statements can run again on a database that already has everything. DO NOTHING on the
  // two sync_meta rows keeps an existing suspension or pulled cursor from being reset to '0'.
  static constexpr std::string_view kSchema[] = {
      "CREATE TABLE IF NOT EXISTS sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement, written over several lines
      "CREATE TABLE IF NOT EXISTS sync_row_state (record_key TEXT PRIMARY KEY, table_name TEXT NOT NULL, "
      "pk_json TEXT NOT NULL, row_version INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, "
      "changed_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS sync_change_queue (record_key TEXT PRIMARY KEY, table_name TEXT NOT NULL, "
      "pk_json TEXT NOT NULL, op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')), row_version INTEGER NOT NULL, "
      "changed_at TEXT NOT NULL, base_cursor INTEGER NOT NULL DEFAULT 0, row_json TEXT)",
      "CREATE INDEX IF NOT EXISTS idx_sync_change_queue_changed_at ON sync_change_queue(changed_at, table_name)",
      "INSERT INTO sync_meta (key, value) VALUES ('capture_suspended', '0') ON CONFLICT(key) DO NOTHING",
      "INSERT INTO sync_meta (key, value) VALUES ('last_pulled_cursor', '0') ON CONFLICT(key) DO NOTHING",
  };
  for (auto s : kSchema) VF_TRY_VOID(execute_sync_schema_statement(conn, s));

  // Queue columns added after the first release of the queue table.
  std::set<std::string, std::less<>> columns;
  {
    // CREATE TABLE IF NOT EXISTS leaves an existing queue table with its old columns, so they are
    // read back and the gaps filled. The block destroys the statement before ALTER TABLE runs.
    auto info = conn.prepare("PRAGMA table_info(sync_change_queue)");
    if (!info) return failf("Failed to inspect sync queue columns: {}", info.error());
    for (;;) {
      auto row = info->step();
      if (!row) return failf("Failed to inspect sync queue columns: {}", row.error());
      if (!*row) break;
      if (info->column_type(1) == ValueType::Text) columns.insert(info->column_string(1));
    }
  }
  // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-NULL default; entries already
  // queued get 0.
  if (!columns.contains("base_cursor"))
    VF_TRY_VOID(execute_sync_schema_statement(
        conn, "ALTER TABLE sync_change_queue ADD COLUMN base_cursor INTEGER NOT NULL DEFAULT 0"));
  if (!columns.contains("row_json"))
    VF_TRY_VOID(execute_sync_schema_statement(conn, "ALTER TABLE sync_change_queue ADD COLUMN row_json TEXT"));

  VF_TRY(const auto tables, load_sync_table_schemas(conn));
  std::set<std::string, std::less<>> present;
  for (const auto& t : tables) present.insert(t.name);
  // The bookkeeping tables are not in the synchronised list, so this set is what keeps them out of
  // `stale`.
  const std::set<std::string, std::less<>> own = {"sync_meta", "sync_row_state", "sync_change_queue"};
  std::set<std::string, std::less<>> stale;

  // Capture triggers of tables that are no longer synchronised; the text of each one in place.
  std::vector<std::pair<std::string, std::string>> triggers;
  // Keyed by bare trigger name for the comparison in the last loop. All rows are read out first,
  // so no DROP TRIGGER changes sqlite_master while the query is still walking it.
  std::map<std::string, std::string, std::less<>> trigger_sql;
  {
    auto q = conn.prepare(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
        "'sync_capture_insert_%' OR name LIKE 'sync_capture_update_%' OR name LIKE 'sync_capture_delete_%')");
    if (!q) return failf("Failed to inspect sync triggers: {}", q.error());
    for (;;) {
      auto row = q->step();
      if (!row) return failf("Failed to inspect sync triggers: {}", row.error());
      if (!*row) break;
      if (q->column_type(0) != ValueType::Text) return failf("Failed to decode sync trigger name: {}", "not text");
      if (q->column_type(1) != ValueType::Text) return failf("Failed to decode sync trigger table: {}", "not text");
      triggers.emplace_back(q->column_string(0), q->column_string(1));
      if (q->column_type(2) == ValueType::Text) trigger_sql.emplace(q->column_string(0), q->column_string(2));
    }
  }
  // Triggers on tables still present are left for the last loop, which decides by their text.
  for (const auto& [name, table] : triggers) {
    if (present.contains(table)) continue;
    VF_TRY_VOID(execute_sync_schema_statement(conn, "DROP TRIGGER IF EXISTS " + quote_identifier(name)));
    if (!own.contains(table)) stale.insert(table);
  }

  // Sync state of tables that are no longer synchronised.
  for (std::string_view state_table : {"sync_change_queue", "sync_row_state"}) {
    auto q = conn.prepare(fmt::format("SELECT DISTINCT table_name FROM {}", state_table));
    if (!q) return failf("Failed to inspect {} tables: {}", state_table, q.error());
    for (;;) {
      auto row = q->step();
      if (!row) return failf("Failed to inspect {} tables: {}", state_table, row.error());
      if (!*row) break;
      if (q->column_type(0) != ValueType::Text) return failf("Failed to decode sync state table name: {}", "not text");
      auto name = q->column_string(0);
      if (!present.contains(name) && !own.contains(name)) stale.insert(std::move(name));
    }
  }
  for (const auto& name : stale) {
    for (std::string_view state_table : {"sync_change_queue", "sync_row_state"}) {
      if (auto r = conn.execute(fmt::format("DELETE FROM {} WHERE table_name = ?1", state_table), name); !r)
        return failf("Failed to remove stale sync state for {} from {}: {}", name, state_table, r.error());
    }
  }

  // A trigger already in place as it would be made now is left alone: a start that changes nothing
  // writes no schema, which every other connection to the file would then read again in full.
  for (const auto& t : tables) {
    const auto creates = capture_trigger_statements(t);
    const std::string_view kinds[] = {"insert", "update", "delete"};
    for (std::size_t i = 0; i < creates.size(); ++i) {
      const auto in_place = trigger_sql.find(fmt::format("sync_capture_{}_{}", kinds[i], t.name));
      // A missing and a differing trigger both fall through to the rebuild. A new portable column
      // outside the key, for example, changes row_json and so replaces the insert and update
      // triggers, while the delete trigger stays.
      if (in_place != trigger_sql.end() && in_place->second == text::trim(creates[i])) continue;
      // CREATE TRIGGER without IF NOT EXISTS fails on a name already in use, so the outdated
      // trigger has to go first.
      VF_TRY_VOID(execute_sync_schema_statement(conn, "DROP TRIGGER IF EXISTS " + trigger_name(kinds[i], t.name)));
      VF_TRY_VOID(execute_sync_schema_statement(conn, creates[i]));
    }
  }
  return {};
}

Status prepare_sync_infrastructure(Connection& conn) {
  // IMMEDIATE takes the write lock at once, so of two processes starting together the second waits
  // or fails here and does not read a schema the first is about to change. BEGIN also fails inside
  // an open transaction; that returns before the ROLLBACK below, which would otherwise undo the
  // caller's work.
  VF_TRY_VOID(execute_sync_schema_statement(conn, "BEGIN IMMEDIATE"));
  auto installed = install_sync_infrastructure(conn);
  // Schema changes in SQLite are transactional, so ROLLBACK takes back tables, triggers and
  // deleted state together.
  if (!installed) {
    (void)execute_sync_schema_statement(conn, "ROLLBACK");  // the error that led here is the one reported
    return installed;
  }
  return execute_sync_schema_statement(conn, "COMMIT");
}

}  // namespace vf::db
