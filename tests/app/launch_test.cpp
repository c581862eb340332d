#include <gtest/gtest.h>

#include <filesystem>

#include "app/launch.hpp"
#include "paths/paths.hpp"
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

TEST(Launch, AssemblyAnswersCommandsWithoutAWindow) {
  paths::testing::reset_brand_profile();
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata("APPDATA", dir.path().string()), local("LOCALAPPDATA", (dir / "local").string());
  ASSERT_TRUE(app::prepare_data_migration("org.veldra.fenn.desktop.dev").go_on);
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop.dev", "0"});
  EXPECT_TRUE(assembly->dispatcher->problems().empty());
  ASSERT_TRUE(app::setup_application(*assembly));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Veldra Fenn.dev" / "workspaces"));
  EXPECT_EQ(assembly->table.call("app_get_host_platform", ipc::Json::object(), assembly->app).text, R"("linux")");
  paths::testing::reset_brand_profile();
}
