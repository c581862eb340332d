/*
 * Drives the database commands through the command table, from JSON arguments to the exact reply
 * text. The fixture points APPDATA at a scratch folder and registers a session manager with the
 * app handle, where the session commands look up the id that sqlite_open returned. Most tests wait
 * for each reply in turn; the last one invokes commands without waiting, to show that work on a
 * session runs away from the caller and stays in order.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <mutex>

#include "db/app_db.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using vf::json::Json;

namespace {

class DbCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The brand profile is process-wide and may have been set by another test, so it is reset
    // before being initialized and again in TearDown.
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
    db::register_commands(table_);
    // The session commands need this state; a handle without it gets the "never registered" error
    // checked at the end of SessionCommandsRoundTrip.
    app_.manage(db::make_sqlite_session_manager());
  }
  void TearDown() override { paths::testing::reset_brand_profile(); }

  ipc::Reply call(std::string_view name, Json payload) { return table_.call(name, std::move(payload), app_); }

  testkit::ScratchDir dir_;
  // Initialized from dir_, so it has to stay below it.
  testkit::ScopedEnv roaming_{"APPDATA", dir_.path().string()};
  ipc::CommandTable table_;
  ipc::AppHandle app_;
};

}  // namespace

TEST_F(DbCommands, PrepareCreatesTheApplicationDatabase) {
  auto first = call("app_db_prepare", Json::object());
  ASSERT_TRUE(first.ok()) << first.text;
  // Just the beginning is compared, because the list of applied migrations follows and is not
  // pinned here.
  EXPECT_TRUE(
      first.text.starts_with(R"({"currentVersion":79,"legacyMigrationsRequired":false,"freshBaselineApplied":true,)"))
      << first.text;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Veldra Fenn" / "veldra-fenn.db"));
  // The second run finds the database at the current version: the baseline is not applied again
  // and the migration list is empty.
  auto again = call("app_db_prepare", {{"allowNewerMigrationVersion", true}});
  EXPECT_EQ(
      again.text,
      R"({"currentVersion":79,"legacyMigrationsRequired":false,"freshBaselineApplied":false,"appliedMigrations":[]})");
  // The page's session opened next is configured as any session (it takes the migrations' connection).
  auto opened = call("sqlite_open", {{"path", "sqlite:veldra-fenn.db"}, {"staleSessionReplacementKey", nullptr}});
  ASSERT_TRUE(opened.ok()) << opened.text;
  const auto id = opened.value()["sessionId"].get<std::string>();
  EXPECT_EQ(call("sqlite_select", {{"sessionId", id}, {"sql", "PRAGMA busy_timeout"}}).text, R"([{"timeout":5000}])");
  EXPECT_EQ(call("sqlite_select", {{"sessionId", id}, {"sql", "SELECT count(*) AS n FROM conversations"}}).text,
            R"([{"n":0}])");
  // A string is not accepted for a boolean. The error names the argument and the command, and the
  // rest of the text is left open.
  auto bad = call("app_db_prepare", {{"allowNewerMigrationVersion", "yes"}});
  EXPECT_EQ(bad.kind, ipc::Reply::Kind::Error);
  EXPECT_TRUE(bad.text.starts_with("invalid args `allowNewerMigrationVersion` for command `app_db_prepare`: "))
      << bad.text;
  auto path = db::app_database_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "Veldra Fenn" / "veldra-fenn.db");
}

TEST_F(DbCommands, SessionCommandsRoundTrip) {
  auto opened = call("sqlite_open", {{"path", "sqlite:notes.db"}, {"staleSessionReplacementKey", nullptr}});
  ASSERT_TRUE(opened.ok()) << opened.text;
  const auto id = opened.value()["sessionId"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Veldra Fenn" / "notes.db"));

  auto made = call("sqlite_execute",
                   {{"sessionId", id}, {"sql", "CREATE TABLE n (a, b); INSERT INTO n VALUES (1, 2)"}});
  // The text holds two statements and both run; the counts are those left by the INSERT.
  EXPECT_EQ(made.text, R"({"rowsAffected":1,"lastInsertId":1})");
  // Shows how JSON values are bound: true becomes the integer 1, and an object becomes its JSON
  // text.
  auto inserted = call("sqlite_execute",
                       {{"sessionId", id}, {"sql", "INSERT INTO n VALUES (?1, ?2)"}, {"values", {true, {{"k", 1}}}}});
  EXPECT_EQ(inserted.text, R"({"rowsAffected":1,"lastInsertId":2})");
  auto rows = call("sqlite_select", {{"sessionId", id}, {"sql", "SELECT b, a FROM n WHERE a >= ?"}, {"values", {1}}});
  // The query asks for b before a, but the reply has the keys in alphabetical order. The second
  // row matches a >= 1 because true was stored as 1.
  EXPECT_EQ(rows.text, R"([{"a":1,"b":2},{"a":1,"b":"{\"k\":1}"}])");

  auto not_array = call("sqlite_select", {{"sessionId", id}, {"sql", "SELECT 1"}, {"values", "x"}});
  EXPECT_EQ(not_array.kind, ipc::Reply::Kind::Error);
  EXPECT_TRUE(not_array.text.starts_with("invalid args `values` for command `sqlite_select`: ")) << not_array.text;

  auto closed = call("sqlite_close", {{"sessionId", id}});
  EXPECT_EQ(closed.text, "null");
  // Closing a session that is already closed is not an error, whereas selecting from it is.
  EXPECT_EQ(call("sqlite_close", {{"sessionId", id}}).text, "null");
  EXPECT_EQ(call("sqlite_select", {{"sessionId", id}, {"sql", "SELECT 1"}}).text,
            "SQLite session " + id + " not found");
  EXPECT_EQ(call("sqlite_close", Json::object()).text,
            "invalid args `sessionId` for command `sqlite_close`: command sqlite_close missing required key sessionId");

  // A handle with no session manager, to reach the error for missing state.
  ipc::AppHandle bare;
  EXPECT_EQ(table_.call("sqlite_open", Json{{"path", "x.db"}}, bare).text,
            "state `sessions` for command `sqlite_open` was never registered with the application");
}

// The session commands only read their arguments on the calling (window) thread: the caller gets
// control back while the statement still runs, and the answer arrives from the worker. Calls on one
// session are answered in the order they were made.
TEST_F(DbCommands, SessionCommandsReturnBeforeTheirStatementsFinish) {
  auto opened = call("sqlite_open", {{"path", "sqlite:slow.db"}});
  ASSERT_TRUE(opened.ok()) << opened.text;
  const auto id = opened.value()["sessionId"].get<std::string>();

  // A SQL function on the session's connection that blocks until the test releases it.
  auto session = app_.state<db::SqliteSessionManager>()->find_now(id);
  ASSERT_TRUE(session);
  std::promise<void> release;
  // SQLite keeps a bare pointer to this future as the function's user data, so it must live for as
  // long as a statement can call gate().
  std::shared_future<void> released = release.get_future().share();
  // It must not capture anything, since SQLite takes a plain function pointer; the future comes in
  // through the user data instead.
  auto gate = [](sqlite3_context* ctx, int, sqlite3_value**) {
    auto* f = static_cast<std::shared_future<void>*>(sqlite3_user_data(ctx));
    // Bounded, so a handler that wrongly waits makes the test fail instead of hang.
    const bool opened = f->wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    sqlite3_result_text(ctx, opened ? "released" : "timed out", -1, SQLITE_TRANSIENT);
  };
  ASSERT_EQ(
      sqlite3_create_function(session->connection.handle(), "gate", 0, SQLITE_UTF8, &released, gate, nullptr, nullptr),
      SQLITE_OK);
  // Gives up the test's own pointer, so that from here on the session is used through the commands
  // alone.
  session.reset();

  std::mutex mu;
  std::vector<std::string> answers;
  std::promise<void> all_answered;
  // Runs on whichever thread answers, hence the lock. The promise is set at exactly the third
  // answer, because setting it twice would throw.
  const auto record = [&](ipc::Reply reply) {
    std::lock_guard lock(mu);
    answers.push_back(reply.text);
    if (answers.size() == 3) all_answered.set_value();
  };
  const auto invoke = [&](std::string_view name, Json payload) {
    ASSERT_TRUE(table_.invoke(ipc::CommandCall{std::string(name), std::move(payload), ipc::Resolver(record), app_}));
  };
  invoke("sqlite_select", {{"sessionId", id}, {"sql", "SELECT gate() AS g"}});
  invoke("sqlite_execute", {{"sessionId", id}, {"sql", "CREATE TABLE t (x); INSERT INTO t VALUES (7)"}});
  // Can only succeed after the statement before it has created and filled the table, so its result
  // depends on the order too.
  invoke("sqlite_select", {{"sessionId", id}, {"sql", "SELECT x FROM t"}});
  {
    std::lock_guard lock(mu);
    // Nothing can have been answered, as the first statement is still waiting in gate(). If invoke
    // ran it on this thread instead, gate() would give up after 30 seconds and its "timed out"
    // answer would already be in the list.
    EXPECT_TRUE(answers.empty()) << "answered before the statement could finish";
  }
  release.set_value();
  all_answered.get_future().wait();
  // Read without the lock: all three answers are in, and waiting on the promise makes them visible
  // to this thread.
  EXPECT_EQ(answers, (std::vector<std::string>{R"([{"g":"released"}])", R"({"rowsAffected":1,"lastInsertId":1})",
                                               R"([{"x":7}])"}));

  // Errors found while reading the arguments are still answered at once.
  auto missing = call("sqlite_execute", {{"sessionId", id}});
  EXPECT_EQ(missing.text,
            "invalid args `sql` for command `sqlite_execute`: command sqlite_execute missing required key sql");
  EXPECT_EQ(call("sqlite_close", {{"sessionId", id}}).text, "null");
}
