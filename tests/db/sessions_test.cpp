#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "db/connect.hpp"
#include "db/internal/sessions.hpp"
#include "db/pool.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;
using async::block_on;
using vf::json::Json;

namespace {

class RecordingSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard l(mu);
    lines.push_back(fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class DbSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    previous_ = log::set_sink(sink_);
  }
  void TearDown() override { log::set_sink(previous_); }

  std::string open(const std::string& path, std::optional<std::string> key = std::nullopt) {
    auto r = block_on(manager_.open(path, std::move(key)));
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }
  std::string select(const std::string& id, const std::string& sql) {
    auto r = block_on(manager_.select(id, sql, Json::array()));
    return r ? *r : r.error();
  }
  std::string execute(const std::string& id, const std::string& sql, Json values = nullptr) {
    auto r = block_on(manager_.execute(id, sql, std::move(values)));
    return r ? json::dump_compact(to_json(*r)) : r.error();
  }

  testkit::ScratchDir dir_;
  SqliteSessionManager manager_{[this]() -> Result<std::filesystem::path> { return dir_ / "data"; }};
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace

TEST_F(DbSessions, SessionsOwnSeparateConnections) {
  const auto a = open("notes.db");
  const auto b = open("notes.db");
  ASSERT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "notes.db"));
  EXPECT_EQ(execute(a, "CREATE TABLE n (v)"), R"({"rowsAffected":0,"lastInsertId":0})");
  // A transaction begun by one command stays open for the next ones on that session only.
  EXPECT_EQ(execute(a, "BEGIN; INSERT INTO n VALUES (1)"), R"({"rowsAffected":1,"lastInsertId":1})");
  EXPECT_EQ(select(b, "SELECT count(*) AS c FROM n"), R"([{"c":0}])");
  EXPECT_EQ(execute(a, "COMMIT"), R"({"rowsAffected":0,"lastInsertId":1})");
  EXPECT_EQ(select(b, "SELECT count(*) AS c FROM n"), R"([{"c":1}])");
  EXPECT_EQ(select(a, "PRAGMA journal_mode"), R"([{"journal_mode":"wal"}])");

  block_on(manager_.close(a));
  block_on(manager_.close("not-a-session"));
  EXPECT_EQ(select(a, "SELECT 1"), "SQLite session " + a + " not found");
  std::string upper = b;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(execute(upper, "SELECT 1"), "SQLite session " + upper + " not found");
  EXPECT_EQ(select(b, "SELECT 1 AS one"), R"([{"one":1}])");
}

TEST_F(DbSessions, ReplacementKeyClosesOlderSessionsOfThePath) {
  const auto absolute = (dir_ / "data" / "notes.db").string();
  const auto first = open("notes.db", "K");
  const auto unkeyed = open("notes.db");
  const auto other_path = open("other.db", "K");
  const auto other_key = open("notes.db", "L");
  EXPECT_TRUE(sink_->lines.empty());

  // The same file through the prefix, a relative and an absolute path text, with "." and
  // repeated separators.
  const auto second = open("sqlite:notes.db", "K");
  EXPECT_EQ(select(first, "SELECT 1"), "SQLite session " + first + " not found");
  const auto third = open((dir_ / "data" / "." / "" / "notes.db").string(), "K");
  EXPECT_EQ(select(second, "SELECT 1"), "SQLite session " + second + " not found");
  const auto fourth = open("sqlite:" + absolute, "K");
  EXPECT_EQ(select(third, "SELECT 1"), "SQLite session " + third + " not found");
  EXPECT_EQ(sink_->lines,
            std::vector<std::string>(
                3, "WARN sqlite.session: Closed 1 stale SQLite frontend session(s) for reopened database."));
  for (const auto& id : {unkeyed, other_path, other_key, fourth})
    EXPECT_EQ(select(id, "SELECT 1 AS one"), R"([{"one":1}])");

  // A failed open removes nothing.
  testkit::write_text(dir_ / "data" / "blocker", "x");
  auto failed = block_on(manager_.open("blocker/notes.db", "K"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to create sqlite directory ")) << failed.error();
  EXPECT_EQ(select(fourth, "SELECT 1 AS one"), R"([{"one":1}])");
  EXPECT_EQ(block_on(manager_.size()), 4u);
  // An empty key is a key like any other.
  const auto empty1 = open("notes.db", "");
  open("notes.db", "");
  EXPECT_EQ(select(empty1, "SELECT 1"), "SQLite session " + empty1 + " not found");
}

// A connection kept as a spare (the one that migrated the database) becomes the next session's on
// its database, once, configured as a session's own; another database's session, a later one and a
// spare left in a transaction do not get it.
TEST_F(DbSessions, ASpareConnectionGoesToTheNextSessionOnItsDatabaseOnce) {
  std::filesystem::create_directories(dir_ / "data");
  const auto notes = dir_ / "data" / "notes.db";
  register_connection_hook(notes, [](Connection& c) { return c.exec("CREATE TEMP TABLE IF NOT EXISTS hooked (v)"); });
  // The spare is told apart by a temporary table only its own connection sees.
  const auto keep = [&](std::string_view then) {
    auto c = connect_sqlite_file(notes, default_open_options(10, true), Threading::OwnerOnly);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TEMP TABLE spare (v); INSERT INTO spare VALUES (7)"));
    if (!then.empty()) {
      ASSERT_TRUE(c->exec(then));
    }
    manager_.keep_spare(notes, std::move(*c));
  };
  const auto has_spare = [&](const std::string& id) { return select(id, "SELECT v FROM spare") == R"([{"v":7}])"; };

  keep("");
  const auto other = open("other.db");
  EXPECT_FALSE(has_spare(other));
  const auto first = open("sqlite:notes.db");
  EXPECT_TRUE(has_spare(first));
  EXPECT_EQ(select(first, "PRAGMA busy_timeout"), R"([{"timeout":5000}])");
  EXPECT_EQ(select(first, "SELECT count(*) AS n FROM temp.sqlite_schema WHERE name = 'hooked'"), R"([{"n":1}])");
  EXPECT_EQ(execute(first, "CREATE TABLE n (v)"), R"({"rowsAffected":0,"lastInsertId":0})");
  EXPECT_FALSE(has_spare(open("notes.db")));

  // One holding the write lock is closed, not kept: the next session writes at once.
  keep("BEGIN IMMEDIATE");
  const auto next = open("notes.db");
  EXPECT_FALSE(has_spare(next));
  EXPECT_EQ(execute(next, "INSERT INTO n VALUES (1)"), R"({"rowsAffected":1,"lastInsertId":1})");
}

namespace {
// Polls until the condition holds (at most ten seconds).
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

struct ShortIdleLifetime {
  ShortIdleLifetime() { set_idle_connection_lifetime(std::chrono::milliseconds(50)); }
  ~ShortIdleLifetime() { set_idle_connection_lifetime(kIdleConnectionLifetime); }
};
}  // namespace

// An idle session lets its connection go and opens it again for its next statement: the page sees
// the same data, last row id and foreign-key setting; an open transaction keeps the connection; a
// file removed meanwhile is an error, and nothing is created in its place.
TEST_F(DbSessions, IdleConnectionIsLetGoAndReopenedUnseen) {
  ShortIdleLifetime lifetime;
  const auto file = dir_ / "data" / "notizen-größe.db";
  const auto a = open("notizen-größe.db");
  EXPECT_EQ(execute(a, "CREATE TABLE n (id INTEGER PRIMARY KEY, v TEXT, p INTEGER REFERENCES n(id))"),
            R"({"rowsAffected":0,"lastInsertId":0})");
  EXPECT_EQ(execute(a, "INSERT INTO n (v) VALUES ('größe')"), R"({"rowsAffected":1,"lastInsertId":1})");
  EXPECT_EQ(execute(a, "PRAGMA foreign_keys=OFF"), R"({"rowsAffected":0,"lastInsertId":1})");
  EXPECT_EQ(execute(a, "BEGIN; INSERT INTO n (v) VALUES ('zwei')"), R"({"rowsAffected":1,"lastInsertId":2})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(manager_.connected_count(), 1u) << "an open transaction keeps its connection";
  EXPECT_EQ(execute(a, "COMMIT"), R"({"rowsAffected":0,"lastInsertId":2})");

  ASSERT_TRUE(eventually([&] { return manager_.connected_count() == 0; }));
  EXPECT_EQ(select(a, "SELECT last_insert_rowid() AS r, (SELECT group_concat(v) FROM n) AS v"),
            R"([{"r":2,"v":"größe,zwei"}])");
  EXPECT_EQ(manager_.connected_count(), 1u);
  EXPECT_EQ(select(a, "PRAGMA foreign_keys"), R"([{"foreign_keys":0}])");
  EXPECT_EQ(execute(a, "INSERT INTO n (v, p) VALUES ('ohne', 99)"), R"({"rowsAffected":1,"lastInsertId":3})");

  ASSERT_TRUE(eventually([&] { return manager_.connected_count() == 0; }));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  EXPECT_EQ(select(a, "SELECT 1"), "Failed to open sqlite database " + file.string() + ": the file no longer exists");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A session whose connection holds state of its own keeps it while a plain session beside it
// lets its connection go.
TEST_F(DbSessions, ConnectionStateOfItsOwnKeepsTheConnection) {
  ShortIdleLifetime lifetime;
  struct Case {
    const char* statement;
    const char* check;
    const char* expected;
  };
  const Case cases[] = {
      {"CREATE TEMP TABLE t(x)", "SELECT count(*) AS c FROM t", R"([{"c":0}])"},
      {"ATTACH ':memory:' AS other", "SELECT count(*) AS c FROM other.sqlite_master", R"([{"c":0}])"},
      {"PRAGMA cache_size=123", "PRAGMA cache_size", R"([{"cache_size":123}])"},
      {"SELECT changes()", "SELECT changes() AS c", R"([{"c":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto kept = open("state.db");
    const auto plain = open("state.db");
    EXPECT_EQ(execute(plain, "CREATE TABLE IF NOT EXISTS r (x); INSERT INTO r VALUES ('ü')").substr(0, 17),
              R"({"rowsAffected":1)");
    EXPECT_EQ(execute(kept, "INSERT INTO r VALUES ('ö')").substr(0, 17), R"({"rowsAffected":1)");
    execute(kept, c.statement);
    ASSERT_TRUE(eventually([&] { return manager_.connected_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(manager_.connected_count(), 1u);
    EXPECT_EQ(select(kept, c.check), c.expected);
    EXPECT_EQ(select(plain, "SELECT count(*) AS c FROM r WHERE x = 'ü'").substr(0, 6), R"([{"c":)");
    block_on(manager_.close(kept));
    block_on(manager_.close(plain));
  }
}
