/*
 * Runs the real watcher loop against a scratch folder and SQLite database, then checks the
 * dispatch events and rows it produces. The Watched fixture inserts the tasks, opens the gates and
 * starts the loop detached; a test then changes files and reads the n-th dispatch through
 * event_of. A reload counter raised by the loop is the sync point: tests wait on it after changing
 * tasks and before touching files. The FolderNotifier tests need no loop and pass hand-built
 * reports and a fixed clock straight to the functions.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "folder_triggers/watcher.hpp"
#include "ipc/events.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::folder_triggers;
using namespace std::chrono_literals;

namespace {

// The watcher on a real folder with inotify, a 200 ms quiet period and open gates.
struct Watched {
  // Declared first because the paths below are built from it, and members are destroyed in reverse
  // order, so the folder outlives the rest of the fixture.
  testkit::ScratchDir dir;
  std::filesystem::path db_path = dir / "veldra-fenn.db";
  std::filesystem::path folder = dir / "watched";
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
  std::shared_ptr<jobs::TaskFolderWatcherState> state = std::make_shared<jobs::TaskFolderWatcherState>();
  // Shared with the loop's after_reload callback, which holds its own copy, so the counter stays
  // valid even if the detached loop outlives the fixture.
  std::shared_ptr<std::atomic<int>> reloads = std::make_shared<std::atomic<int>>(0);
  std::string first_task_sql;

  // Without `with_task` the watcher starts with no folder task at all.
  explicit Watched(const std::string& kinds, const std::string& second_include = "", bool with_task = true) {
    EXPECT_TRUE(db::app_db_prepare_in(dir.path(), false));
    std::filesystem::create_directories(folder);
    nlohmann::json trigger{{"folderPath", folder.string()}, {"include", {"**/*.txt"}}, {"quietPeriodMs", 200}};
    if (!kinds.empty()) trigger["changeKinds"] = nlohmann::json::parse(kinds);
    // The policy raises the concurrent-run limit from its default of 1, for tests that wait for
    // several dispatches of this one task. The JSON is pasted between single quotes, so neither
    // the folder path nor the kinds may contain one.
    first_task_sql =
        "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, trigger_json, policy_json) VALUES "
        "('t1', 'Watch', 'prompt', 'folder.changed', '" +
        trigger.dump() + "', '{\"maxConcurrentRuns\": 100}')";
    if (with_task) exec(first_task_sql);
    // The second task watches the same folder with the same quiet period and kinds; only its
    // include list differs.
    if (!second_include.empty()) {
      trigger["include"] = {second_include};
      exec(
          "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, trigger_json) VALUES "
          "('t2', 'Second', 'prompt', 'folder.changed', '" +
          trigger.dump() + "')");
    }
    gates->set_database_ready(true);
    gates->set_background_work_enabled(true);
    FolderWatcherOptions options;
    // Without a lower floor the 200 ms in the trigger would be raised to 1500 ms and the waits
    // below would be too short.
    options.shortest_quiet_period = 50ms;
    options.unwatched_wait = 1h;  // only a change of the tasks or a refresh wakes an unwatched loop
    options.after_reload = [r = reloads] { ++*r; };
    async::spawn_detached(task_folder_watcher_loop(ipc::WeakAppHandle(app), db_path, gates, state, options));
    // Files written after the first reload count as changes, so the constructor waits for it
    // before handing over to the test.
    wait_reloads(1);
  }
  ~Watched() {
    // The fixture gives up its gates before the notify, so the woken loop meets the changed state
    // at once and does not go back to a wait of up to an hour. The sleep is a grace period, not a
    // join.
    gates.reset();
    state->refresh.notify();
    std::this_thread::sleep_for(50ms);
  }
  void wait_reloads(int n) {
    // Polls 500 times at 10 ms, so about 5 seconds at most. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    for (int i = 0; i < 500 && reloads->load() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(reloads->load(), n);
  }
  void refresh() {
    // Read before the notify: a fast reload could otherwise be counted already, and the wait would
    // then ask for one more that never comes.
    const int n = reloads->load();
    state->refresh.notify();
    wait_reloads(n + 1);
  }
  void exec(const std::string& sql) {
    auto c = db::connect_sqlite_file(db_path, db::default_open_options(5, false)).value();
    auto done = c.exec(sql);
    EXPECT_TRUE(done) << done.error();
  }
  std::string query(const std::string& sql) {
    // Rows come back ending in a newline, with columns split by a bar. The SQL sits inside shell
    // double quotes, so it may hold single quotes but not double ones; "$." in a JSON path
    // survives because the shell expands no variable there.
    return testkit::run_capture("sqlite3 -separator '|' '" + db_path.string() + "' \"" + sql + "\"");
  }
  nlohmann::json event_of(std::size_t n) {
    // n counts dispatch events since the fixture was built, across all tasks, so a second change
    // needs event_of(2). A timeout gives JSON null, which callers check before reading fields.
    auto ready = events->wait_for("scheduled-jobs:dispatch-ready", n, 5s);
    if (!ready) return nullptr;
    const auto id = (*ready)["dispatchId"].get<std::string>();
    return nlohmann::json::parse(
        query("SELECT trigger_event_json FROM scheduled_job_dispatches WHERE id = '" + id + "'"));
  }
};

}  // namespace

TEST(FolderWatcher, BurstBecomesOneRunAfterTheQuietPeriod) {
  Watched w("");
  testkit::write_text(w.folder / "before.txt", "not a change: in the first baseline");
  std::chrono::steady_clock::time_point last_write;
  for (int i = 0; i < 50; ++i) {
    testkit::write_text(w.folder / ("f" + std::to_string(i) + ".txt"), "data");
    last_write = std::chrono::steady_clock::now();
  }
  testkit::write_text(w.folder / "ignored.bin", "x");
  auto event = w.event_of(1);
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_FALSE(event.is_null());
  EXPECT_GE(seen - last_write, 200ms);
  EXPECT_EQ(event["changes"].size(), 51u);  // before.txt was written after the baseline too
  // All 51 are created and none modified, although writing a new file also raises modify reports:
  // f0 to f49 plus before.txt. The ignored count is only a lower bound because one write can cause
  // several reports.
  EXPECT_EQ(event["summary"]["created"], 51);
  EXPECT_GE(event["summary"]["ignored"].get<int>(), 1);  // ignored.bin
  // More than twice the quiet period, so a second dispatch from the same burst would have appeared
  // by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.events->count("scheduled-jobs:dispatch-ready"), 1u);
  EXPECT_EQ(w.query("SELECT summary FROM scheduled_job_dispatches"), "51 files changed.\n");
}

// With no folder task the loop waits without reading; a task added, then edited, by a connection
// of the process is reloaded and watched with no refresh.
TEST(FolderWatcher, ATaskAddedOrEditedWhileIdleIsWatched) {
  Watched w("", "", false);
  const int idle_reloads = w.reloads->load();
  w.exec(w.first_task_sql);
  w.wait_reloads(idle_reloads + 1);
  testkit::write_text(w.folder / "a.txt", "x");
  auto event = w.event_of(1);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["summary"]["created"], 1);

  const auto other = w.dir / "other";
  std::filesystem::create_directories(other);
  nlohmann::json trigger{{"folderPath", other.string()}, {"include", {"**/*.md"}}, {"quietPeriodMs", 200}};
  const int watched_reloads = w.reloads->load();
  w.exec("UPDATE scheduled_jobs SET trigger_json = '" + trigger.dump() + "' WHERE id = 't1'");
  w.wait_reloads(watched_reloads + 1);
  testkit::write_text(other / "b.md", "x");
  event = w.event_of(2);
  ASSERT_FALSE(event.is_null());
  // Paths in an event are relative to the watched folder, so this also shows that the task moved
  // to the new one.
  EXPECT_EQ(event["changes"][0]["path"], "b.md");
}

TEST(FolderWatcher, RenamesAndNewSubfolders) {
  Watched w(R"(["created", "modified", "deleted", "renamed"])");
  testkit::write_text(w.folder / "a.txt", "hello");
  auto first = w.event_of(1);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["changes"][0]["kind"], "created");

  std::filesystem::create_directories(w.folder / "new" / "deeper");
  // Leaves time for watches on both new folders before a file moves into them.
  std::this_thread::sleep_for(50ms);
  std::filesystem::rename(w.folder / "a.txt", w.folder / "new" / "deeper" / "b.txt");
  auto second = w.event_of(2);
  ASSERT_FALSE(second.is_null());
  // One entry means that the two new folders are not reported as changes, and that the move is
  // paired into a rename, not a deletion plus a creation.
  ASSERT_EQ(second["changes"].size(), 1u) << second.dump();
  EXPECT_EQ(second["changes"][0]["kind"], "renamed");
  EXPECT_EQ(second["changes"][0]["path"], "new/deeper/b.txt");
  EXPECT_EQ(second["changes"][0]["previousPath"], "a.txt");

  // A file written inside a folder created after the watches began is seen through its new watch.
  std::this_thread::sleep_for(300ms);
  testkit::write_text(w.folder / "new" / "deeper" / "c.txt", "x");
  auto third = w.event_of(3);
  ASSERT_FALSE(third.is_null());
  EXPECT_EQ(third["changes"][0]["path"], "new/deeper/c.txt");
}

TEST(FolderWatcher, MissingFolderIsMarkedAndClearedWhenBack) {
  Watched w(R"(["created", "modified", "deleted", "renamed"])");
  testkit::write_text(w.folder / "a.txt", "x");
  ASSERT_FALSE(w.event_of(1).is_null());
  const auto away = w.dir / "away";
  std::filesystem::rename(w.folder, away);
  w.refresh();
  EXPECT_EQ(w.query("SELECT last_error FROM scheduled_jobs"), "Folder is unavailable.\n");
  const auto stamp = w.query("SELECT updated_at FROM scheduled_jobs");
  // Lets the clock move on, so a repeated write of the mark could show up as a different
  // updated_at.
  std::this_thread::sleep_for(5ms);
  w.refresh();  // an idle reload does not write the same mark again
  EXPECT_EQ(w.query("SELECT updated_at FROM scheduled_jobs"), stamp);
  // The vanished folder was not reported as every file deleted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.events->count("scheduled-jobs:dispatch-ready"), 1u);

  std::filesystem::rename(away, w.folder);
  w.refresh();
  EXPECT_EQ(w.query("SELECT last_error IS NULL FROM scheduled_jobs"), "1\n");
  // Another error is kept by a successful reload.
  w.exec("UPDATE scheduled_jobs SET last_error = 'Something else.'");
  w.refresh();
  EXPECT_EQ(w.query("SELECT last_error FROM scheduled_jobs"), "Something else.\n");
}

TEST(FolderWatcher, TwoTasksOnOneFolderEachGetTheirOwnRun) {
  Watched w("", "**/*.md");
  testkit::write_text(w.folder / "x.txt", "t");
  testkit::write_text(w.folder / "y.md", "m");
  ASSERT_TRUE(w.events->wait_for("scheduled-jobs:dispatch-ready", 2, 5s));
  // The two dispatches may come in either order, so the rows are sorted by task before comparing.
  EXPECT_EQ(
      w.query("SELECT job_id, json_extract(trigger_event_json, '$.changes[0].path') FROM scheduled_job_dispatches "
              "ORDER BY job_id"),
      "t1|x.txt\nt2|y.md\n");
}

namespace {

// One raw inotify report as the kernel lays it out (name padded with NULs).
void report(std::string& out, int wd, std::uint32_t mask, const std::string& name) {
  // The name takes the next multiple of 16 with room for at least one NUL: "sub" gives 16, and a
  // name of 16 characters gives 32. No name gives length 0.
  const std::uint32_t len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() / 16 + 1) * 16);
  inotify_event e{};
  e.wd = wd;
  e.mask = mask;
  e.len = len;
  out.append(reinterpret_cast<const char*>(&e), sizeof e);
  std::string padded = name;
  padded.resize(len, '\0');
  out += padded;
}

}  // namespace

TEST(FolderNotifier, ReportsNewFoldersOverflowAndEndedWatches) {
  std::unordered_map<int, std::filesystem::path> dirs{{1, "/w"}, {2, "/w/x"}};
  std::string bytes;
  report(bytes, 1, IN_CREATE | IN_ISDIR, "sub");
  report(bytes, 2, IN_CLOSE_WRITE, "a.txt");
  // Ends watch 2 and must follow the a.txt report, whose path is built from that watch's folder.
  // The parser removes the entry from dirs, as checked at the end.
  report(bytes, 2, IN_IGNORED, "");
  report(bytes, 9, IN_MODIFY, "lost.txt");  // a watch that is not (or no longer) known
  report(bytes, -1, IN_Q_OVERFLOW, "");
  const auto r = parse_inotify_reports(bytes, dirs);
  EXPECT_EQ(r.paths, (std::vector<std::filesystem::path>{"/w/sub", "/w/x/a.txt"}));
  EXPECT_EQ(r.new_folders, (std::vector<std::filesystem::path>{"/w/sub"}));
  EXPECT_TRUE(r.overflow);
  EXPECT_FALSE(dirs.contains(2));
}

TEST(FolderNotifier, AnOverflowArmsEveryTaskOfTheFolder) {
  FolderWatchState state;
  FolderTask task;
  task.id = "t1";
  task.trigger = parse_folder_trigger(R"({"folderPath": "/w", "include": ["**/*"], "quietPeriodMs": 2000})").value();
  state.folders["/w"] = WatchedFolder{"/w", {task}};
  FolderWatcherOptions options;
  // A fixed clock makes the deadline exact: 50 s plus the 2 s quiet period is 52 s. The period is
  // above the default 1500 ms floor, so it is used as given.
  const auto now = std::chrono::steady_clock::time_point(50s);
  options.clocks.steady = [now] { return now; };
  PendingFolderScans scans;
  // The event names no path, yet the task is armed: after an overflow the lost reports could have
  // concerned any file. The folder in the next call has no task and adds no scan.
  note_folder_notification(state, {"/w", FolderEvent{{}, true}}, scans, options);
  note_folder_notification(state, {"/elsewhere", FolderEvent{{"/elsewhere/a"}, false}}, scans, options);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans.at("t1").deadline, now + 2s);
  EXPECT_EQ(scans.at("t1").ignored, 0u);
}
