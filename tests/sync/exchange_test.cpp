// Two real application databases exchanging changes through the export and apply operations.
#include <gtest/gtest.h>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "sync/internal/exchange.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::sync;
using json::Json;

namespace {

// Checks how two devices exchange changes, using scratch SQLite databases. SQL writes on a device
// land in sync_change_queue; export turns that queue, or the synchronised tables as a whole, into
// change records, and apply writes such records into another database in one transaction. That
// transaction also keeps the version state per record and the pulled cursor, and leaves capture on
// when it ends. Device holds one prepared database and renders query results as text, so many
// expectations are plain string comparisons.
struct Device {
  testkit::ScratchDir dir;
  // Declared after dir, so the connection is closed before the directory object is destroyed.
  db::Connection conn;
  Device() {
    // Preparing has to come before opening, since the connection expects the schema to be there.
    // The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    auto prepared = db::app_db_prepare_in(dir.path(), false);
    EXPECT_TRUE(prepared) << prepared.error();
    auto c = db::open_app_database_in(dir.path(), db::default_open_options(5, true));
    EXPECT_TRUE(c) << c.error();
    conn = std::move(*c);
  }
  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    // A failed ASSERT leaves this helper but not the calling test, which carries on with its next
    // statement.
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Rows of a query, one "a|b|c" line each.
  std::string rows(const std::string& sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return {};
    std::string out;
    while (*st->step()) {
      for (int i = 0; i < st->column_count(); ++i) {
        // The separator goes before each column but the first, and a null is spelled out so that
        // it differs from an empty string: the values a and null give "a|NULL" and a line break.
        out += i ? "|" : "";
        out += st->is_null(i) ? "NULL" : st->column_string(i);
      }
      out += "\n";
    }
    return out;
  }
  // A query that yields no value gives -1, which no COUNT can return, so it cannot pass for an
  // empty table.
  std::int64_t count(const std::string& sql) { return conn.query_int64(sql)->value_or(-1); }
  std::string queue() { return rows("SELECT record_key, op, row_version FROM sync_change_queue ORDER BY record_key"); }
  // Every synchronised row in portable form, for comparing two devices.
  std::string portable_rows() {
    // Versions and times are left out of the text, so devices that reached the same rows through
    // different edits compare equal. Order still counts, as the lines follow the snapshot.
    auto snap = collect_snapshot(conn);
    EXPECT_TRUE(snap) << snap.error();
    std::string out;
    for (auto& c : *snap) out += c.record_key + " " + json::dump_compact(*c.row) + "\n";
    return out;
  }
  // By default the manifest has no base cursor, and 5 is stored as the pulled cursor; tests that
  // care about either pass their own.
  Result<SyncApplyResult> apply(SyncManifestKind kind, std::vector<SyncRecordChangePayload> changes,
                                std::optional<std::int64_t> base = std::nullopt, std::int64_t cursor = 5) {
    return apply_manifest_transaction(conn, SyncApplyPayload{kind, std::move(changes), base}, cursor);
  }
};

// Five rows in four synchronised tables, hence five queue entries. The workspace path, the
// originalValue inside metadata, and the service's base_url and host are the parts that must stay
// on the device.
const char* kSeed = R"sql(
  INSERT INTO bots (id, name, workspace_path) VALUES ('b1', 'Helper', '/home/a/work');
  INSERT INTO conversations (id, title, bot_id) VALUES ('c1', 'First', 'b1');
  INSERT INTO messages (id, conversation_id, role, content, sequence, metadata)
    VALUES ('m1', 'c1', 'user', 'hello', 1, NULL),
           ('m2', 'c1', 'assistant', 'hi', 2,
            '{"dataProtection":{"originalsPersisted":true,"displayParts":[{"originalValue":"Ann","text":"[name]"}]}}');
  INSERT INTO managed_services (id, kind, name, base_url, config_json)
    VALUES ('s1', 'search', 'Search', 'http://127.0.0.1:9', '{"host":"127.0.0.1","port":9}');
)sql";

}  // namespace

TEST(SyncExchange, DeltaFromOneDeviceGivesEqualRowsOnTheOtherAndCapturesNothing) {
  Device a, b;
  a.exec(kSeed);
  a.exec("UPDATE messages SET content = 'hello again' WHERE id = 'm1'");
  a.exec("INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ('m3', 'c1', 'user', 'x', 3)");
  // m3 reaches version 1 with its insert and 2 with its delete. Its entries collapse into one, so
  // the queue holds the five seed records plus this delete.
  a.exec("DELETE FROM messages WHERE id = 'm3'");
  auto changes = get_queued_changes(a.conn, 100);
  ASSERT_TRUE(changes) << changes.error();
  // One entry per record, the deleted record as a delete without a row.
  ASSERT_EQ(changes->size(), 6u);
  auto applied = b.apply(SyncManifestKind::delta, *changes, 0);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->applied, 6u);
  EXPECT_EQ(applied->skipped, 0u);
  EXPECT_EQ(a.portable_rows(), b.portable_rows());
  // Had the applied rows been captured, B would send A's own changes back to it.
  EXPECT_EQ(b.queue(), "");
  EXPECT_EQ(b.rows("SELECT value FROM sync_meta WHERE key IN ('capture_suspended', 'last_pulled_cursor') ORDER BY key"),
            "0\n5\n");
  // The non-portable column and the redaction originals never left device A.
  EXPECT_EQ(b.rows("SELECT workspace_path FROM bots"), "NULL\n");
  // Export removes originalValue and also turns originalsPersisted to false, so the receiver is
  // not told that originals exist.
  EXPECT_EQ(b.rows("SELECT metadata FROM messages WHERE id = 'm2'"),
            "{\"dataProtection\":{\"displayParts\":[{\"text\":\"[name]\"}],\"originalsPersisted\":false}}\n");
  // The delete leaves a state row with the sender's version 2 and the deleted mark, although B
  // never had m3.
  EXPECT_EQ(b.rows("SELECT row_version, deleted FROM sync_row_state WHERE record_key = 'messages|{\"id\":\"m3\"}'"),
            "2|1\n");
  // Capture is on again after the manifest.
  b.exec("UPDATE messages SET content = 'local' WHERE id = 'm1'");
  // m1 arrived at version 2 (insert, then update on A), so the local edit continues from there and
  // is queued as 3.
  EXPECT_EQ(b.queue(), "messages|{\"id\":\"m1\"}|upsert|3\n");
}

TEST(SyncExchange, RemoteUpdatesKeepLocalOnlyValues) {
  Device a, b;
  a.exec(kSeed);
  b.exec(kSeed);
  // B's own seed writes would otherwise still be queued and compete with the incoming records.
  b.exec("DELETE FROM sync_change_queue");
  a.exec("UPDATE bots SET name = 'Renamed' WHERE id = 'b1'");
  a.exec("UPDATE messages SET content = 'edited' WHERE id = 'm2'");
  a.exec("UPDATE managed_services SET name = 'Finder', config_json = '{\"port\":10}' WHERE id = 's1'");
  auto changes = get_queued_changes(a.conn, 100);
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_TRUE(b.apply(SyncManifestKind::delta, *changes, 0));
  // The record carries no workspace_path, so the update has to leave that column alone instead of
  // setting it to null.
  EXPECT_EQ(b.rows("SELECT name, workspace_path FROM bots"), "Renamed|/home/a/work\n");
  // A's record came without the originals, yet B keeps the ones it already had while taking the
  // new content.
  EXPECT_EQ(b.rows("SELECT content, metadata FROM messages WHERE id = 'm2'"),
            "edited|{\"dataProtection\":{\"displayParts\":[{\"originalValue\":\"Ann\",\"text\":\"[name]\"}],"
            "\"originalsPersisted\":true}}\n");
  // config_json is merged by member: the port comes from A, the host from B's stored value.
  // base_url is not sent at all and stays.
  EXPECT_EQ(b.rows("SELECT name, base_url, config_json FROM managed_services"),
            "Finder|http://127.0.0.1:9|{\"host\":\"127.0.0.1\",\"port\":10}\n");
}

TEST(SyncExchange, SnapshotReplacesSyncedRowsAndKeepsLocalOnlyData) {
  Device a, b;
  a.exec(kSeed);
  b.exec(kSeed);
  // A path that differs from A's shows whose value survives the replacement.
  b.exec("UPDATE bots SET workspace_path = '/home/b/work' WHERE id = 'b1'");
  // Local-only rows hanging off synchronised ones, and a synchronised row device A does not have.
  b.exec("INSERT INTO assistant_turn_drafts (id, conversation_id, payload) VALUES ('d1', 'c1', '{}')");
  b.exec("INSERT INTO conversations (id, title) VALUES ('c9', 'Only here')");
  b.exec("INSERT INTO assistant_turn_drafts (id, conversation_id, payload) VALUES ('d9', 'c9', '{}')");
  a.exec("UPDATE conversations SET title = 'From A' WHERE id = 'c1'");
  auto snap = collect_snapshot(a.conn);
  ASSERT_TRUE(snap) << snap.error();
  // A snapshot does not carry edit history: c1 was updated on A but is still exported at version
  // 1, and the records share one timestamp.
  for (const auto& c : *snap) {
    EXPECT_EQ(c.row_version, 1);
    EXPECT_EQ(c.changed_at, snap->front().changed_at);
  }
  auto applied = b.apply(SyncManifestKind::snapshot, *snap);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->applied, snap->size());
  EXPECT_EQ(a.portable_rows(), b.portable_rows());
  // d1 survives because c1 is kept in place; deleting and reinserting c1 could take the draft with
  // it. c9 is not in the snapshot, so it goes and d9 goes too.
  EXPECT_EQ(b.rows("SELECT id FROM assistant_turn_drafts ORDER BY id"), "d1\n");
  EXPECT_EQ(b.rows("SELECT workspace_path FROM bots"), "/home/b/work\n");
  // B's seed writes and c9 were still queued when the snapshot arrived. A snapshot overrides
  // pending local changes and empties the queue.
  EXPECT_EQ(b.queue(), "");
  // One state row per snapshot record means that nothing is left over for c9.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_row_state"), static_cast<std::int64_t>(snap->size()));
}

TEST(SyncExchange, FailureInTheMiddleLeavesTheDatabaseAsItWas) {
  Device a, b;
  a.exec(kSeed);
  b.exec("INSERT INTO conversations (id, title) VALUES ('c1', 'Mine')");
  // Taking in the queue and the whole of sync_meta makes a stray cursor, a suspended capture or a
  // lost queue entry show up as well as a changed title.
  const auto before = b.rows("SELECT * FROM conversations") + b.queue() +
                      b.rows("SELECT * FROM sync_meta ORDER BY key");
  auto changes = get_queued_changes(a.conn, 100);
  ASSERT_TRUE(changes);
  // A copy of the last change without its key column goes at the end, so valid records stand
  // before the one that fails.
  auto broken = changes->back();
  broken.row->erase("id");
  changes->push_back(broken);
  for (auto kind : {SyncManifestKind::delta, SyncManifestKind::snapshot}) {
    // Cursor 99 must not be stored either, or the device would pass over changes it never applied.
    auto applied = b.apply(kind, *changes, 99);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Remote sync payload for '" + broken.table + "' is missing primary key 'id'.");
    EXPECT_EQ(b.rows("SELECT * FROM conversations") + b.queue() + b.rows("SELECT * FROM sync_meta ORDER BY key"),
              before);
  }
  // A foreign key that only fails at COMMIT rolls back too.
  SyncRecordChangePayload orphan{"messages|{\"id\":\"o1\"}",
                                 "messages",
                                 {{"id", "o1"}},
                                 SyncChangeOperation::upsert,
                                 1,
                                 "2024-01-01T00:00:00.000Z",
                                 Json{{"id", "o1"}, {"conversation_id", "nope"}, {"role", "user"}, {"sequence", 1}}};
  auto applied = b.apply(SyncManifestKind::delta, {orphan});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("Failed to commit sync apply transaction: ")) << applied.error();
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM messages"), 0);
  // The suspension is undone with the rest; otherwise later local edits would go uncaptured.
  EXPECT_EQ(b.rows("SELECT value FROM sync_meta WHERE key = 'capture_suspended'"), "0\n");
}

TEST(SyncExchange, QueuedLocalChangesDecideAgainstRemoteOnes) {
  // {queued base_cursor, queued row_version, manifest baseCursor, remote rowVersion, applied}
  struct Case {
    std::int64_t queued_base, queued_version;
    std::optional<std::int64_t> base;
    std::int64_t remote_version;
    bool applied;
  };
  // Without a base cursor the queued local change wins. A base of 2 is below the queued 3, so the
  // sender had not seen enough and even version 9 loses; a base of 4 is above it, so even version
  // 1 wins. With equal bases the versions decide: 2 against 2 keeps the local row, 3 against 2
  // applies the remote one. The last case is the same rule for a first edit at cursor 0.
  const Case cases[] = {
      {3, 2, std::nullopt, 9, false},
      {3, 2, 2, 9, false},
      {3, 2, 4, 1, true},
      {3, 2, 3, 2, false},
      {3, 2, 3, 3, true},
      {0, 1, 0, 2, true},
  };
  for (const auto& c : cases) {
    Device b;
    b.exec("INSERT INTO conversations (id, title) VALUES ('c1', 'Local')");
    // The insert has queued one entry; rewriting it sets up the case without replaying a history
    // of edits and pulls.
    b.exec("UPDATE sync_change_queue SET base_cursor = " + std::to_string(c.queued_base) +
           ", row_version = " + std::to_string(c.queued_version));
    SyncRecordChangePayload remote{"conversations|{\"id\":\"c1\"}",
                                   "conversations",
                                   {{"id", "c1"}},
                                   SyncChangeOperation::upsert,
                                   c.remote_version,
                                   "2030-01-01T00:00:00.000Z",
                                   Json{{"id", "c1"}, {"title", "Remote"}}};
    auto applied = b.apply(SyncManifestKind::delta, {remote}, c.base);
    ASSERT_TRUE(applied) << applied.error();
    // In the failure label a base of -1 means that the manifest had none.
    SCOPED_TRACE(testing::Message() << c.queued_base << "/" << c.queued_version << " vs " << c.base.value_or(-1) << "/"
                                    << c.remote_version);
    EXPECT_EQ(applied->applied, c.applied ? 1u : 0u);
    EXPECT_EQ(b.rows("SELECT title FROM conversations"), c.applied ? "Remote\n" : "Local\n");
    // An applied remote change drops the queued entry it beat; a skipped one leaves the entry
    // waiting to be sent.
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_change_queue"), c.applied ? 0 : 1);
  }
}

TEST(SyncExchange, SkipsUnknownTablesAndUpsertsWithoutRow) {
  Device b;
  // The settings table exists here but is not synchronised, so the record is skipped without an
  // error.
  SyncRecordChangePayload unknown{"settings|{\"key\":\"k\"}",        "settings", {{"key", "k"}},
                                  SyncChangeOperation::upsert,       1,          "t",
                                  Json{{"key", "k"}, {"value", "v"}}};
  SyncRecordChangePayload rowless{"conversations|{\"id\":\"c1\"}",
                                  "conversations",
                                  {{"id", "c1"}},
                                  SyncChangeOperation::upsert,
                                  1,
                                  "t",
                                  std::nullopt};
  // Deleting a record this device never had still counts as applied, because its version and
  // deleted mark are recorded.
  SyncRecordChangePayload gone{"conversations|{\"id\":\"zz\"}",
                               "conversations",
                               Json::object(),
                               SyncChangeOperation::remove,
                               4,
                               "t",
                               std::nullopt};
  auto applied = b.apply(SyncManifestKind::delta, {unknown, rowless, gone}, std::nullopt, -5);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->applied, 1u);
  EXPECT_EQ(applied->skipped, 2u);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM settings"), 0);
  // The key object is stored as received, here empty, with version 4. The two skipped records
  // leave no state row.
  EXPECT_EQ(b.rows("SELECT pk_json, row_version, deleted FROM sync_row_state"), "{}|4|1\n");
  // A negative cursor, here -5, is stored as 0.
  EXPECT_EQ(b.rows("SELECT value FROM sync_meta WHERE key = 'last_pulled_cursor'"), "0\n");
}

TEST(SyncExchange, SessionScopeConflictArchivesTheOlderSessionAndQueuesIt) {
  struct Case {
    const char* incoming_used;
    bool incoming_wins;
  };
  // The local session was last used on 2025-01-01, so the incoming one wins with 2030 and loses
  // with 2020.
  for (const auto& c : {Case{"2030-01-02T00:00:00.000Z", true}, Case{"2020-01-01T00:00:00.000Z", false}}) {
    Device b;
    b.exec("INSERT INTO bots (id, name) VALUES ('b1', 'Bot')");
    b.exec(
        "INSERT INTO sessions (id, kind, bot_id, scope_key, status, last_used_at, updated_at, created_at) "
        "VALUES ('local', 'bot', 'b1', 'dm:1', 'active', '2025-01-01T00:00:00.000Z', 't', 't')");
    // With the insert's own entry gone, whatever is in the queue later was put there by the
    // conflict. The session's version 1 is still known.
    b.exec("DELETE FROM sync_change_queue");
    SyncRecordChangePayload remote{"sessions|{\"id\":\"remote\"}",
                                   "sessions",
                                   {{"id", "remote"}},
                                   SyncChangeOperation::upsert,
                                   7,
                                   "2030-01-01T00:00:00.000Z",
                                   Json{{"id", "remote"},
                                        {"kind", "bot"},
                                        {"bot_id", "b1"},
                                        {"scope_key", "dm:1"},
                                        {"status", "active"},
                                        {"last_used_at", c.incoming_used}}};
    // Both sessions are active for bot b1 and scope dm:1, and one of them has to give way. Cursor
    // 11 turns up below as the base_cursor of the queued entry.
    auto applied = b.apply(SyncManifestKind::delta, {remote}, 1, 11);
    ASSERT_TRUE(applied) << applied.error();
    const std::string loser = c.incoming_wins ? "local" : "remote";
    EXPECT_EQ(b.rows("SELECT id, status, archived_at IS NOT NULL FROM sessions ORDER BY id"),
              c.incoming_wins ? "local|archived|1\nremote|active|0\n" : "local|active|0\nremote|archived|1\n");
    // The archived session goes back out with its archived row; the incoming one keeps its version.
    EXPECT_EQ(b.rows("SELECT record_key, op, base_cursor, json_extract(row_json, '$.status') FROM sync_change_queue"),
              "sessions|{\"id\":\"" + loser + "\"}|upsert|11|archived\n");
    // Archiving counts as a new edit of the loser: the local session goes from 1 to 2, the remote
    // one from its received 7 to 8. Other devices can then accept the archived row as newer.
    EXPECT_EQ(b.rows("SELECT row_version FROM sync_change_queue"), c.incoming_wins ? "2\n" : "8\n");
  }
}

TEST(SyncExchange, ExportReadsRowsAndRefusesBrokenEntries) {
  Device a;
  a.exec(kSeed);
  // An upsert without a stored row is completed from the table; one whose record is gone is passed over.
  a.exec("UPDATE sync_change_queue SET row_json = NULL");
  // The time '0' sorts before the seed's timestamps, so these two entries head the queue. The
  // second is passed over because its table is not synchronised.
  a.exec(
      "INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at) "
      "VALUES ('conversations|{\"id\":\"gone\"}', 'conversations', '{\"id\":\"gone\"}', 'upsert', 'x', '0'),"
      "('settings|{\"key\":\"k\"}', 'settings', '{}', 'upsert', 1, '0')");
  auto changes = get_queued_changes(a.conn, 100);
  ASSERT_TRUE(changes) << changes.error();
  // Seven entries are queued and two are passed over, which leaves the five seed records.
  ASSERT_EQ(changes->size(), 5u);
  EXPECT_FALSE(changes->front().row->contains("workspace_path"));  // bots first by table name at equal times
  // A negative limit gives an empty list, unlike SQLite's own LIMIT, where a negative number means
  // no limit.
  EXPECT_EQ(get_queued_changes(a.conn, -5)->size(), 0u);
  EXPECT_EQ(get_queued_changes(a.conn, 2)->size(), 0u);  // the first two entries are passed over

  // The text is valid JSON but not an object. One such entry fails the whole export instead of
  // being left out silently.
  a.exec("UPDATE sync_change_queue SET pk_json = '[1]' WHERE table_name = 'bots'");
  EXPECT_TRUE(
      get_queued_changes(a.conn, 100).error().starts_with("Failed to parse primary key for bots|{\"id\":\"b1\"}: "));
}

TEST(SyncQueue, StatusClearAndCursor) {
  Device a;
  auto status = queued_change_status(a.conn);
  EXPECT_EQ(json::to_text(*status), R"({"count":0,"earliestChangedAt":null,"latestChangedAt":null})");
  {
    // A queue that cannot be read names the status check.
    Device b;
    b.exec("DROP TABLE sync_change_queue");
    EXPECT_TRUE(queued_change_status(b.conn).error().starts_with("Failed to inspect queued sync status: "))
        << queued_change_status(b.conn).error();
  }
  EXPECT_FALSE(*has_queued_changes(a.conn));
  // k1 is stored with version 0 so that a negative version in the request can be matched to it.
  a.exec(
      "INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at) VALUES "
      "('k1', 'conversations', '{}', 'upsert', 0, 'a'), ('k2', 'conversations', '{}', 'upsert', 2, 'b'),"
      "('k3', 'conversations', '{}', 'upsert', 3, 'c')");
  EXPECT_TRUE(*has_queued_changes(a.conn));
  EXPECT_EQ(json::to_text(*queued_change_status(a.conn)),
            R"({"count":3,"earliestChangedAt":"a","latestChangedAt":"c"})");
  // Only exact matches go; a negative version matches 0; duplicates are harmless.
  ASSERT_TRUE(clear_queued_changes(a.conn, {{"k1", -4, "a"}, {"k1", -4, "a"}, {"k2", 2, "b "}, {"k3", 4, "c"}}));
  // k2 stays because the time "b " has a trailing blank, k3 because version 4 was asked for and 3
  // is stored. An entry edited again after its export is kept in this way.
  EXPECT_EQ(a.queue(), "k2|upsert|2\nk3|upsert|3\n");
  ASSERT_TRUE(clear_queued_changes(a.conn, {}));

  // A long list is split into statements within one transaction: all or nothing.
  std::vector<QueuedChangeMatch> many(25'000, QueuedChangeMatch{"none", 0, "x"});
  // The one real match is number 25,001, so it is deleted only if the last statement runs too.
  many.push_back({"k2", 2, "b"});
  ASSERT_TRUE(clear_queued_changes(a.conn, many));
  EXPECT_EQ(a.queue(), "k3|upsert|3\n");
  // The trigger makes deleting k3 fail, while other entries can still go.
  a.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON sync_change_queue WHEN OLD.record_key = 'k3' BEGIN "
      "SELECT RAISE(ABORT, 'kept'); END");
  a.exec(
      "INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at) VALUES "
      "('k4', 'conversations', '{}', 'upsert', 1, 'd')");
  std::vector<QueuedChangeMatch> mixed{{"k4", 1, "d"}, {"k3", 3, "c"}};
  // With one match per statement, k4 is deleted first and then k3 fails. k4 must be back
  // afterwards, which shows that the statements share a transaction.
  auto cleared = clear_queued_changes(a.conn, mixed, 1);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("Failed to clear queued sync changes: ")) << cleared.error();
  EXPECT_EQ(a.queue(), "k3|upsert|3\nk4|upsert|1\n");
  // Clearing the whole queue would run into the trigger as well.
  a.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(clear_all_queued_changes(a.conn));
  EXPECT_EQ(a.queue(), "");

  EXPECT_EQ(*last_pulled_cursor(a.conn), 0);
  ASSERT_TRUE(store_last_pulled_cursor(a.conn, 12));
  // The last stored value counts, not the highest: 7 replaces 12.
  ASSERT_TRUE(store_last_pulled_cursor(a.conn, 7));
  EXPECT_EQ(*last_pulled_cursor(a.conn), 7);
  ASSERT_TRUE(store_last_pulled_cursor(a.conn, -5));
  EXPECT_EQ(a.rows("SELECT value FROM sync_meta WHERE key = 'last_pulled_cursor'"), "0\n");
  // A missing cursor row reads as 0, the same as a device that has never pulled.
  a.exec("DELETE FROM sync_meta WHERE key = 'last_pulled_cursor'");
  EXPECT_EQ(*last_pulled_cursor(a.conn), 0);
  // One leading plus is accepted; blanks, fractions and a lone sign give 0, and so do negative
  // numbers. The largest 64-bit value is read as it is, but one more gives 0 and is not capped.
  for (auto [text, value] :
       std::initializer_list<std::pair<const char*, std::int64_t>>{{"+42", 42},
                                                                   {"-3", 0},
                                                                   {"", 0},
                                                                   {" 1", 0},
                                                                   {"4.2", 0},
                                                                   {"9223372036854775807", INT64_MAX},
                                                                   {"9223372036854775808", 0},
                                                                   {"+", 0}})
    EXPECT_EQ(parse_stored_cursor(text), value) << text;
}

TEST(SyncExchange, SnapshotKeepsRowsWhateverTheSenderWroteTheKeyLike) {
  Device b;
  b.exec("INSERT INTO conversations (id, title) VALUES ('c1', 'Mine')");
  // The draft serves as a witness: it would vanish if c1 were removed and written anew.
  b.exec("INSERT INTO assistant_turn_drafts (id, conversation_id, payload) VALUES ('d1', 'c1', '{}')");
  // The blanks inside the record key differ from the spelling this device uses. Matching by key
  // text would take c1 for a row the snapshot lacks and remove it; the pk object identifies it
  // whatever the spelling.
  SyncRecordChangePayload remote{
      "conversations|{ \"id\": \"c1\" }",     "conversations", {{"id", "c1"}}, SyncChangeOperation::upsert, 1, "t",
      Json{{"id", "c1"}, {"title", "Theirs"}}};
  ASSERT_TRUE(b.apply(SyncManifestKind::snapshot, {remote}));
  EXPECT_EQ(b.rows("SELECT title FROM conversations"), "Theirs\n");
  EXPECT_EQ(b.rows("SELECT id FROM assistant_turn_drafts"), "d1\n");
}

// The streamed snapshot text carries the records of the parsed snapshot: same keys, same portable
// rows (machine-local members removed, redaction originals dropped), texts beyond ASCII and control
// characters intact.
TEST(SyncExchange, SnapshotTextEqualsTheEncodedSnapshot) {
  Device a;
  a.exec(kSeed);
  // m4 writes the first letter of dataProtection as a JSON escape, so a plain text search for the
  // name would miss it and let the original through. The id of the last row has a quote, a
  // backslash and a non-ASCII letter, which must be escaped properly inside the record key.
  a.exec(
      "INSERT INTO messages (id, conversation_id, role, content, sequence, metadata) VALUES "
      "('m3', 'c1', 'user', 'Gr\u00fc\u00dfe \u65e5\u672c ' || char(1) || char(10) || '\"q\" \\ end', 3, '{\"note\":\"plain\"}'),"
      "('m4', 'c1', 'assistant', 'escaped', 4, '{\"\\u0064ataProtection\":{\"displayParts\":[{\"originalValue\":\"Bo\"}]}}'),"
      "('m5', 'c1', 'user', 'ratio', 5, NULL),"
      "('m\u00fc\"6\\', 'c1', 'user', 'a key beyond plain ASCII', 6, NULL)");
  // A fraction in a column that otherwise holds integers checks that both ways of export write
  // real numbers alike.
  a.exec("UPDATE messages SET sequence = 2.5 WHERE id = 'm5'");
  auto text = collect_snapshot_text(a.conn);
  ASSERT_TRUE(text) << text.error();
  auto snap = collect_snapshot(a.conn);
  ASSERT_TRUE(snap) << snap.error();
  auto streamed = Json::parse(*text);
  auto encoded = Json::parse(encode_changes(*snap));
  // The loop indexes both arrays by the same position, so equal sizes must be certain first.
  ASSERT_EQ(streamed.size(), encoded.size());
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    encoded[i]["changedAt"] = streamed[i]["changedAt"];  // two reads, two clocks
    EXPECT_EQ(streamed[i], encoded[i]) << streamed[i].dump();
  }
  // Searching the raw text also covers places that a comparison of parsed rows would miss if both
  // exports made the same mistake.
  EXPECT_EQ(text->find("originalValue"), std::string::npos);
  // The address stands in the seed's base_url and again as host in config_json; both must be left
  // out.
  EXPECT_EQ(text->find("127.0.0.1"), std::string::npos);
  EXPECT_NE(text->find("Gr\u00fc\u00dfe \u65e5\u672c \\u0001\\n\\\"q\\\" \\\\ end"), std::string::npos);
}
