/*
 * Checks that a table watch reports committed changes to its table, and that watching does not
 * stop the write-ahead log from being checkpointed. Each test writes through one WAL connection
 * and looks at the effect directly after the statement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/changes.hpp"
#include "db/sqlite.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;

namespace {

Connection open_wal(const std::filesystem::path& file) {
  auto conn = Connection::open(file, default_open_options(5, true));
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

void run(Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  EXPECT_TRUE(done) << sql << ": " << done.error();
}

}  // namespace

TEST(DbTableChanges, ReportsEachCommittedTransactionThatChangedTheWatchedTable) {
  testkit::ScratchDir dir;
  const auto file = dir / "changes.db";
  auto writer = open_wal(file);
  run(writer, "CREATE TABLE items(id INTEGER PRIMARY KEY, v); CREATE TABLE other(id INTEGER PRIMARY KEY)");
  // The callback captures this counter by reference, so it is declared before the watch and
  // outlives it.
  std::atomic<int> calls{0};
  // The extra "." in the path and the upper-case table name are deliberate: the watch has to match
  // the writer's file and table despite the different spelling.
  auto watch = watch_table(dir.path() / "." / "changes.db", "ITEMS", [&] { ++calls; });

  struct Case {
    const char* sql;
    int calls;  // how many reports it adds
  };
  // The cases share one connection and run in order. Once the temp table exists, a plain "items"
  // means temp.items, which is why later statements write main.items.
  const Case cases[] = {
      {"INSERT INTO items(v) VALUES (1)", 1},
      {"BEGIN; INSERT INTO items(v) VALUES (2); UPDATE items SET v = 3; DELETE FROM items WHERE v = 3; COMMIT", 1},
      {"INSERT INTO other DEFAULT VALUES", 0},
      {"BEGIN; INSERT INTO items(v) VALUES (4); ROLLBACK", 0},
      {"UPDATE items SET v = 5 WHERE v = 99", 0},  // no row changed
      {"CREATE TEMP TABLE items(v); INSERT INTO temp.items VALUES (1)", 0},
      {"BEGIN; INSERT INTO other DEFAULT VALUES; INSERT INTO main.items(v) VALUES (6); COMMIT", 1},
  };
  for (const auto& c : cases) {
    const int before = calls.load();
    run(writer, c.sql);
    // The count is read as soon as exec returns, so a report delivered later from another thread
    // would fail here.
    EXPECT_EQ(calls.load() - before, c.calls) << c.sql;
  }

  // Another file with the same table is not this watch's business; a dropped watch is not called.
  {
    auto elsewhere = open_wal(dir / "elsewhere.db");
    run(elsewhere, "CREATE TABLE items(v); INSERT INTO items VALUES (1)");
  }
  const int before = calls.load();
  watch = TableWatch();
  run(writer, "INSERT INTO main.items(v) VALUES (7)");
  EXPECT_EQ(calls.load(), before);
}

TEST(DbTableChanges, TheWalStillCheckpointsItselfWhileWatched) {
  testkit::ScratchDir dir;
  const auto file = dir / "checkpoint.db";
  auto writer = open_wal(file);
  // SQLite's automatic checkpoint is itself a WAL hook, and a connection holds one such hook. A
  // watch that sets its own hook replaces it and has to checkpoint in its place.
  auto watch = watch_table(file, "blobs", [] {});
  run(writer, "CREATE TABLE blobs(b)");
  // About 4,000 pages in 40 commits; without the checkpoint every page stays in the log.
  for (int i = 0; i < 40; ++i)
    run(writer,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO blobs SELECT randomblob(4000) FROM n");
  // The blobs alone come to 40 x 100 x 4000 = 16,000,000 bytes, well above this limit of
  // 8,388,608. The writer must still be open, as closing the last connection normally deletes the
  // log.
  EXPECT_LT(std::filesystem::file_size(dir / "checkpoint.db-wal"), 8u << 20);
}
