#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/launch.hpp"
#include "paths/paths.hpp"
#include "sync/gates.hpp"
#include "turns/commands.hpp"
#include "testkit/scratch.hpp"

using namespace vf;

TEST(Launch, UnknownIdentifierRefusesTheLaunchWithStatusZero) {
  testkit::ScratchDir dir;
  int status = -1;
  const std::string out = testkit::run_capture(
      "env -u DISPLAY -u WAYLAND_DISPLAY VF_APP_IDENTIFIER=org.veldra.fenn.desktop.DEV APPDATA=" + dir.path().string() +
          " LOCALAPPDATA=" + dir.path().string() + " " VF_APP_EXE " 2>&1",
      &status);
  EXPECT_EQ(out, "Veldra Fenn could not start: Veldra Fenn could not confirm its app profile.\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing was created
}

namespace {

ipc::Reply dispatch(const app::Assembly& assembly, std::string name, ipc::Json payload = ipc::Json::object()) {
  std::promise<ipc::Reply> promise;
  auto future = promise.get_future();
  assembly.dispatcher->invoke(ipc::CommandCall{std::move(name), std::move(payload),
                                               ipc::Resolver([&](ipc::Reply r) { promise.set_value(r); }),
                                               assembly.app});
  return future.get();
}

}  // namespace

TEST(Launch, AssemblyAnswersCommandsWithoutAWindow) {
  paths::testing::reset_brand_profile();
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata("APPDATA", dir.path().string()), local("LOCALAPPDATA", (dir / "local").string());
  ASSERT_TRUE(app::prepare_data_migration("org.veldra.fenn.desktop.dev").go_on);
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop.dev", "0"});
  EXPECT_EQ(assembly->dispatcher->problems(), std::vector<std::string>{});
  ASSERT_TRUE(app::setup_application(*assembly));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Veldra Fenn.dev" / "workspaces"));

  EXPECT_EQ(dispatch(*assembly, "app_get_host_platform").text, R"("linux")");
  const ipc::Reply log_path = dispatch(*assembly, "app_get_log_path");
  ASSERT_TRUE(log_path.ok()) << log_path.text;
  EXPECT_TRUE(std::filesystem::exists(log_path.value().get<std::string>()));
  const ipc::Reply mounts = dispatch(*assembly, "get_mount_allowlist");
  ASSERT_TRUE(mounts.ok()) << mounts.text;
  EXPECT_NE(mounts.text.find("workspaces"), std::string::npos);
  EXPECT_EQ(dispatch(*assembly, "sync_set_database_ready", {{"ready", true}}).text, "null");
  EXPECT_EQ(dispatch(*assembly, "turn_queue_snapshots").text, "[]");
  EXPECT_EQ(dispatch(*assembly, "scheduled_jobs_refresh").text, "null");
  EXPECT_EQ(dispatch(*assembly, "list_bots").text, "[]");
  paths::testing::reset_brand_profile();
}

TEST(Launch, UnreadableTurnQueueFileStopsSetup) {
  paths::testing::reset_brand_profile();
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata("APPDATA", dir.path().string()), local("LOCALAPPDATA", (dir / "local").string());
  ASSERT_TRUE(app::prepare_data_migration("org.veldra.fenn.desktop.dev").go_on);
  std::filesystem::create_directories(dir / "Veldra Fenn.dev" / "prompt_queues.json");
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop.dev", "0"});
  const auto status = app::setup_application(*assembly);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to read prompt queues: Is a directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "Veldra Fenn.dev" / "workspaces"));  // later steps did not run
  paths::testing::reset_brand_profile();
}

TEST(Launch, SetupStopsWhenAFileHoldsTheWorkspacesName) {
  paths::testing::reset_brand_profile();
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata("APPDATA", dir.path().string()), local("LOCALAPPDATA", (dir / "local").string());
  ASSERT_TRUE(app::prepare_data_migration("org.veldra.fenn.desktop").go_on);
  std::filesystem::create_directories(dir / "Veldra Fenn");
  testkit::write_text(dir / "Veldra Fenn" / "workspaces", "not a folder");
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop", "0"});
  const auto status = app::setup_application(*assembly);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Failed to create managed workspace root: ", 0), 0u) << status.error();
  EXPECT_TRUE(assembly->app.states().has<turns::TurnQueueState>());  // the steps before it ran
  EXPECT_FALSE(assembly->app.states().has<sync::SyncRuntimeState>());  // the steps after it did not
  EXPECT_EQ(testkit::read_text(dir / "Veldra Fenn" / "workspaces"), "not a folder");
  paths::testing::reset_brand_profile();
}
