/*
 * Covers opening SQLite files and the thin layer over connections, transactions and statements.
 * The file tests work in scratch folders and check what is left on disk, in part through the
 * sqlite3 command-line tool as an independent reader. The statement tests use in-memory databases.
 * Fallible calls return a result that is tested first and then dereferenced, so *st->step() is the
 * answer to whether there is a row.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db/connect.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;
namespace stdfs = std::filesystem;

namespace {
// The mask keeps the permission bits and drops the file type, so folders and files can be compared
// with plain octal modes.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
// The single quotes are needed for the space in "Veldra Fenn". The SQL stands in double quotes, so
// it must not contain any itself. The tool's final newline stays in the result.
std::string cli(const stdfs::path& db, const std::string& sql) {
  return testkit::run_capture("sqlite3 '" + db.string() + "' \"" + sql + "\"");
}
}  // namespace

TEST(DbConnect, FirstOpenCreatesPrivateFolderAndFileInWal) {
  testkit::ScratchDir dir;
  // Neither of the two folders exists yet, so opening has to create both levels.
  const auto data = dir / "roaming" / "Veldra Fenn";
  auto conn = open_app_database_in(data, default_open_options(10, true));
  ASSERT_TRUE(conn) << conn.error();
  // A write makes sure that the -wal file exists for the mode check below; conn stays open because
  // closing the last connection would normally remove it.
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x)"));
  const auto file = data / "veldra-fenn.db";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(stdfs::path(file.string() + "-wal")), 0600u);
  // WAL mode is recorded in the database file, so a separate process sees it as well.
  EXPECT_EQ(cli(file, "PRAGMA journal_mode;"), "wal\n");

  // A connection that leaves the journal mode alone works in WAL too.
  auto other = connect_sqlite_file(file, default_open_options(5, false));
  ASSERT_TRUE(other);
  auto mode = other->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(DbConnect, OpenFailuresNameTheStepAndCreateNothing) {
  testkit::ScratchDir dir;
  // A regular file where a folder is expected makes creating the directory fail.
  testkit::write_text(dir / "blocker", "x");
  auto blocked = open_app_database_in(dir / "blocker", default_open_options(5, true));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app database directory: ")) << blocked.error();

  auto opts = default_open_options(5, false);
  opts.create_if_missing = false;
  const auto missing = dir / "missing.db";
  auto r = connect_sqlite_file(missing, opts);
  ASSERT_FALSE(r);
  // Code 14 is SQLite's own "cannot open" result, passed on with the path in front.
  EXPECT_EQ(r.error(), "Failed to open sqlite database " + missing.string() +
                           ": error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(stdfs::exists(missing));

  auto root = connect_sqlite_file("/", opts);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Failed to resolve parent directory for /");
  // The error comes from creating the parent folder, which is attempted even though
  // create_if_missing is false: that option concerns the database file alone.
  auto under_file = connect_sqlite_file(dir / "blocker" / "x.db", opts);
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("Failed to create sqlite directory " + (dir / "blocker").string() + ": "))
      << under_file.error();
}

TEST(DbConnect, ConnectionsAreIndependentAndEnforceForeignKeys) {
  testkit::ScratchDir dir;
  const auto file = dir / "a.db";
  auto a = connect_sqlite_file(file, default_open_options(5, true));
  auto b = connect_sqlite_file(file, default_open_options(5, true));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(
      a->exec("CREATE TABLE p(id TEXT PRIMARY KEY);"
              "CREATE TABLE c(id TEXT PRIMARY KEY, p TEXT REFERENCES p(id) ON DELETE CASCADE);"
              "INSERT INTO p VALUES ('1'); INSERT INTO c VALUES ('c1', '1');"));
  auto bad = a->execute("INSERT INTO c VALUES (?1, ?2)", "c2", "missing");
  ASSERT_FALSE(bad);
  // 787 is the extended code for a foreign key failure: the basic constraint code 19 plus 3 x 256.
  // The basic code alone would not tell which kind of constraint failed. SQLite leaves enforcement
  // off by default and sets it per connection.
  EXPECT_EQ(bad.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");

  {
    auto tx = Transaction::begin(*a);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(a->exec("DELETE FROM p"));
    EXPECT_EQ(*b->query_int64("SELECT count(*) FROM c"), 1);  // not visible before commit
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*b->query_int64("SELECT count(*) FROM c"), 0);  // cascade carried out

  {
    auto tx = Transaction::begin(*a);
    // The transaction object is destroyed without a commit, which has to undo the insert.
    ASSERT_TRUE(a->exec("INSERT INTO p VALUES ('2')"));
  }  // dropped: rolled back
  EXPECT_EQ(*b->query_int64("SELECT count(*) FROM p"), 0);
}

TEST(DbConnect, StatementsBindReadAndReportErrors) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT ?1, ?2, ?3, ?4, ?5 AS five");
  ASSERT_TRUE(st);
  const std::uint8_t bytes[] = {0x0a, 0xff};
  // Parameters are numbered from 1 and columns from 0, so parameter 4, the null, is read back as
  // column 3.
  st->bind(1, std::int64_t{-7}).bind(2, 2.5).bind(3, "text").bind(4, std::nullopt).bind_blob(5, bytes);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), -7);
  EXPECT_EQ(st->column_double(1), 2.5);
  EXPECT_EQ(st->column_text(2), "text");
  EXPECT_TRUE(st->is_null(3));
  EXPECT_EQ(st->column_type(4), ValueType::Blob);
  EXPECT_EQ(st->column_blob(4).size(), 2u);
  EXPECT_EQ(st->column_name(4), "five");
  EXPECT_EQ(st->column_index("five"), 4);
  EXPECT_EQ(st->column_index("six"), std::nullopt);
  // The query yields a single row, so the second step succeeds and reports that there are no more.
  EXPECT_FALSE(*st->step());

  auto missing = conn->exec("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "error returned from database: (code: 1) no such table: nowhere");
  // Extension loading is off on every connection.
  auto ext = conn->exec("SELECT load_extension('/nonexistent/lib')");
  ASSERT_FALSE(ext);
  EXPECT_NE(ext.error().find("not authorized"), std::string::npos) << ext.error();

  // Quotes inside a name or a literal are escaped by doubling them.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_literal("it's"), "'it''s'");
}

TEST(DbConnect, RecentStatementsAreKeptBoundedAndComeBackClean) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn);
  auto kept = conn->recent("SELECT ?1 AS v");
  ASSERT_TRUE(kept);
  // The connection owns the statement and this is a borrowed pointer, to be used while the text is
  // still among the recent ones.
  Statement* first = *kept;
  first->bind(1, std::int64_t{5});
  ASSERT_TRUE(*first->step());  // left mid-way: the next use starts over, without the old value
  auto again = conn->recent("SELECT ?1 AS v");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  ASSERT_TRUE(*first->step());
  EXPECT_TRUE(first->is_null(0));
  // Once as many other texts were used, the least recent is prepared anew; the others stay.
  for (std::size_t i = 0; i < Connection::kRecentStatements; ++i) {
    ASSERT_TRUE(conn->recent("SELECT " + std::to_string(i)));
    // Using the first text again right after "SELECT 0" makes "SELECT 0" the oldest. With room for
    // 3 the order of use would be v, 0, v, 1, 2, so adding 2 pushes out 0 and leaves v, 1 and 2.
    if (i == 0) {
      ASSERT_EQ(*conn->recent("SELECT ?1 AS v"), first);  // used again: the most recent
    }
  }
  auto newest = *conn->recent("SELECT " + std::to_string(Connection::kRecentStatements - 1));
  // This text was pushed out, so it is prepared again, which in turn pushes out the first one. The
  // pointer in first must not be used from here on.
  auto renewed = conn->recent("SELECT 0");
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(*(*renewed)->step());
  EXPECT_EQ((*renewed)->column_int64(0), 0);
  // The same pointer shows that the most recently used statement survived that replacement.
  EXPECT_EQ(*conn->recent("SELECT " + std::to_string(Connection::kRecentStatements - 1)), newest);
}

TEST(DbConnect, ResolvesFrontEndPathTexts) {
  testkit::ScratchDir dir;
  const auto base = dir / "data";
  struct Case {
    std::string text;
    stdfs::path want;
  } cases[] = {
      {"notes.db", base / "notes.db"},
      {"sqlite:notes.db", base / "notes.db"},
      {"sqlite:" + (dir / "abs" / "x.db").string(), dir / "abs" / "x.db"},
      {(dir / "plain" / "y.db").string(), dir / "plain" / "y.db"},
      {"SQLITE:z.db", base / "SQLITE:z.db"},  // the prefix is case-sensitive
      {"sub/dir/n.db", base / "sub" / "dir" / "n.db"},
  };
  for (const auto& c : cases) {
    auto r = resolve_sqlite_path(c.text, base);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
    // Resolving also creates the parent folder, including base itself and nested levels such as
    // sub/dir, so the file can be opened straight away.
    EXPECT_TRUE(stdfs::is_directory(c.want.parent_path())) << c.text;
  }
  auto root = resolve_sqlite_path("/", base);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Failed to resolve parent directory for /");
}
