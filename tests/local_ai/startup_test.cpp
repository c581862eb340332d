#include "local_ai/startup.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "db/app_db.hpp"
#include "db/sqlite.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/server_fakes_testkit.hpp"

namespace vf::local_ai {
namespace stdfs = std::filesystem;

namespace {

std::string local_ai_log() { return stdfs::exists(local_ai_log_path()) ? testkit::read_text(local_ai_log_path()) : ""; }

db::Connection app_db() { return db::open_app_database(db::default_open_options(5, false)).value(); }

}  // namespace

TEST(LocalAiStartup, SavedStateDecidesTheStart) {
  struct Case {
    const char* schema;  // statements run on a fresh database
    bool allowed;
  };
  const char* table =
      "CREATE TABLE managed_services (id TEXT PRIMARY KEY, desired_state TEXT NOT NULL DEFAULT 'stopped', "
      "autostart INTEGER NOT NULL DEFAULT 0);";
  const std::string t(table);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},                                                                         // no table
      {"CREATE TABLE managed_services (id TEXT PRIMARY KEY, autostart INTEGER);", true},  // no desired_state column
      {t, true},                                                                          // no row
      {t + "INSERT INTO managed_services (id) VALUES ('local-ai-llamacpp');", false},     // the defaults
      {t + "INSERT INTO managed_services VALUES ('local-ai-llamacpp', 'running', 1);", true},
      {t + "INSERT INTO managed_services VALUES ('local-ai-llamacpp', 'running', 0);", false},
      {t + "INSERT INTO managed_services VALUES ('local-ai-llamacpp', 'Running', 1);", false},
      {t + "INSERT INTO managed_services VALUES ('local-ai-llamacpp', 'running', 7);", true},
      {t + "INSERT INTO managed_services VALUES ('local-ai-ollama', 'running', 1);", true},  // other rows do not count
      {"CREATE TABLE managed_services (id TEXT, desired_state, autostart);"
       "INSERT INTO managed_services VALUES ('local-ai-llamacpp', NULL, 'yes');",
       true},  // neither value readable: as NULL
      {"CREATE TABLE managed_services (id TEXT, desired_state, autostart);"
       "INSERT INTO managed_services VALUES ('local-ai-llamacpp', 5, 0);",
       false},
  };
  for (const auto& [schema, allowed] : cases) {
    auto connection = db::Connection::open_memory().value();
    ASSERT_TRUE(connection.exec(schema)) << schema;
    auto decided = managed_startup_allowed(connection, "local-ai-llamacpp");
    ASSERT_TRUE(decided) << schema << ": " << decided.error();
    EXPECT_EQ(*decided, allowed) << schema;
  }

  // Any other database error ends the check.
  auto connection = db::Connection::open_memory().value();
  ASSERT_TRUE(
      connection.exec("CREATE VIEW managed_services AS SELECT 1 AS id, 2 AS desired_state, nosuch(3) AS autostart"));
  auto broken = managed_startup_allowed(connection, "local-ai-llamacpp");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().starts_with("Failed to read startup state for managed local AI service local-ai-llamacpp: "))
      << broken.error();
  EXPECT_TRUE(is_missing_managed_services_schema("error returned from database: (code: 1) no such column: autostart"));
  EXPECT_FALSE(is_missing_managed_services_schema("no such column: id"));
}

TEST(LocalAiStartup, LaunchStartsTheServerWhenEverythingIsThere) {
  testkit::ServerFakes fx;
  async::block_on(run_managed_local_ai_startup());
  EXPECT_NE(local_ai_log().find("[INFO] managed LLaMA.cpp is not installed; skipping startup"), std::string::npos);

  fx.install_llamacpp();
  async::block_on(run_managed_local_ai_startup());
  EXPECT_NE(local_ai_log().find("[INFO] managed LLaMA.cpp has no downloaded models; skipping startup"),
            std::string::npos);

  fx.add_model("owner/a/x.gguf");
  {
    auto db = app_db();
    ASSERT_TRUE(
        db.exec("CREATE TABLE managed_services (id TEXT PRIMARY KEY, desired_state TEXT NOT NULL DEFAULT "
                "'stopped', autostart INTEGER NOT NULL DEFAULT 0);"
                "INSERT INTO managed_services (id) VALUES ('local-ai-llamacpp');"));
  }
  async::block_on(run_managed_local_ai_startup());
  EXPECT_NE(local_ai_log().find("[INFO] managed llamacpp startup skipped by saved service state"), std::string::npos);
  EXPECT_TRUE(fx.records().empty());

  ASSERT_TRUE(app_db().exec("UPDATE managed_services SET desired_state = 'running', autostart = 1"));
  async::block_on(run_managed_local_ai_startup());
  EXPECT_EQ(fx.records().size(), 1u);
  EXPECT_TRUE(async::block_on(llamacpp_reachable()));
}

TEST(LocalAiStartup, FailedStartIsOneWarning) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  fx.start_foreign_llamacpp();
  ASSERT_TRUE(testkit::eventually([] { return async::block_on(llamacpp_reachable()); }));
  async::block_on(run_managed_local_ai_startup());
  const auto log = local_ai_log();
  const std::string warning =
      "[WARN] managed local AI startup skipped: Local AI is already running outside Veldra Fenn.";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARN] managed local AI startup skipped"), log.rfind("[WARN] managed local AI startup skipped"));
}

}  // namespace vf::local_ai
