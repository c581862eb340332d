// The whole move on a fixture home, with a private runtime folder for the lock.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "migration/driver.hpp"
#include "migration/migration_testkit.hpp"

namespace vf::migration {
namespace fs = std::filesystem;
using migration::testkit::write;

namespace {

// Runs prepare_data_migration_with on a scratch home and checks what ends up on disk and which
// failure comes back. Tests write data under the predecessor's folder names, start the move and
// then read the new names, the journal markers and the database. The journal lies in the
// configuration root and travels with it, which is how an interrupted move is picked up again. A
// failure carries a text and a kind, and data_migration_failure_display_text turns them into the
// notice for the user.
constexpr std::string_view kGeneralNotice =
    "Veldra Fenn could not finish preparing your existing data. Close any open copy of the app and try again. Your "
    "data was not copied or deleted.";

// The members build on each other: runtime, folders and both config paths derive from dir, so dir
// has to stay first. It is also destroyed last, after the environment variable has been restored.
struct Home {
  testkit::ScratchDir dir;
  testkit::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
  PlatformFolders folders = migration::testkit::linux_folders(dir.path() / "home");
  fs::path old_config = folders.config / "VeldraOrlix";
  fs::path new_config = folders.config / "Veldra Fenn";
  // Creates only the runtime folder. The home folder is left to the tests, since one of them
  // checks that a start without old data creates nothing.
  Home() { fs::create_directories(dir.path() / "run"); }

  // The predecessor's database with committed pages still in its WAL file.
  void predecessor_database() {
    fs::create_directories(old_config);
    const auto build = dir.path() / "build.py";
    // Automatic checkpoints are off and the files are copied while the connection is still open.
    // Closing the last connection would write the pages into the main file and remove the WAL, and
    // the fixture would lose its point.
    testkit::write_text(build, R"py(
import shutil, sqlite3, sys
src, dst = sys.argv[1], sys.argv[2]
con = sqlite3.connect(src)
con.execute('PRAGMA journal_mode=WAL')
con.execute('PRAGMA wal_autocheckpoint=0')
con.executescript("""
CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO sync_meta VALUES ('capture_suspended', '0');
CREATE TABLE bots (id TEXT PRIMARY KEY, workspace_path TEXT);
""")
con.execute("INSERT INTO bots VALUES ('b1', ?)", (sys.argv[3],))
con.commit()
for suffix in ('', '-wal', '-shm'):
    shutil.copyfile(src + suffix, dst + suffix)
)py");
    // The third argument is a path below the old configuration root, stored in bots so that the
    // move has something to rewrite. Error output is merged in, so an empty result means the
    // script ran through.
    const auto out = testkit::run_capture("python3 '" + build.string() + "' '" + (dir.path() / "src.db").string() +
                                          "' '" + (old_config / "veldra-orlix.db").string() + "' '" +
                                          (old_config / "workspaces" / "w1").string() + "' 2>&1");
    ASSERT_EQ(out, "");
    // Proves that there is content in the WAL; with an empty one the test would also pass if the
    // move dropped that file.
    ASSERT_TRUE(fs::file_size(old_config / "veldra-orlix.db-wal") > 0);
  }
};

}  // namespace

TEST(MigrationDriver, ProductionHomeMovesEndToEnd) {
  Home h;
  h.predecessor_database();
  // Together with the database, the files written here cover all three roots: configuration, local
  // data and the dot folder in the home.
  write(h.old_config / "workspaces" / "w1" / "notes.txt", "n");
  write(h.folders.local_data / "VeldraOrlix" / "logs" / "app.log", "log");
  write(h.folders.home / ".veldraorlix" / "state.json", "{}");
  auto moved = prepare_data_migration_with(BrandProfile::Release, h.folders);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_FALSE(fs::exists(h.old_config));
  EXPECT_FALSE(fs::exists(h.folders.home / ".veldraorlix"));
  EXPECT_EQ(testkit::read_text(h.folders.home / ".veldrafenn" / "state.json"), "{}");
  EXPECT_EQ(testkit::read_text(h.folders.local_data / "Veldra Fenn" / "logs" / "app.log"), "log");
  EXPECT_FALSE(fs::exists(h.new_config / "veldra-orlix.db"));
  const auto journal = h.new_config / ".veldra-fenn-migration";
  // One marker for each finished step and one for the whole move. A later start reads the journal
  // to learn what is already done.
  for (const char* marker : {"steps-v1/config", "steps-v1/local-data", "steps-v1/app-state", "steps-v1/database-files",
                             "steps-v1/database-paths", "complete-v1"})
    EXPECT_TRUE(fs::exists(journal / marker)) << marker;
  {
    // Both rows were committed only to the WAL, so finding them here shows that its pages came
    // along under the new file name.
    auto conn = db::Connection::open(h.new_config / "veldra-fenn.db", {});
    ASSERT_TRUE(conn) << conn.error();
    auto st = conn->prepare("SELECT workspace_path FROM bots UNION ALL SELECT value FROM sync_meta");
    std::vector<std::string> values;
    while (*st->step()) values.push_back(st->column_string(0));
    // The path now starts with the new configuration root and keeps its tail workspaces/w1, while
    // the sync_meta value is still 0.
    EXPECT_EQ(values, (std::vector<std::string>{(h.new_config / "workspaces" / "w1").string(), "0"}));
  }
  // A second start moves nothing; data that reappears on the old side stops every start.
  const auto before = testkit::run_capture("ls -laR '" + h.folders.home.string() +
                                           "' | grep -v '^total' | sort | md5sum");
  // The listing covers names, sizes and times below the home, so an equal checksum before and
  // after means that the second start rewrote nothing visible there.
  ASSERT_TRUE(prepare_data_migration_with(BrandProfile::Release, h.folders));
  EXPECT_EQ(testkit::run_capture("ls -laR '" + h.folders.home.string() + "' | grep -v '^total' | sort | md5sum"),
            before);
  // An empty file is enough: what counts is that the old root exists again after the move was
  // completed, not what it contains.
  write(h.old_config / "empty", "");
  const auto again = prepare_data_migration_with(BrandProfile::Release, h.folders);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("Veldra Fenn found newer data from an older app version."))
      << again.error().text;
  EXPECT_EQ(again.error().kind, MigrationFailure::Kind::NewerPredecessorData);
  // This kind shows its own text, because the general notice would only ask the user to try again.
  EXPECT_EQ(data_migration_failure_display_text(again.error()), again.error().text);
}

TEST(MigrationDriver, NothingToMoveTouchesNothing) {
  Home h;
  fs::create_directories(h.folders.home);
  ASSERT_TRUE(prepare_data_migration_with(BrandProfile::Release, h.folders));
  // An empty runtime folder shows that not even the lock file is created when there is nothing to
  // move.
  EXPECT_TRUE(fs::is_empty(h.dir.path() / "run"));
  EXPECT_FALSE(fs::exists(h.folders.config));
}

TEST(MigrationDriver, HeldLockAndRunningPredecessorStopTheMove) {
  Home h;
  // Without old data the start would succeed before it came to the lock, as the test above shows,
  // and neither refusal could be seen.
  write(h.old_config / "settings.json", "{}");
  const auto plan = *build_migration_plan(BrandProfile::Release, h.folders);
  const auto lock = migration_lock_path(plan);
  EXPECT_EQ(lock.parent_path(), h.dir.path() / "run");
  // Another process holds the lock with flock(1) until the release file is there.
  const auto release = h.dir.path() / "release";
  // Tries to take the lock without waiting and gives it back at once. flock answers with a nonzero
  // status while another process holds it.
  const auto lock_free = [&] {
    int status = -1;
    testkit::run_capture("flock -n '" + lock.string() + "' true", &status);
    return status == 0;
  };
  // The holder runs in the background with its output sent away, so run_capture does not wait for
  // it. It keeps the lock until the release file appears, looking every 0.05 seconds.
  testkit::run_capture("(flock -x '" + lock.string() + "' sh -c 'while [ ! -e \"" + release.string() +
                       "\" ]; do sleep 0.05; done' >/dev/null 2>&1 &)");
  // The holder starts on its own time. Going on before it has the lock would let the move run
  // through and spoil the rest of the test.
  ASSERT_TRUE(testkit::wait_until([&] { return !lock_free(); }));
  auto held = prepare_data_migration_with(BrandProfile::Release, h.folders);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, "Veldra Fenn is already moving app data. Try again in a moment.");
  EXPECT_EQ(held.error().kind, MigrationFailure::Kind::Other);
  // Kind::Other gives the general notice, so the user sees a different text from the one in the
  // failure.
  EXPECT_EQ(data_migration_failure_display_text(held.error()), kGeneralNotice);
  write(release, "");
  // Waits until the holder has really let go; otherwise the next start could fail on the lock and
  // not on the running program.
  ASSERT_TRUE(testkit::wait_until(lock_free));
  {
    // A sleep program under the predecessor's executable name plays the running app. The braces
    // limit its lifetime, so the case after them is not answered by this check.
    migration::testkit::Child predecessor(
        {migration::testkit::sleep_as(h.dir.path() / "bin" / "veldra-orlix").string(), "30"});
    const auto running = prepare_data_migration_with(BrandProfile::Release, h.folders);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text, "Close Veldra Orlix, then open Veldra Fenn again to finish moving your data.");
    EXPECT_EQ(running.error().kind, MigrationFailure::Kind::PredecessorRunning);
    EXPECT_EQ(data_migration_failure_display_text(running.error()), running.error().text);
    // The refusal must come before the first rename, so the old file is still in its place.
    EXPECT_TRUE(fs::exists(h.old_config / "settings.json"));
  }
  // Data on both sides of a fresh start: nothing moves.
  write(h.folders.local_data / "Veldra Fenn" / "x", "y");
  // The old side holds configuration and the new side local data. Two different roots are enough
  // for a refusal; they need not contain the same files.
  auto both = prepare_data_migration_with(BrandProfile::Release, h.folders);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "Veldra Fenn found data in both the old and new app folders. Nothing was moved.");
  EXPECT_EQ(both.error().kind, MigrationFailure::Kind::DataUnderBothNames);
  EXPECT_EQ(
      data_migration_failure_display_text(both.error()),
      "Veldra Fenn found existing data for both app names. Nothing was moved. Contact support before trying again.");
  EXPECT_TRUE(fs::exists(h.old_config / "settings.json"));
}

TEST(MigrationDriver, DevelopmentProfileRunsTheImportAfterTheSteps) {
  Home h;
  write(h.folders.config / "VeldraOrlix.dev" / "settings.json", "{}");
  // The dot folder of the predecessor has no .dev suffix, unlike its configuration folder, so a
  // development build must not take it away from the release build.
  write(h.folders.home / ".veldraorlix" / "web-search" / "index", "i");
  ASSERT_TRUE(prepare_data_migration_with(BrandProfile::Development, h.folders));
  EXPECT_TRUE(fs::exists(h.folders.config / "Veldra Fenn.dev" / "settings.json"));
  EXPECT_EQ(testkit::read_text(h.folders.home / ".veldrafenn.dev" / "web-search" / "index"), "i");
  // The import copies: the index exists under the new name and the source is still there. The
  // release test above expects the same folder to be gone.
  EXPECT_TRUE(fs::exists(h.folders.home / ".veldraorlix" / "web-search" / "index"));
}

TEST(MigrationDriver, ResumesFromTheJournalCarriedToTheNewSide) {
  Home h;
  write(h.old_config / "settings.json", "{}");
  write(h.folders.local_data / "VeldraOrlix" / "cache.bin", "c");
  const auto plan = *build_migration_plan(BrandProfile::Release, h.folders);
  // A run that stopped right after moving the configuration root (its marker not yet written).
  ASSERT_TRUE(ensure_migration_journal(plan));
  // rename does not create missing folders, so the parent of the target has to exist first.
  fs::create_directories(h.new_config.parent_path());
  // The journal sits inside the root that is renamed, so it arrives on the new side with it. Local
  // data stays behind under the old name, as after a real stop between two steps.
  fs::rename(h.old_config, h.new_config);
  ASSERT_TRUE(fs::exists(plan.new_journal_dir / kJournalFileName));
  // New configuration next to old local data would otherwise look like data under both names and
  // be refused. The journal tells this start that the move is its own and can go on.
  auto resumed = prepare_data_migration_with(BrandProfile::Release, h.folders);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(testkit::read_text(h.new_config / "settings.json"), "{}");
  EXPECT_EQ(testkit::read_text(h.folders.local_data / "Veldra Fenn" / "cache.bin"), "c");
  EXPECT_TRUE(fs::exists(plan.new_journal_dir / kCompleteMarkerName));
}

// The notice for each kind of failure, whatever its wording: the failure's own text where it tells
// the user what to do, one text for data under both names, the general notice otherwise.
TEST(MigrationDriver, NoticeFollowsTheFailureKind) {
  using Kind = MigrationFailure::Kind;
  // Failures of this kind have different texts of their own but share this one notice.
  const std::string both_names =
      "Veldra Fenn found existing data for both app names. Nothing was moved. Contact support before trying again.";
  struct Case {
    MigrationFailure failure;
    std::string shown;
  };
  // Each row pairs a failure with the notice expected for it. The two DataUnderBothNames rows
  // differ in wording and still give the same notice.
  const std::vector<Case> cases{
      {{"Close Veldra Orlix, then open Veldra Fenn again to finish moving your data.", Kind::PredecessorRunning},
       "Close Veldra Orlix, then open Veldra Fenn again to finish moving your data."},
      {{"Stop any running Ollama, llama.cpp, or MLX service, then open Veldra Fenn again to finish moving your data.",
        Kind::LocalAiRunning},
       "Stop any running Ollama, llama.cpp, or MLX service, then open Veldra Fenn again to finish moving your data."},
      {{"Veldra Fenn found newer data from an older app version. Nothing was moved.", Kind::NewerPredecessorData},
       "Veldra Fenn found newer data from an older app version. Nothing was moved."},
      {{"Veldra Fenn found both the old and new database files. Nothing was moved.", Kind::DataUnderBothNames},
       both_names},
      {{"Veldra Fenn found different data in both the old and new config folders. Nothing was removed.",
        Kind::DataUnderBothNames},
       both_names},
      // The wording alone decides nothing.
      {{"Close Veldra Orlix and try again.", Kind::Other}, std::string(kGeneralNotice)},
      {{"Veldra Fenn found data in both the old and new app folders.", Kind::Other}, std::string(kGeneralNotice)},
      {{"Veldra Fenn found newer database files from an older app version. Nothing was moved.", Kind::Other},
       std::string(kGeneralNotice)},
      {{"Veldra Fenn is already moving app data. Try again in a moment."}, std::string(kGeneralNotice)},
      // What the database or the file system says of a taken target is shown as it is.
      {{"Veldra Fenn could not update its data: table bots_new already exists"},
       "Veldra Fenn could not update its data: table bots_new already exists"},
      {{"Veldra Fenn could not copy the helper: it is already installed at /opt/h"},
       "Veldra Fenn could not copy the helper: it is already installed at /opt/h"},
  };
  // The failure's own text is added to the message, since the loop would otherwise not tell which
  // row went wrong.
  for (const auto& c : cases) EXPECT_EQ(data_migration_failure_display_text(c.failure), c.shown) << c.failure.text;
}

}  // namespace vf::migration
