/*
 * Runs the schema migrations on real database files in scratch folders and checks the outcome
 * mostly from outside, through the sqlite3 command line and Python, where only committed data is
 * visible. An empty folder takes the version 70 baseline and then steps 71 to 79; a version 68
 * file built by Python takes steps 69 to 79; other files are left to the older chain or refused as
 * too new. The versions recorded in _migrations decide where a run starts. The failure tests plant
 * a conflicting object and expect a rollback to the last finished step, from which a later run on
 * the same file goes on.
 */
#include <gtest/gtest.h>

#include "db/connect.hpp"
#include "db/db_testkit.hpp"
#include "db/internal/migrations.hpp"
#include "db/sync_capture.hpp"

namespace vf::db {
using vf::db::testkit::python;
using vf::db::testkit::sqlite_cli;
namespace stdfs = std::filesystem;

namespace {

// Object counts as the schema defines them, without the sync bookkeeping and FTS shadow tables.
constexpr const char* kCounts = R"sql(
SELECT 'tables', count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'
  AND sql NOT LIKE 'CREATE VIRTUAL%' AND name NOT LIKE '%fts_%' AND name NOT LIKE 'sync_%' AND name != '_migrations';
SELECT 'fts', count(*) FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%';
SELECT 'indexes', count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL AND name NOT LIKE 'idx_sync_%';
SELECT 'triggers', count(*) FROM sqlite_schema WHERE type = 'trigger' AND name NOT LIKE 'sync_capture_%';
SELECT 'capture', count(*) FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'sync_capture_%';
SELECT 'migrations', count(*) FROM _migrations;
PRAGMA integrity_check;
PRAGMA foreign_key_check;
)sql";

// Every column and index of the schema, for comparing two databases.
constexpr const char* kShape = R"sql(
SELECT m.name, p.cid, p.name, p.type, p."notnull", p.dflt_value, p.pk
  FROM sqlite_schema m JOIN pragma_table_info(m.name) p
  WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid;
SELECT m.name, l.name, l."unique", l.partial, x.seqno, x.name, x."desc", x.coll
  FROM sqlite_schema m JOIN pragma_index_list(m.name) l JOIN pragma_index_xinfo(l.name) x
  WHERE m.type = 'table' AND x.key = 1 ORDER BY m.name, l.name, x.seqno;
SELECT m.name, f.id, f.seq, f."table", f."from", f."to", f.on_delete
  FROM sqlite_schema m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq;
SELECT type, name, tbl_name FROM sqlite_schema WHERE type IN ('trigger', 'view') ORDER BY name;
)sql";

// Builds the expected appliedMigrations text: the baseline's versions first if asked for, then the
// range with both ends included. versions_json(71, 79, true) gives 68 baseline versions and nine
// steps, 77 in total; versions_json(69, 79, false) gives eleven. A range whose start lies above
// its end adds nothing.
std::string versions_json(std::int64_t from, std::int64_t to, bool baseline) {
  nlohmann::json a = nlohmann::json::array();
  if (baseline)
    for (auto v : legacy_baseline_versions()) a.push_back(v);
  for (auto v = from; v <= to; ++v) a.push_back(v);
  return a.dump();
}

// A database as the older chain leaves it at version 68: the schema at 70 without the objects of
// steps 69 and 70, with rows that the steps must carry over.
void make_v68_fixture(const stdfs::path& dir) {
  const auto db = dir / "veldra-fenn.db";
  // The Python program receives just the database path, so the baseline SQL is left in a file
  // beside the database, where the program looks for it.
  testkit::write_text(dir / "baseline.sql", std::string(fresh_install_schema_v70()));
  // Versions 1 to 68 without 27 and 51 make 66 rows; the eleven steps from 69 on bring them to the
  // 77 of a fresh install. The bots probe the workspace step: b1 and b4, whose paths end in their
  // own id, turn managed, while b2 (another bot's folder), b3 (trailing slash) and b5 (lower-case
  // folder name) stay custom. The conversations cover a bot with protection on, a bot id that does
  // not exist and no bot. Python's r prefix keeps the backslashes of the Windows paths literal.
  const auto out = python(db, R"py(
import sqlite3, sys, os
db = sqlite3.connect(sys.argv[1])
db.executescript(open(os.path.join(os.path.dirname(sys.argv[1]), 'baseline.sql')).read())
db.executescript('''
DROP TABLE extension_trigger_dedupe;
DROP TABLE extension_trigger_subscriptions;
DROP INDEX idx_conversations_pinned_updated;
DROP INDEX idx_conversations_updated;
CREATE TABLE _migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
''')
db.executemany('INSERT INTO _migrations (version) VALUES (?)', [(v,) for v in range(1, 69) if v not in (27, 51)])
db.executescript(r'''
INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, cron_expression) VALUES ('job1', 'Daily', 'prompt', 'cron', '0 9 * * *');
INSERT INTO scheduled_job_destinations (id, job_id, kind) VALUES ('dest1', 'job1', 'channel');
INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for) VALUES ('disp1', 'job1', 'Daily', 'prompt', '2025-01-01');
INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status) VALUES ('att1', 'disp1', 'dest1', 'channel', 'queued');
INSERT INTO channels (id, name, platform) VALUES ('ch1', 'Main', 'telegram');
INSERT INTO bots (id, workspace_mode, workspace_path, data_protection_enabled, data_protection_tool_outputs_enabled) VALUES
  ('b1', 'custom', 'C:\Users\a\.veldrafenn\workspaces\b1', 1, 1),
  ('b2', 'custom', 'C:\Users\a\.veldrafenn\workspaces\b1', 0, 0),
  ('b3', 'custom', '/home/a/Veldra Fenn.dev/workspaces/b3/', 0, 0),
  ('b4', 'custom', '/home/a/Veldra Fenn.dev/workspaces/b4', 0, 0),
  ('b5', 'custom', '/home/a/veldra fenn/workspaces/b5', 0, 0);
INSERT INTO conversations (id, bot_id) VALUES ('c1', 'b1'), ('c2', 'gone'), ('c3', NULL);
''')
db.commit()
print('fixture ok')
)py");
  // The captured text includes stderr, so a Python traceback breaks the match and appears in the
  // failure message. A fatal assertion returns from this helper alone, not from the test that
  // called it.
  ASSERT_EQ(out, "fixture ok\n");
}

}  // namespace

// The baseline must hold only statements without inner semicolons. Its 45 tables, one virtual
// table and 66 indexes add up to the 112 pieces, which leaves no room for a trigger, whose body
// would be cut apart.
TEST(DbMigrations, BaselineScriptIsOneStatementPerSemicolon) {
  const auto script = fresh_install_schema_v70();
  const auto statements = split_sql_script(script);
  ASSERT_EQ(statements.size(), 112u);
  int tables = 0, fts = 0, indexes = 0;
  for (const auto& s : statements) {
    // A true comparison adds 1. The prefixes match only if the splitter has already removed the
    // blank space and comment lines before a statement.
    tables += s.starts_with("CREATE TABLE ");
    fts += s.starts_with("CREATE VIRTUAL TABLE ");
    indexes += s.starts_with("CREATE INDEX ") || s.starts_with("CREATE UNIQUE INDEX ");
  }
  EXPECT_EQ(tables, 45);
  EXPECT_EQ(fts, 1);
  EXPECT_EQ(indexes, 66);
  // Three comment lines, then two blank lines.
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(script.substr(pos, 2), "--");
    // Steps past the newline to the start of the next line, so after three rounds pos stands on
    // the first blank line.
    pos = script.find('\n', pos) + 1;
  }
  EXPECT_EQ(script.substr(pos, 2), "\n\n");

  struct Case {
    std::string script;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"-- only a comment\n  -- indented comment;\n", {}},
      {"a;b ;\n\n; c", {"a", "b", "c"}},
      {"x -- trailing comments stay; y\n--;z\nw;", {"x --trailing", "y\nw"}},
  };
  // A comment after code on the same line is kept, and a semicolon inside it still splits: the
  // first piece ends at "stay". The line "--;z" is a whole comment line and is dropped with its
  // semicolon, which joins y and w into one statement.
  cases[3].want = {"x -- trailing comments stay", "y\nw"};
  for (const auto& c : cases) EXPECT_EQ(split_sql_script(c.script), c.want) << c.script;
}

TEST(DbMigrations, EmptyFolderReachesLatestVersionWithTheWholeSchema) {
  testkit::ScratchDir dir;
  auto report = app_db_prepare_in(dir.path(), false);
  ASSERT_TRUE(report) << report.error();
  // The report is compared as text, so the order of its keys and versions counts too.
  EXPECT_EQ(to_json(report->report).dump(), R"({"currentVersion":79,"legacyMigrationsRequired":false,)"
                                            R"("freshBaselineApplied":true,"appliedMigrations":)" +
                                                versions_json(71, 79, true) + "}");
  EXPECT_EQ(report->report.applied_migrations.size(), 77u);
  const auto db = dir / "veldra-fenn.db";
  // The "ok" comes from integrity_check; foreign_key_check prints a row per violation, so its
  // silence after "ok" means there are none.
  EXPECT_EQ(sqlite_cli(db, kCounts), "tables|54\nfts|2\nindexes|73\ntriggers|7\ncapture|99\nmigrations|77\nok\n");
  // WAL mode is stored in the database file, which is why a separate process can see it.
  EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode;"), "wal\n");

  // A second run applies nothing and installs the capture again.
  auto again = app_db_prepare_in(dir.path(), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(
      to_json(again->report).dump(),
      R"({"currentVersion":79,"legacyMigrationsRequired":false,"freshBaselineApplied":false,"appliedMigrations":[]})");
  EXPECT_EQ(
      sqlite_cli(
          db, "SELECT count(*) FROM _migrations; SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sync_capture_%';"),
      "77\n99\n");
}

// Takes one file through three states, each built on the last: tables but no recorded version,
// version 50, and version 80 on top of 50.
TEST(DbMigrations, OlderChainAndNewerVersionsAreLeftAlone) {
  testkit::ScratchDir dir;
  const auto db = dir / "veldra-fenn.db";
  // Tables without any recorded version: the older chain has not run.
  sqlite_cli(db, "CREATE TABLE notes(id TEXT PRIMARY KEY);");
  auto legacy = app_db_prepare_in(dir.path(), false);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(
      to_json(legacy->report).dump(),
      R"({"currentVersion":0,"legacyMigrationsRequired":true,"freshBaselineApplied":false,"appliedMigrations":[]})");
  // The run has created _migrations but recorded nothing in it, and it has installed no capture
  // triggers. The autoindex belongs to the TEXT primary key of notes; an INTEGER primary key, as
  // in _migrations, needs none.
  EXPECT_EQ(sqlite_cli(db, "SELECT name FROM sqlite_schema ORDER BY name; SELECT count(*) FROM _migrations;"),
            "_migrations\nnotes\nsqlite_autoindex_notes_1\n0\n");

  sqlite_cli(db, "INSERT INTO _migrations (version) VALUES (50);");
  auto fifty = app_db_prepare_in(dir.path(), false);
  ASSERT_TRUE(fifty);
  EXPECT_EQ(fifty->report.current_version, 50);
  EXPECT_TRUE(fifty->report.legacy_migrations_required);

  sqlite_cli(db, "INSERT INTO _migrations (version) VALUES (80);");
  // Rows 50 and 80 now both exist and the error names 80, so the highest version decides. The dump
  // taken here proves that a refused run changes neither schema nor rows, whichever flag is
  // passed.
  const auto before = sqlite_cli(db, ".dump");
  for (bool allow : {false, true}) {
    auto newer = app_db_prepare_in(dir.path(), allow);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error(), "Database migration version 80 is newer than this app supports (79)");
  }
  EXPECT_EQ(sqlite_cli(db, ".dump"), before);
}

TEST(DbMigrations, Version68IsUpgradedThroughEveryStep) {
  testkit::ScratchDir dir;
  make_v68_fixture(dir.path());
  const auto db = dir / "veldra-fenn.db";
  {
    // Capture installed by an earlier run: step 78 rebuilds a synchronised table under it.
    auto conn = open_app_database_in(dir.path(), default_open_options(10, true));
    ASSERT_TRUE(conn && prepare_sync_infrastructure(*conn));
  }
  // The block above has closed its connection by now, so the upgrade meets the capture triggers as
  // stored in the file.
  auto report = app_db_prepare_in(dir.path(), false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(to_json(report->report).dump(), R"({"currentVersion":79,"legacyMigrationsRequired":false,)"
                                            R"("freshBaselineApplied":false,"appliedMigrations":)" +
                                                versions_json(69, 79, false) + "}");
  EXPECT_EQ(sqlite_cli(db, kCounts), "tables|54\nfts|2\nindexes|73\ntriggers|7\ncapture|99\nmigrations|77\nok\n");

  // Rows survive the rebuilds; the data steps did their work.
  EXPECT_EQ(sqlite_cli(db, R"sql(
SELECT id, job_id, kind FROM scheduled_job_destinations;
SELECT id, destination_id, status FROM scheduled_job_delivery_attempts;
SELECT count(*) FROM sqlite_schema WHERE name LIKE '%email_old%';
SELECT id, auto_connect_enabled FROM channels;
SELECT id, workspace_mode, search_lens_enabled FROM bots ORDER BY id;
SELECT id, data_protection_enabled, data_protection_tool_outputs_enabled, search_lens_enabled FROM conversations ORDER BY id;
INSERT INTO scheduled_job_destinations (id, job_id, kind) VALUES ('dest2', 'job1', 'email');
SELECT count(*) FROM sync_change_queue WHERE record_key = 'scheduled_job_destinations|{"id":"dest2"}';
)sql"),
            "dest1|job1|channel\natt1|dest1|queued\n0\nch1|1\n"
            "b1|managed|0\nb2|custom|0\nb3|custom|0\nb4|managed|0\nb5|custom|0\n"
            "c1|1|1|1\nc2|0|0|1\nc3|0|0|1\n1\n");

  // The upgraded file has the same shape as a fresh one.
  testkit::ScratchDir fresh;
  ASSERT_TRUE(app_db_prepare_in(fresh.path(), false));
  // Both files have run steps 71 to 79, so a difference would point to steps 69 and 70 or to the
  // fixture's starting schema. Column positions are compared as well: a step that adds a column
  // must put it where the baseline has it.
  EXPECT_EQ(sqlite_cli(db, kShape), sqlite_cli(fresh / "veldra-fenn.db", kShape));
}

// Breaks the upgrade twice, at step 75 and at step 78, and resumes after each cause is removed.
TEST(DbMigrations, FailedStepRollsBackAndTheNextRunResumes) {
  testkit::ScratchDir dir;
  make_v68_fixture(dir.path());
  const auto db = dir / "veldra-fenn.db";
  // A view holding the name of step 75's table lets its CREATE TABLE IF NOT EXISTS pass and its
  // first index fail.
  sqlite_cli(db, "CREATE VIEW message_attachments AS SELECT 1 AS id;");
  auto failed = app_db_prepare_in(dir.path(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      "Failed to execute app database statement: error returned from database: (code: 1) views may not be indexed");
  // Steps are committed one by one: 69 to 74 stay recorded, while step 75 leaves neither its
  // version nor an index behind.
  EXPECT_EQ(sqlite_cli(db,
                       "SELECT max(version) FROM _migrations; "
                       "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'idx_message_attachments%';"),
            "74\n0\n");

  sqlite_cli(db, "DROP VIEW message_attachments; CREATE TABLE email_accounts(id TEXT PRIMARY KEY);");
  // Step 78 creates its e-mail tables plainly, so an existing one makes it fail: the connection
  // must enforce foreign keys again afterwards.
  auto conn = open_app_database_in(dir.path(), default_open_options(10, true));
  // The same connection is kept from here on because foreign key enforcement belongs to a
  // connection, not to the file; the command line could not observe it.
  ASSERT_TRUE(conn);
  auto resumed = run_app_db_migrations(*conn, false);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(),
            "Failed to execute app database statement: error returned from database: (code: 1) table email_accounts "
            "already exists");
  // Steps 75 to 77 went through in this run before 78 failed.
  EXPECT_EQ(*current_migration_version(*conn), 77);
  EXPECT_EQ(*conn->query_int64("PRAGMA foreign_keys"), 1);
  // The rebuild is undone as a whole: no table with an intermediate name remains, and dest1 is
  // back in its own table.
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%email_old%'"), 0);
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM scheduled_job_destinations"), 1);

  ASSERT_TRUE(conn->exec("DROP TABLE email_accounts"));
  auto finished = run_app_db_migrations(*conn, false);
  ASSERT_TRUE(finished) << finished.error();
  // A report lists what its own run applied, so 75 to 77, committed by the failed run, are absent.
  EXPECT_EQ(finished->applied_migrations, (std::vector<std::int64_t>{78, 79}));
  // A second recording of a version leaves the row alone.
  const auto stamp = sqlite_cli(db, "SELECT applied_at FROM _migrations WHERE version = 79;");
  ASSERT_TRUE(record_migration(*conn, 79));
  EXPECT_EQ(sqlite_cli(db, "SELECT applied_at FROM _migrations WHERE version = 79;"), stamp);
}

TEST(DbMigrations, FailedBaselineLeavesOnlyTheVersionTable) {
  testkit::ScratchDir dir;
  auto conn = open_app_database_in(dir.path(), default_open_options(10, true));
  ASSERT_TRUE(conn);
  // The baseline function is called directly here, without the preparation that otherwise creates
  // the version table, so the test creates it.
  ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, applied_at TEXT)"));
  // The first statement succeeds and the second fails on the duplicate name. The baseline is one
  // transaction, so table a must disappear again.
  auto r = apply_fresh_baseline(*conn, "CREATE TABLE a (x);\nCREATE TABLE a (y);\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to execute app database statement: error returned from database: (code: 1) table a already exists");
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(sqlite_cli(dir / "veldra-fenn.db", "SELECT name FROM sqlite_schema; SELECT count(*) FROM _migrations;"),
            "_migrations\n0\n");
}

}  // namespace vf::db
