#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;
namespace stdfs = std::filesystem;

namespace {

PooledConnection borrow(const stdfs::path& file, const PoolOptions& options = {}) {
  auto conn = pooled_connection(file, options);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

std::int64_t count_rows(Connection& conn, std::string_view table) {
  auto n = conn.query_int64(fmt::format("SELECT count(*) FROM {}", table));
  EXPECT_TRUE(n) << n.error();
  return n && *n ? **n : -1;
}

std::string text_of(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return {};
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_string(0);
}

// A mark of each connection's own: closed connections' handles may be reused by new ones, so
// identity is a number kept in a temporary table of the connection.
std::int64_t id_of(Connection& conn) {
  static std::atomic<std::int64_t> next{1};
  auto existing = conn.query_int64("SELECT id FROM temp.pool_mark");
  if (existing && *existing) return **existing;
  const auto id = next++;
  EXPECT_TRUE(conn.exec(fmt::format("CREATE TEMP TABLE pool_mark(id); INSERT INTO temp.pool_mark VALUES ({})", id)));
  return id;
}

}  // namespace

TEST(DbPool, HandsBackTheSameConnectionAndKeepsABoundedIdleList) {
  testkit::ScratchDir dir;
  const auto file = dir / "reuse.db";
  std::int64_t first = 0;
  {
    auto conn = borrow(file);
    first = id_of(*conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x)"));
  }
  {
    auto again = borrow(file);
    EXPECT_EQ(id_of(*again), first);
    auto other = borrow(file);  // the idle one is taken: a second borrower gets a new connection
    EXPECT_NE(id_of(*other), first);
    EXPECT_EQ(count_rows(*other, "t"), 0);
  }

  // More borrowers than the idle bound all get a connection; only the bound is kept afterwards.
  constexpr std::size_t kBorrowers = kMaxIdleConnectionsPerFile + 3;
  std::set<std::int64_t> wave1, wave2;
  {
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < kBorrowers; ++i) held.push_back(borrow(file));
    for (auto& c : held) wave1.insert(id_of(*c));
    EXPECT_EQ(wave1.size(), kBorrowers);
  }
  {
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < kBorrowers; ++i) held.push_back(borrow(file));
    for (auto& c : held) wave2.insert(id_of(*c));
  }
  std::size_t reused = 0;
  for (auto h : wave2) reused += wave1.count(h);
  EXPECT_EQ(reused, kMaxIdleConnectionsPerFile);

  // Moving a borrowed connection moves the loan: it goes back once, when its last holder ends.
  auto moved_from = borrow(file);
  auto handle = id_of(*moved_from);
  PooledConnection holder = std::move(moved_from);
  EXPECT_EQ(id_of(*holder), handle);
  holder = borrow(file);  // gives `handle` back
  EXPECT_NE(id_of(*holder), handle);
  EXPECT_EQ(id_of(*borrow(file)), handle);
}

TEST(DbPool, ConnectionsCarryTheApplicationPragmas) {
  testkit::ScratchDir dir;
  const auto file = dir / "nested" / "pragmas.db";
  auto conn = borrow(file, PoolOptions{.create_if_missing = true, .busy_timeout = std::chrono::milliseconds(1234)});
  EXPECT_EQ(text_of(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(*conn, "PRAGMA busy_timeout"), "1234");
  int load_extension = -1;
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &load_extension);
  EXPECT_EQ(load_extension, 0);
  auto handle = id_of(*conn);
  conn = borrow(dir / "elsewhere.db");  // gives the first one back
  // The busy timeout follows each borrower's options.
  auto again = borrow(file);
  ASSERT_EQ(id_of(*again), handle);
  EXPECT_EQ(text_of(*again, "PRAGMA busy_timeout"), "5000");
}

TEST(DbPool, HookRunsOncePerConnectionBeforeItIsHandedOut) {
  testkit::ScratchDir dir;
  const auto file = dir / "hooked.db";
  std::mutex mu;
  std::vector<sqlite3*> first_hook, second_hook;
  register_connection_hook(file, [&](Connection& c) -> Status {
    std::lock_guard lock(mu);
    first_hook.push_back(c.handle());
    return c.exec("CREATE TEMP TABLE IF NOT EXISTS hooked(x)");
  });
  sqlite3* a_handle = nullptr;
  {
    auto a = borrow(file);
    auto b = borrow(file);
    a_handle = a->handle();
    EXPECT_EQ(first_hook, (std::vector<sqlite3*>{a->handle(), b->handle()}));
    EXPECT_EQ(count_rows(*a, "temp.hooked"), 0);
  }
  {
    auto a = borrow(file);
    auto b = borrow(file);
    EXPECT_EQ(first_hook.size(), 2u);  // reused connections do not run it again
  }

  // A hook registered later runs on the idle connections before they are next handed out.
  register_connection_hook(file, [&](Connection& c) -> Status {
    std::lock_guard lock(mu);
    second_hook.push_back(c.handle());
    return {};
  });
  {
    auto a = borrow(file);
    EXPECT_EQ(second_hook, (std::vector<sqlite3*>{a->handle()}));
  }
  {
    auto a = borrow(file);
    EXPECT_EQ(second_hook.size(), 1u);
  }
  EXPECT_EQ(first_hook.size(), 2u);

  // A failing hook fails the borrow, and the connection it ran on is not handed out later.
  const auto failing = dir / "failing.db";
  std::atomic<int> runs{0};
  register_connection_hook(
      failing, [&](Connection&) -> Status { return ++runs == 1 ? Status(fail("extension missing")) : Status(); });
  auto refused = pooled_connection(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "extension missing");
  auto next = borrow(failing);
  EXPECT_EQ(runs.load(), 2);
  (void)a_handle;
}

TEST(DbPool, MissingFileWithoutCreateIsAnErrorAndCreatesNothing) {
  testkit::ScratchDir dir;
  const PoolOptions no_create{.create_if_missing = false};
  for (const auto& missing : {dir / "absent.db", dir / "no-folder" / "deeper" / "absent.db"}) {
    SCOPED_TRACE(missing.string());
    auto r = pooled_connection(missing, no_create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open sqlite database " + missing.string() +
                             ": error returned from database: (code: 14) unable to open database file");
    EXPECT_FALSE(stdfs::exists(missing));
    EXPECT_FALSE(stdfs::exists(stdfs::path(missing.string() + "-wal")));
  }
  EXPECT_FALSE(stdfs::exists(dir / "no-folder"));

  // An existing file opens without create_if_missing.
  { auto made = borrow(dir / "present.db"); }
  close_idle_connections(dir / "present.db");
  auto present = pooled_connection(dir / "present.db", no_create);
  EXPECT_TRUE(present) << present.error();
}

TEST(DbPool, GivenBackConnectionsReturnToAutocommitOrAreClosed) {
  testkit::ScratchDir dir;
  const auto file = dir / "tx.db";
  std::int64_t handle = 0;
  {
    auto conn = borrow(file);
    handle = id_of(*conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id))"));
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE; INSERT INTO p VALUES (1)"));
    ASSERT_TRUE(conn->in_transaction());
  }
  {
    auto conn = borrow(file);
    ASSERT_EQ(id_of(*conn), handle);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(count_rows(*conn, "p"), 0);
    // The rollback released the write lock: another connection can write at once.
    auto other = borrow(file, PoolOptions{.busy_timeout = std::chrono::milliseconds(0)});
    EXPECT_TRUE(other->exec("INSERT INTO p VALUES (2)"));
    // A borrower that turned foreign keys off hands back a connection that has them on again.
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = OFF"));
  }
  {
    auto conn = borrow(file);
    ASSERT_EQ(id_of(*conn), handle);
    EXPECT_EQ(text_of(*conn, "PRAGMA foreign_keys"), "1");
  }

  // A statement still stepping when its borrower leaves keeps the connection out of the pool.
  std::optional<Statement> lingering;
  ASSERT_TRUE(borrow(file)->exec("INSERT INTO p VALUES (3)"));
  {
    auto conn = borrow(file);
    ASSERT_EQ(id_of(*conn), handle);
    auto st = conn->prepare("SELECT id FROM p");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    lingering.emplace(std::move(*st));
  }
  EXPECT_NE(id_of(*borrow(file)), handle);
  lingering.reset();
}

// Full-text tables keep prepared statements of their own between queries; a connection that ran
// a full-text search goes back into the pool instead of being closed.
TEST(DbPool, ConnectionThatRanAFullTextSearchIsReused) {
  testkit::ScratchDir dir;
  const auto file = dir / "fts.db";
  std::int64_t handle = 0;
  {
    auto conn = borrow(file);
    handle = id_of(*conn);
    ASSERT_TRUE(conn->exec("CREATE VIRTUAL TABLE d USING fts5(body); INSERT INTO d VALUES ('alpha beta')"));
    auto hits = conn->query_int64("SELECT count(*) FROM d WHERE d MATCH 'alpha'");
    ASSERT_TRUE(hits && *hits == 1);
  }
  EXPECT_EQ(id_of(*borrow(file)), handle);
}

TEST(DbPool, ConnectionThatSawAFatalErrorIsNotReused) {
  testkit::ScratchDir dir;
  const auto file = dir / "broken.db";
  std::int64_t handle = 0;
  {
    auto conn = borrow(file);
    handle = id_of(*conn);
    ASSERT_TRUE(
        conn->exec("CREATE TABLE t(b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < 2000) INSERT INTO t SELECT randomblob(500) FROM n;"
                   "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  {
    auto conn = borrow(file);
    ASSERT_EQ(id_of(*conn), handle);
    ASSERT_TRUE(conn->exec("PRAGMA cache_size = 1"));
    // Damage every page after the first (the schema stays readable).
    const auto size = stdfs::file_size(file);
    {
      std::FILE* f = std::fopen(file.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, 4096, SEEK_SET);
      const std::string junk(size - 4096, '\x5a');
      std::fwrite(junk.data(), 1, junk.size(), f);
      std::fclose(f);
    }
    auto r = conn->query_int64("SELECT sum(length(b)) FROM t");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(code: 11)"), std::string::npos) << r.error();
  }
  EXPECT_NE(id_of(*borrow(file)), handle);
}

TEST(DbPool, ThreadsShareThePoolWithoutSharingAConnection) {
  testkit::ScratchDir dir;
  const auto file = dir / "threads.db";
  ASSERT_TRUE(borrow(file)->exec("CREATE TABLE t(thread INTEGER, n INTEGER)"));
  constexpr int kThreads = 12, kRounds = 40;
  std::mutex mu;
  std::set<sqlite3*> in_use, seen;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto conn = pooled_connection(file);
        if (!conn) {
          ++failures;
          continue;
        }
        sqlite3* h = (*conn)->handle();
        {
          std::lock_guard lock(mu);
          if (!in_use.insert(h).second) ++failures;  // handed to two borrowers at once
          seen.insert(h);
        }
        if (!(*conn)->exec("BEGIN IMMEDIATE") || !(*conn)->execute("INSERT INTO t VALUES (?1, ?2)", t, i) ||
            !(*conn)->exec("COMMIT"))
          ++failures;
        std::lock_guard lock(mu);
        in_use.erase(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_rows(*borrow(file), "t"), kThreads * kRounds);
  EXPECT_LE(seen.size(), static_cast<std::size_t>(kThreads) + 1);
}

TEST(DbPool, OneFileHasOnePoolWhateverItsPathSpelling) {
  testkit::ScratchDir dir;
  stdfs::create_directories(dir / "sub");
  stdfs::create_directory_symlink(dir / "sub", dir / "link");
  const auto file = dir / "one.db";
  std::int64_t handle = 0;
  { handle = id_of(*borrow(file)); }

  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir / "sub");
  const std::vector<stdfs::path> spellings = {
      dir / "sub" / ".." / "one.db",  dir / "." / "one.db", dir / "no-such" / ".." / "one.db",
      dir / "link" / ".." / "one.db",  // the link resolves to sub, whose parent is dir
      stdfs::path("..") / "one.db",
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.string());
    EXPECT_EQ(pool_key_path(spelling), pool_key_path(file));
    EXPECT_EQ(id_of(*borrow(spelling)), handle);
  }
  stdfs::current_path(cwd);
  EXPECT_FALSE(stdfs::exists(dir / "no-such"));

  // Another file has its own pool and its own connections.
  auto other = borrow(dir / "two.db");
  auto same = borrow(file);
  EXPECT_EQ(id_of(*same), handle);
  EXPECT_NE(id_of(*other), handle);
  EXPECT_TRUE(stdfs::exists(dir / "two.db"));
}

TEST(DbPool, ClosingIdleConnectionsAlsoRetiresBorrowedOnes) {
  testkit::ScratchDir dir;
  const auto file = dir / "retire.db";
  std::set<std::int64_t> before;
  {
    auto a = borrow(file);
    auto b = borrow(file);
    before = {id_of(*a), id_of(*b)};
  }
  auto borrowed = borrow(file);
  EXPECT_TRUE(before.contains(id_of(*borrowed)));
  EXPECT_EQ(close_idle_connections(file), 1u);
  borrowed = borrow(dir / "other.db");  // the retired connection is closed, not kept
  EXPECT_EQ(close_idle_connections(file), 0u);
  EXPECT_FALSE(before.contains(id_of(*borrow(file))));
  EXPECT_EQ(close_idle_connections(dir / "never-opened.db"), 0u);
}

TEST(DbPool, ApplicationConnectionUsesTheApplicationDatabase) {
  testkit::ScratchDir dir;
  testkit::ScopedEnv roaming("APPDATA", dir.path().string());
  paths::testing::reset_brand_profile();
  ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
  {
    auto conn = pooled_app_connection();
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(text_of(**conn, "PRAGMA journal_mode"), "wal");
  }
  EXPECT_TRUE(stdfs::exists(dir / "Veldra Fenn" / "veldra-fenn.db"));
  close_idle_connections(dir / "Veldra Fenn" / "veldra-fenn.db");
  paths::testing::reset_brand_profile();
}

// A connection left idle past its lifetime is closed by the pool's timer; the next borrower gets
// a new connection that sees everything the old one wrote.
TEST(DbPool, IdleConnectionsCloseAfterTheirLifetime) {
  testkit::ScratchDir dir;
  const auto file = dir / "lifetime.db";
  set_idle_connection_lifetime(std::chrono::milliseconds(50));
  std::int64_t first = 0;
  {
    auto conn = borrow(file);
    first = id_of(*conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE kept(x); INSERT INTO kept VALUES ('größe')"));
  }
  bool replaced = false;
  for (int i = 0; i < 100 && !replaced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto conn = borrow(file);
    replaced = id_of(*conn) != first;
    if (replaced) {
      EXPECT_EQ(text_of(*conn, "SELECT x FROM kept"), "größe");
    }
  }
  set_idle_connection_lifetime(kIdleConnectionLifetime);
  EXPECT_TRUE(replaced);
}

// After a burst of borrowers only the most recently used connection stays warm for the lifetime;
// the rest close after the surplus lifetime.
TEST(DbPool, ABurstLeavesOneWarmConnection) {
  testkit::ScratchDir dir;
  const auto file = dir / "burst.db";
  set_idle_connection_lifetime(std::chrono::hours(1));
  std::int64_t first_back = 0;
  std::set<std::int64_t> burst;
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) held.push_back(borrow(file));
    for (auto& c : held) burst.insert(id_of(*c));
    first_back = id_of(*held.back());
    held.pop_back();  // given back first
    held.clear();     // the others after it: the last of these is the warm one
  }
  EXPECT_EQ(idle_connections(file), 4u);
  bool settled = false;
  for (int i = 0; i < 200 && !settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settled = idle_connections(file) == 1;
  }
  EXPECT_TRUE(settled) << idle_connections(file) << " idle connections kept";
  auto warm = borrow(file);
  EXPECT_TRUE(burst.contains(id_of(*warm)));
  EXPECT_NE(id_of(*warm), first_back);
  auto fresh = borrow(file);
  EXPECT_FALSE(burst.contains(id_of(*fresh)));
  set_idle_connection_lifetime(kIdleConnectionLifetime);
}
