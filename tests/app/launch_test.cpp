#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/internal/launch.hpp"
#include "paths/paths.hpp"
#include "sync/gates.hpp"
#include "testkit/scratch_testkit.hpp"
#include "turns/commands.hpp"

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

// What the loader maps for the program at start (ldd), checked to be a real answer.
std::string libraries_at_start() {
  int status = -1;
  std::string libraries = testkit::run_capture("ldd " VF_APP_EXE, &status);
  EXPECT_EQ(status, 0) << libraries;
  EXPECT_NE(libraries.find("libgtk-3"), std::string::npos) << libraries;
  return libraries;
}

}  // namespace

// The PDF and OCR libraries come with the engine module on the first document call, and Oniguruma
// with the first tokenizer: neither the program nor anything it links brings them in at start.
TEST(Launch, DocumentLibrariesAreNotLoadedAtStart) {
  const std::string libraries = libraries_at_start();
  for (const char* name : {"libpoppler", "libtesseract", "liblept", "libgomp", "libvf-pdf-engine", "libonig"})
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
}

// libcurl is opened on the first request, and with it its TLS, LDAP, SSH and SASL libraries.
TEST(Launch, HttpLibrariesAreNotLoadedAtStart) {
  const std::string libraries = libraries_at_start();
  for (const char* name : {"libcurl", "libgnutls", "libldap", "libssh2", "librtmp", "libsasl2"})
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
}

namespace {

ipc::Reply dispatch(const app::Assembly& assembly, std::string name, ipc::Json payload = ipc::Json::object()) {
  std::promise<ipc::Reply> promise;
  auto future = promise.get_future();
  assembly.dispatcher->invoke(ipc::CommandCall{
      std::move(name), std::move(payload), ipc::Resolver([&](ipc::Reply r) { promise.set_value(r); }), assembly.app});
  return future.get();
}

// A fresh storage profile over scratch data roots, reset again at the end.
struct ProfileFixture {
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  testkit::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
  std::filesystem::path product;
  explicit ProfileFixture(const std::string& identifier) {
    paths::testing::reset_brand_profile();
    EXPECT_TRUE(app::prepare_data_migration(identifier).go_on);
    product = paths::app_data_dir();
  }
  ~ProfileFixture() { paths::testing::reset_brand_profile(); }
};

}  // namespace

TEST(Launch, AssemblyAnswersCommandsWithoutAWindow) {
  ProfileFixture fx("org.veldra.fenn.desktop.dev");
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop.dev", "0"});
  EXPECT_EQ(assembly->dispatcher->problems(), std::vector<std::string>{});
  ASSERT_TRUE(app::setup_application(*assembly));
  EXPECT_TRUE(std::filesystem::is_directory(fx.product / "workspaces"));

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
}

TEST(Launch, UnreadableTurnQueueFileStopsSetup) {
  ProfileFixture fx("org.veldra.fenn.desktop.dev");
  std::filesystem::create_directories(fx.product / "prompt_queues.json");
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop.dev", "0"});
  const auto status = app::setup_application(*assembly);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to read prompt queues: Is a directory");
  EXPECT_FALSE(std::filesystem::exists(fx.product / "workspaces"));  // later steps did not run
}

TEST(Launch, SetupStopsWhenAFileHoldsTheWorkspacesName) {
  ProfileFixture fx("org.veldra.fenn.desktop");
  std::filesystem::create_directories(fx.product);
  testkit::write_text(fx.product / "workspaces", "not a folder");
  auto assembly = app::assemble(app::AppContext{"org.veldra.fenn.desktop", "0"});
  const auto status = app::setup_application(*assembly);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Failed to create managed workspace root: ", 0), 0u) << status.error();
  EXPECT_TRUE(assembly->app.states().has<turns::TurnQueueState>());    // the steps before it ran
  EXPECT_FALSE(assembly->app.states().has<sync::SyncRuntimeState>());  // the steps after it did not
  EXPECT_EQ(testkit::read_text(fx.product / "workspaces"), "not a folder");
}
