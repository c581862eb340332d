/*
 * Exercises change capture by triggers: ordinary SQL writes to a synchronised table leave one
 * queue entry per record, with its operation, version and row image, and a row state that outlives
 * a delete. Tests on the application database use a scratch directory; the others build small
 * in-memory schemas and run prepare_sync_infrastructure on them. Tables must exist before that
 * call, and it must run again after a schema change for new columns to be captured. The last tests
 * check the table list and the SQL fragments from which such triggers can be built.
 */
#include <gtest/gtest.h>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "db/sync_capture.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;

namespace {

// "record_key|op|row_version|row_json" per queue entry, then "record_key|row_version|deleted" per
// row state, each in record key order.
std::string capture_state(Connection& conn) {
  std::string out;
  // In SQL, joining text with NULL gives NULL, so without COALESCE the whole line of a delete
  // entry, which has no row image, would be lost.
  auto q = conn.prepare(
      "SELECT record_key || '|' || op || '|' || row_version || '|' || COALESCE(row_json, 'NULL') FROM sync_change_queue "
      "ORDER BY record_key");
  while (*q->step()) out += std::string(q->column_text(0)) + "\n";
  out += "--\n";
  auto s = conn.prepare(
      "SELECT record_key || '|' || row_version || '|' || deleted FROM sync_row_state ORDER BY record_key");
  while (*s->step()) out += std::string(s->column_text(0)) + "\n";
  return out;
}

// Creates the tables first and installs capture afterwards, since triggers are made for the tables
// found at that moment. The checks are EXPECT because the ASSERT macros of gtest cannot be used in
// a function that returns a value.
Connection memory_with(const char* schema) {
  auto conn = Connection::open_memory();
  EXPECT_TRUE(conn && conn->exec(schema));
  auto installed = prepare_sync_infrastructure(*conn);
  EXPECT_TRUE(installed) << installed.error();
  return std::move(*conn);
}

}  // namespace

TEST(DbSyncCapture, InsertUpdateDeleteLeaveOneQueueEntry) {
  testkit::ScratchDir dir;
  ASSERT_TRUE(app_db_prepare_in(dir.path(), false));
  auto conn = open_app_database_in(dir.path(), default_open_options(5, true));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO providers (id, name, type, created_at) VALUES ('p1', 'Local', 'ollama', 't0')"));
  EXPECT_EQ(capture_state(*conn),
            "providers|{\"id\":\"p1\"}|upsert|1|{\"api_key\":null,\"base_url\":null,\"created_at\":\"t0\",\"hidden\":0,"
            "\"id\":\"p1\",\"metadata_json\":null,\"name\":\"Local\",\"sort_order\":0,\"type\":\"ollama\"}\n--\n"
            "providers|{\"id\":\"p1\"}|1|0\n");
  ASSERT_TRUE(conn->exec("UPDATE providers SET name = 'Renamed' WHERE id = 'p1'"));
  ASSERT_TRUE(conn->exec("UPDATE providers SET name = 'Renamed' WHERE id = 'p1'"));  // same value: not recorded
  ASSERT_TRUE(conn->exec("DELETE FROM providers WHERE id = 'p1'"));
  // The insert is version 1, the rename 2, the repeated rename counts for nothing and the delete
  // is 3. The entry is replaced each time rather than added to, and the row state remains with its
  // deleted flag set.
  EXPECT_EQ(capture_state(*conn), "providers|{\"id\":\"p1\"}|delete|3|NULL\n--\nproviders|{\"id\":\"p1\"}|3|1\n");
  // The queue entry carries the pull cursor of its time.
  ASSERT_TRUE(
      conn->exec("UPDATE sync_meta SET value = '42' WHERE key = 'last_pulled_cursor';"
                 "INSERT INTO providers (id, name, type) VALUES ('p1', 'Again', 'ollama')"));
  // The record deleted above is inserted again under the same key, so the queue still has a single
  // row and the query needs no filter.
  EXPECT_EQ(*conn->query_int64("SELECT base_cursor FROM sync_change_queue"), 42);
}

TEST(DbSyncCapture, OnlyPortableChangesAreRecorded) {
  testkit::ScratchDir dir;
  ASSERT_TRUE(app_db_prepare_in(dir.path(), false));
  auto conn = open_app_database_in(dir.path(), default_open_options(5, true));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO bots (id, name, workspace_path) VALUES ('b1', 'Bot', '/w')"));
  // Reads the only row state, that of b1, and gives 0 if there is none. It relies on b2 leaving no
  // state while capture is suspended.
  const auto version = [&] { return conn->query_int64("SELECT row_version FROM sync_row_state")->value_or(0); };
  EXPECT_EQ(version(), 1);
  // instr returns 0 when the text does not occur: the local path is kept out of the row image.
  EXPECT_EQ(*conn->query_int64("SELECT instr(row_json, 'workspace_path') FROM sync_change_queue"), 0);
  // Both columns are outside the portable set for bots, so the row changes but its version does
  // not.
  ASSERT_TRUE(conn->exec("UPDATE bots SET updated_at = 'later', workspace_path = '/elsewhere' WHERE id = 'b1'"));
  EXPECT_EQ(version(), 1);
  ASSERT_TRUE(conn->exec("UPDATE bots SET model = NULL WHERE id = 'b1'"));  // NULL to NULL
  EXPECT_EQ(version(), 1);
  ASSERT_TRUE(conn->exec("UPDATE bots SET model = 'm' WHERE id = 'b1'"));
  EXPECT_EQ(version(), 2);

  // With the switch at 1, neither the update of b1 nor the insert of b2 is recorded: the version
  // stays 2 and the queue keeps its one entry.
  ASSERT_TRUE(
      conn->exec("UPDATE sync_meta SET value = '1' WHERE key = 'capture_suspended';"
                 "UPDATE bots SET model = 'n' WHERE id = 'b1'; INSERT INTO bots (id) VALUES ('b2')"));
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sync_change_queue"), 1);
  // The two statements run in this order so that the delete of b2 happens with no switch row. It
  // is queued although the insert of b2 never was, which makes 2 entries.
  ASSERT_TRUE(conn->exec("DELETE FROM sync_meta WHERE key = 'capture_suspended'; DELETE FROM bots WHERE id = 'b2'"));
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sync_change_queue"), 2);  // a missing switch means capture on
}

TEST(DbSyncCapture, BlobsAndKeyChangesAreCarried) {
  // The column names contain a double and a single quote, so the trigger text works only if names
  // are quoted correctly both as identifiers and as JSON keys.
  auto conn = memory_with(
      "CREATE TABLE bots (id TEXT PRIMARY KEY, \"we\"\"ird\" BLOB, 'it''s' TEXT, updated_at TEXT);"
      "CREATE TABLE messages (id TEXT, body TEXT);");  // no primary key: not synchronised
  // A BLOB in a synchronised column must not fail the write; it travels as hex text.
  ASSERT_TRUE(conn.exec("INSERT INTO bots VALUES ('a', X'0AFF', 'x', 't')"));
  EXPECT_EQ(
      capture_state(conn),
      "bots|{\"id\":\"a\"}|upsert|1|{\"id\":\"a\",\"it's\":\"x\",\"we\\\"ird\":\"0AFF\"}\n--\nbots|{\"id\":\"a\"}|1|0\n");
  ASSERT_TRUE(conn.exec("INSERT INTO bots (id) VALUES (X'01')"));
  // A BLOB can also be the key itself; the byte 01 then appears as hex text inside the record key.
  EXPECT_EQ(*conn.query_int64("SELECT count(*) FROM sync_change_queue WHERE record_key = 'bots|{\"id\":\"01\"}'"), 1);
  // The row goes first because deleting it is itself captured; clearing the queue and row state
  // afterwards removes that trace too. Row 'a' stays in bots but no longer has a version.
  ASSERT_TRUE(
      conn.exec("DELETE FROM bots WHERE id = X'01'; DELETE FROM sync_change_queue; DELETE FROM sync_row_state"));

  // A changed key: the old record is deleted and the new one upserted.
  ASSERT_TRUE(conn.exec("UPDATE bots SET id = 'b' WHERE id = 'a'"));
  // Both records start at version 1 because the state was cleared. The old key gets a delete
  // without an image, the new key an upsert with the full row.
  EXPECT_EQ(capture_state(conn),
            "bots|{\"id\":\"a\"}|delete|1|NULL\n"
            "bots|{\"id\":\"b\"}|upsert|1|{\"id\":\"b\",\"it's\":\"x\",\"we\\\"ird\":\"0AFF\"}\n--\n"
            "bots|{\"id\":\"a\"}|1|1\nbots|{\"id\":\"b\"}|1|0\n");
  ASSERT_TRUE(conn.exec("INSERT INTO messages VALUES ('m', 'x')"));
  // One trigger each for insert, update and delete on bots, and none for messages.
  EXPECT_EQ(*conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
}

// Starts from a queue without the row_json and base_cursor columns, and with a trigger and an
// entry left for notes, a table that is not synchronised. The install must clear those leftovers,
// add the columns and keep the rest.
TEST(DbSyncCapture, InstallRemovesStaleStateAndUpgradesTheQueue) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(R"sql(
    CREATE TABLE notes (id TEXT PRIMARY KEY);
    CREATE TABLE sessions (id TEXT PRIMARY KEY, status TEXT);
    CREATE TABLE sync_change_queue (record_key TEXT PRIMARY KEY, table_name TEXT NOT NULL, pk_json TEXT NOT NULL,
      op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')), row_version INTEGER NOT NULL, changed_at TEXT NOT NULL);
    INSERT INTO sync_change_queue VALUES ('notes|{"id":"n"}', 'notes', '{"id":"n"}', 'upsert', 1, 't'),
      ('sync_meta|x', 'sync_meta', '{}', 'upsert', 1, 't');
    CREATE TRIGGER sync_capture_insert_notes AFTER INSERT ON notes BEGIN SELECT 1; END;
    CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO sync_meta VALUES ('last_pulled_cursor', '7');
  )sql"));
  ASSERT_TRUE(prepare_sync_infrastructure(*conn));
  // SQLite raises schema_version on every schema change, so an equal number after the second run
  // shows that no trigger was dropped and made again.
  const auto schema = *conn->query_int64("PRAGMA schema_version");
  ASSERT_TRUE(prepare_sync_infrastructure(*conn));  // a second run changes nothing, the schema included
  EXPECT_EQ(*conn->query_int64("PRAGMA schema_version"), schema);
  auto q = conn->prepare(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name)");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_text(0),
            "sync_capture_delete_sessions,sync_capture_insert_sessions,sync_capture_update_sessions");
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sync_change_queue WHERE table_name = 'notes'"), 0);
  // The entry for sync_meta survives the upgrade and gets defaults in the new columns: cursor 0
  // and no row image.
  EXPECT_EQ(*conn->query_int64(
                "SELECT base_cursor FROM sync_change_queue WHERE table_name = 'sync_meta' AND row_json IS NULL"),
            0);
  // A stored cursor is not reset by the install, while the capture switch, absent until now, is
  // added as 0.
  EXPECT_EQ(*conn->query_int64("SELECT value FROM sync_meta WHERE key = 'last_pulled_cursor'"), 7);
  EXPECT_EQ(*conn->query_int64("SELECT value FROM sync_meta WHERE key = 'capture_suspended'"), 0);

  // A column added since: the triggers of its table are made again and capture it.
  ASSERT_TRUE(conn->exec("ALTER TABLE sessions ADD COLUMN title TEXT"));
  ASSERT_TRUE(prepare_sync_infrastructure(*conn));
  ASSERT_TRUE(conn->exec("INSERT INTO sessions VALUES ('s', 'open', 'Зимняя заметка')"));
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sync_change_queue WHERE table_name = 'sessions' "
                               "AND json_extract(row_json, '$.title') = 'Зимняя заметка'"),
            1);

  // A failing install leaves everything as it was.
  ASSERT_TRUE(conn->exec(R"sql(
    CREATE TABLE old_notes (id TEXT PRIMARY KEY);
    CREATE TRIGGER sync_capture_insert_old_notes AFTER INSERT ON old_notes BEGIN SELECT 1; END;
    INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at)
      VALUES ('old_notes|{}', 'old_notes', '{}', 'upsert', 1, 't');
    CREATE TRIGGER keep_queue BEFORE DELETE ON sync_change_queue BEGIN SELECT RAISE(ABORT, 'kept'); END;
  )sql"));
  // The keep_queue trigger rejects the removal of the old_notes entry, which makes the install
  // fail partway.
  auto failed = prepare_sync_infrastructure(*conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to remove stale sync state for old_notes from sync_change_queue: error returned from database: "
            "(code: 1811) kept");
  // RAISE(ABORT) backs out only the current statement and leaves an open transaction open, so one
  // begun by the install has to be ended by the install.
  EXPECT_FALSE(conn->in_transaction());
  // The stale trigger must still be there, whichever removal step came first.
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'sync_capture_insert_old_notes'"), 1);
}

TEST(DbSyncCapture, TableListComesFromTheLiveSchema) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(
      conn &&
      conn->exec(
          "CREATE TABLE bot_binding_sender_groups (id TEXT, created_at TEXT, b TEXT, a TEXT, PRIMARY KEY (b, a));"
          "CREATE TABLE Bots (id TEXT PRIMARY KEY);"  // letter case differs: not synchronised
          "CREATE TABLE sessions (id TEXT);"));       // no primary key
  auto tables = load_sync_table_schemas(*conn);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);
  const auto& t = tables->front();
  EXPECT_EQ(t.name, "bot_binding_sender_groups");
  // Columns are listed in sorted order, but key columns in the order of the PRIMARY KEY clause: b
  // before a.
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b", "created_at", "id"}));
  EXPECT_EQ(t.primary_key_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.non_key_columns, (std::vector<std::string>{"created_at", "id"}));
  // What is left out depends on the table: updated_at is dropped for bots and kept for messages.
  EXPECT_EQ(portable_columns("bots", {"directory_access_json", "id", "name", "updated_at", "workspace_path"}),
            (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(portable_columns("messages", {"id", "updated_at"}), (std::vector<std::string>{"id", "updated_at"}));
}

TEST(DbSyncCapture, FragmentsQuoteEachNameByItsOwnRule) {
  // The existing element shows that the functions append to the vector instead of replacing its
  // content.
  std::vector<std::string> pairs{"kept"};
  // Each name gives two entries, a string literal for the JSON key and a qualified identifier for
  // the value. Literals double the single quotes and identifiers the double quotes, so a name with
  // both is escaped differently in each. A repeated name is not merged.
  json_object_column_pairs({"it's", "say \"hi\"", "both'\"", "é", "it's"}, "OLD", pairs);
  EXPECT_EQ(pairs, (std::vector<std::string>{"kept", "'it''s'", "OLD.\"it's\"", "'say \"hi\"'",
                                             "OLD.\"say \"\"hi\"\"\"", "'both''\"'", "OLD.\"both'\"\"\"", "'é'",
                                             "OLD.\"é\"", "'it''s'", "OLD.\"it's\""}));
  std::vector<std::string> tests;
  column_change_conditions({"a\"b"}, tests);
  EXPECT_EQ(tests, (std::vector<std::string>{"OLD.\"a\"\"b\" IS NOT NEW.\"a\"\"b\""}));
  // An empty column list adds nothing, not even an empty string that would later leave a stray
  // separator.
  std::vector<std::string> none;
  json_object_column_pairs({}, "NEW", none);
  column_change_conditions({}, none);
  EXPECT_TRUE(none.empty());
}

// A trigger put together from the fragments, as the capture triggers are: it fires only when a
// compared column changed (NULL to NULL is no change) and records the row image.
TEST(DbSyncCapture, FragmentsBuildATriggerThatFiresOnlyOnChangedColumns) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(R"(CREATE TABLE t ("id" INTEGER PRIMARY KEY, "it's" TEXT, "say ""hi""" TEXT, other TEXT);
                            CREATE TABLE log (row_json TEXT))"));
  // Neither id nor other is compared, so changing only those must not fire the trigger.
  const std::vector<std::string> compared{"it's", "say \"hi\""};
  std::vector<std::string> pairs;
  json_object_column_pairs({"id", "it's", "say \"hi\""}, "NEW", pairs);
  std::vector<std::string> tests;
  column_change_conditions(compared, tests);
  const auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
  };
  // AND binds tighter than OR, so the parentheses are needed for the leading condition to govern
  // every comparison and not just the first.
  const auto sql = "CREATE TRIGGER t_changed AFTER UPDATE ON t WHEN 1 AND (" + join(tests, " OR ") +
                   ") BEGIN INSERT INTO log VALUES (json_object(" + join(pairs, ", ") + ")); END";
  ASSERT_TRUE(conn->exec(sql)) << sql;
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1, NULL, 'x', 'o')"));
  const auto logged = [&] { return *conn->query_int64("SELECT count(*) FROM log"); };
  ASSERT_TRUE(conn->exec("UPDATE t SET other = 'changed' WHERE id = 1"));                          // not compared
  ASSERT_TRUE(conn->exec("UPDATE t SET \"it's\" = NULL, \"say \"\"hi\"\"\" = 'x' WHERE id = 1"));  // same values
  EXPECT_EQ(logged(), std::optional<std::int64_t>(0));
  ASSERT_TRUE(conn->exec("UPDATE t SET \"it's\" = 'v' WHERE id = 1"));             // NULL to a value
  ASSERT_TRUE(conn->exec("UPDATE t SET \"say \"\"hi\"\"\" = NULL WHERE id = 1"));  // a value to NULL
  // One entry for each update. IS NOT treats NULL against 'v' as a difference, where <> would give
  // NULL and the trigger would stay silent.
  EXPECT_EQ(logged(), std::optional<std::int64_t>(2));
  auto last = conn->prepare("SELECT row_json FROM log ORDER BY rowid DESC LIMIT 1");
  ASSERT_TRUE(last && *(*last).step());
  // The last image holds the effect of both updates, 'v' from the first and null from the second;
  // other is missing because it was not among the pairs.
  EXPECT_EQ(last->column_text(0), R"({"id":1,"it's":"v","say \"hi\"":null})");
}
