// Real processes: copies of `sleep` named like local AI services and the predecessor.
#include <gtest/gtest.h>

#include "migration/internal/processes.hpp"
#include "migration/migration_testkit.hpp"

namespace vf::migration {
namespace fs = std::filesystem;

TEST(MigrationProcesses, NameRules) {
  EXPECT_TRUE(is_predecessor_image(BrandProfile::Release, "/opt/x/veldra-orlix"));
  EXPECT_FALSE(is_predecessor_image(BrandProfile::Development, "/opt/x/veldra-orlix"));
  EXPECT_TRUE(is_predecessor_image(BrandProfile::Development, "C:\\Apps\\VeldraOrlix.exe"));
  EXPECT_TRUE(is_predecessor_image(BrandProfile::Release, "/tmp/VeldraOrlix_x86_64.AppImage (deleted)"));
  EXPECT_FALSE(is_predecessor_image(BrandProfile::Release, "/opt/veldra-orlix-helper"));
  EXPECT_FALSE(
      is_predecessor_image(BrandProfile::Development, "/Applications/Veldra Orlix.app/Contents/MacOS/VeldraOrlix"));
  EXPECT_TRUE(is_predecessor_image(BrandProfile::Release, "/Applications/Veldra Orlix.app/Contents/MacOS/VeldraOrlix"));
  EXPECT_EQ(strip_deleted_suffix(" \"/a/ollama (deleted)\" ", false), "/a/ollama");
  EXPECT_EQ(strip_deleted_suffix("C:\\A\\Ollama.EXE", true), "c:/a/ollama.exe");
}

TEST(MigrationProcesses, StopsServicesInMovedFoldersOnly) {
  testkit::ScratchDir dir;
  const auto folders = migration::testkit::linux_folders(dir.path());
  auto plan = *build_migration_plan(BrandProfile::Release, folders);
  auto check = local_ai_service_folders(plan.roots, folders, false);
  check.waits = StopWaits{std::chrono::milliseconds(20), 10, 50};
  const auto old_ai = dir.path() / ".local/share/VeldraOrlix/local-ai";

  migration::testkit::Child polite({migration::testkit::sleep_as(old_ai / "ollama").string(), "30"});
  // One ignores SIGTERM (an ignored signal stays ignored across exec) and must be killed.
  const auto stubborn_exe = migration::testkit::sleep_as(old_ai / "bin" / "llama-server");
  migration::testkit::Child stubborn({"/bin/sh", "-c", "trap '' TERM; exec '" + stubborn_exe.string() + "' 30"},
                                     stubborn_exe);
  // One whose executable file was deleted while it runs.
  const auto deleted_exe = migration::testkit::sleep_as(old_ai / "old" / "ollama");
  migration::testkit::Child deleted({deleted_exe.string(), "30"});
  fs::remove(deleted_exe);
  // A system-wide service is none of ours.
  migration::testkit::Child elsewhere({migration::testkit::sleep_as(dir.path() / "opt" / "ollama").string(), "30"});

  auto listed = describe_host_processes(check);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  auto stopped = stop_local_ai_services(check, true);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_FALSE(polite.running());
  EXPECT_FALSE(stubborn.running());
  EXPECT_FALSE(deleted.running());
  EXPECT_TRUE(elsewhere.running());
  EXPECT_TRUE(describe_host_processes(check)->empty());

  // A listed process whose id now runs another program is left alone.
  EXPECT_TRUE(stop_local_ai_process(
      HostProcess{static_cast<std::uint32_t>(elsewhere.pid), (old_ai / "ollama").string()}, true));
  EXPECT_TRUE(elsewhere.running());
}

TEST(MigrationProcesses, RunningPredecessorIsFound) {
  testkit::ScratchDir dir;
  EXPECT_FALSE(*is_predecessor_running(BrandProfile::Release));
  migration::testkit::Child predecessor(
      {migration::testkit::sleep_as(dir.path() / "bin" / "veldra-orlix").string(), "30"});
  EXPECT_TRUE(*is_predecessor_running(BrandProfile::Release));
  EXPECT_FALSE(*is_predecessor_running(BrandProfile::Development));
  const auto running = ensure_predecessor_closed(BrandProfile::Release);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "Close Veldra Orlix, then open Veldra Fenn again to finish moving your data.");
  EXPECT_EQ(running.error().kind, MigrationFailure::Kind::PredecessorRunning);
}

}  // namespace vf::migration
