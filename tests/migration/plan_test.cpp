#include <gtest/gtest.h>

#include "migration/internal/plan.hpp"
#include "migration/migration_testkit.hpp"

namespace vf::migration {
namespace fs = std::filesystem;

namespace {

std::string describe(const MigrationPlan& plan) {
  std::string out;
  for (const auto& r : plan.roots)
    out += r.name + " " + r.old_path.string() + " -> " + r.new_path.string() + " " +
           std::string(transfer_text(r.transfer)) + "\n";
  return out;
}

}  // namespace

TEST(MigrationPlan, RootsPerProfileAndPlatform) {
  auto linux_home = migration::testkit::linux_folders("/h");
  auto windows = linux_home;
  windows.platform = Platform::Windows;
  windows.config = windows.data = "/h/AppData/Roaming";
  windows.local_data = windows.cache = windows.logs = "/h/AppData/Local";
  auto flatpak = linux_home;
  flatpak.flatpak_app_id = "org.veldra.fenn.desktop";
  struct Case {
    BrandProfile profile;
    PlatformFolders folders;
    const char* expected;
  };
  const Case cases[] = {
      // Fewer path components first: the home-folder state comes before the deeper folders.
      {BrandProfile::Release, linux_home,
       "app-state /h/.veldraorlix -> /h/.veldrafenn AtomicRename\n"
       "config /h/.local/share/VeldraOrlix -> /h/.local/share/Veldra Fenn AtomicRename\n"
       "local-data /h/.local/state/VeldraOrlix -> /h/.local/state/Veldra Fenn AtomicRename\n"},
      {BrandProfile::Development, linux_home,
       "config /h/.local/share/VeldraOrlix.dev -> /h/.local/share/Veldra Fenn.dev AtomicRename\n"
       "local-data /h/.local/state/VeldraOrlix.dev -> /h/.local/state/Veldra Fenn.dev AtomicRename\n"},
      {BrandProfile::Enterprise, linux_home,
       "config /h/.local/share/VeldraFennEnterpriseLegacy -> /h/.local/share/Veldra Fenn Enterprise AtomicRename\n"
       "local-data /h/.local/state/VeldraFennEnterpriseLegacy -> /h/.local/state/Veldra Fenn Enterprise AtomicRename\n"},
      {BrandProfile::Release, windows,
       "config /h/AppData/Roaming/VeldraOrlix -> /h/AppData/Roaming/Veldra Fenn WindowsConfigWithMcpDestination\n"
       "local-data /h/AppData/Local/VeldraOrlix -> /h/AppData/Local/Veldra Fenn AtomicRename\n"
       "windows-managed-mcp /h/.veldraorlix/mcp_servers -> /h/AppData/Roaming/Veldra Fenn/mcp_servers WindowsManagedMcp\n"},
      {BrandProfile::Development, windows,
       "config /h/AppData/Roaming/VeldraOrlix.dev -> /h/AppData/Roaming/Veldra Fenn.dev AtomicRename\n"
       "local-data /h/AppData/Local/VeldraOrlix.dev -> /h/AppData/Local/Veldra Fenn.dev AtomicRename\n"},
      {BrandProfile::LocalUpdate, windows,
       "config /h/AppData/Roaming/VeldraOrlix.localupdate -> /h/AppData/Roaming/Veldra Fenn.localupdate AtomicRename\n"
       "local-data /h/AppData/Local/VeldraOrlix.localupdate -> /h/AppData/Local/Veldra Fenn.localupdate AtomicRename\n"},
      {BrandProfile::Enterprise, windows,
       "config /h/AppData/Roaming/VeldraFennEnterpriseLegacy -> /h/AppData/Roaming/Veldra Fenn Enterprise AtomicRename\n"
       "local-data /h/AppData/Local/VeldraFennEnterpriseLegacy -> /h/AppData/Local/Veldra Fenn Enterprise AtomicRename\n"},
      {BrandProfile::Release, flatpak,
       "app-state /h/.veldraorlix -> /h/.veldrafenn AtomicRename\n"
       "config /h/.var/app/org.veldra.orlix/config/VeldraOrlix -> /h/.var/app/org.veldra.fenn.desktop/config/Veldra Fenn FlatpakCopy\n"
       "data /h/.var/app/org.veldra.orlix/data/VeldraOrlix -> /h/.var/app/org.veldra.fenn.desktop/data/Veldra Fenn FlatpakCopy\n"
       "cache /h/.var/app/org.veldra.orlix/cache/VeldraOrlix -> /h/.var/app/org.veldra.fenn.desktop/cache/Veldra Fenn FlatpakCopy\n"},
  };
  for (const auto& c : cases) {
    auto plan = build_migration_plan(c.profile, c.folders);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(describe(*plan), c.expected);
  }
  auto plan = build_migration_plan(BrandProfile::Release, linux_home);
  EXPECT_EQ(plan->database_path, "/h/.local/share/Veldra Fenn/veldra-fenn.db");
  EXPECT_EQ(plan->old_journal_dir, "/h/.local/share/VeldraOrlix/.veldra-fenn-migration");
}

TEST(MigrationPlan, JournalIsWrittenOnceAndChecked) {
  testkit::ScratchDir dir;
  auto plan = *build_migration_plan(BrandProfile::Release, migration::testkit::linux_folders(dir.path()));
  ASSERT_TRUE(ensure_migration_journal(plan));
  const auto file = plan.old_journal_dir / kJournalFileName;
  const auto text = testkit::read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"profile\": \"production\",\n  \"roots\": [\n    {\n"))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // A stale temporary file of an earlier crash is no obstacle; the same plan matches.
  migration::testkit::write(plan.old_journal_dir / ".journal-v1.json.x.tmp", "junk");
  EXPECT_TRUE(ensure_migration_journal(plan));

  auto other = text;
  other.replace(other.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  testkit::write_text(file, other);
  EXPECT_EQ(ensure_migration_journal(plan).error(), "Veldra Fenn found a different unfinished data migration.");
  auto dev = plan;
  dev.profile = BrandProfile::Development;
  testkit::write_text(file, text);
  EXPECT_EQ(ensure_migration_journal(dev).error(), "Veldra Fenn found a different unfinished data migration.");
  testkit::write_text(file, "{oops");
  EXPECT_TRUE(ensure_migration_journal(plan).error().starts_with("Veldra Fenn could not resume its data migration: "));

  const auto marker = dir.path() / "m";
  testkit::write_text(marker, "kept");
  ASSERT_TRUE(mark_step_done(marker));
  EXPECT_EQ(testkit::read_text(marker), "kept");
  ASSERT_TRUE(mark_step_done(dir.path() / "n"));
  EXPECT_EQ(testkit::read_text(dir.path() / "n"), "done\n");
}

}  // namespace vf::migration
