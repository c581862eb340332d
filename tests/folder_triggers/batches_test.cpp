/*
 * Exercises folder batches from queue to database: changes gather per task, a due batch is merged
 * and written as one dispatch row, and an event announces it. A scratch database, a real folder
 * and two hand-set clocks stand behind each test, so deadlines and stored times can be compared
 * exactly. The steady clock decides when a batch is due, and the UTC clock gives the stored times
 * and the hourly window. A batch that cannot run yet goes back into the queue, while one for a
 * changed or paused task is dropped. The last test covers how a task row is decoded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "folder_triggers/internal/batches.hpp"
#include "folder_triggers/internal/scan.hpp"
#include "ipc/events.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::folder_triggers;
using namespace std::chrono_literals;
using K = FolderChangeKind;

namespace {

// Holds one task, "t1", that watches an existing folder. The clock callbacks capture this, so a
// Fixture must stay where it was built: in a copy they would still read the first object's times.
struct Fixture {
  // Must stay the first member: the two paths below are built from it, and as members are
  // destroyed in reverse order, the directory goes last.
  testkit::ScratchDir dir;
  std::filesystem::path db_path = dir / "veldra-fenn.db";
  std::filesystem::path folder = dir / "Inbox Folder";
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  // An arbitrary start. Tests move it by hand, so no test has to sleep through a deadline.
  SteadyTime steady_now = SteadyTime(100s);
  time::Clock::time_point utc_now = time::Clock::now();
  FolderClocks clocks;

  Fixture() {
    EXPECT_TRUE(db::app_db_prepare_in(dir.path(), false));
    std::filesystem::create_directories(folder);
    clocks.steady = [this] { return steady_now; };
    clocks.utc = [this] { return utc_now; };
    // Sets only the hourly limit. The concurrency test relies on a single active run still holding
    // this task back although its policy names no such limit.
    add_task("t1", R"({"maxRunsPerHour": 3})");
  }
  // Opens a connection for each statement, so the change is in the file before the code under test
  // opens its own.
  void exec(const std::string& sql) {
    auto c = db::connect_sqlite_file(db_path, db::default_open_options(5, false)).value();
    auto done = c.exec(sql);
    EXPECT_TRUE(done) << done.error() << " in " << sql;
  }
  // Reads through the sqlite3 program, so each row ends in a newline, which the expected texts
  // include. The SQL stands between double quotes in a shell command and so must not contain any
  // itself.
  std::string query(const std::string& sql) {
    return testkit::run_capture("sqlite3 -separator '|' '" + db_path.string() + "' \"" + sql + "\"");
  }
  std::string trigger_json(const std::filesystem::path& f) const {
    // The blanks around the path are deliberate: decoding has to trim them, or the folder would
    // not be found.
    return nlohmann::json{{"folderPath", " " + f.string() + " "},
                          {"include", {"**/*"}},
                          {"changeKinds", {"created", "modified", "deleted", "renamed"}}}
        .dump();
  }
  void add_task(const std::string& id, const std::string& policy) {
    exec(
        "INSERT INTO scheduled_jobs (id, label, job_kind, resource_kind, trigger_kind, trigger_json, payload_json, "
        "policy_json) VALUES ('" +
        id + "', 'Sort mail', 'playbook', 'playbook', 'folder.changed', '" + trigger_json(folder) +
        "', '{\"x\":1}', '" + policy + "')");
  }
  // Decodes the row with the function under test, so later edits to the table do not reach a task
  // already taken. std::get throws if the row was skipped.
  FolderTask task(const std::string& id = "t1") {
    auto c = db::connect_sqlite_file(db_path, db::default_open_options(5, false)).value();
    auto st = c.prepare("SELECT * FROM scheduled_jobs WHERE id = ?1").value();
    st.bind(1, id);
    EXPECT_TRUE(st.step().value());
    return std::get<FolderTask>(decode_folder_task_row(st).value());
  }
  // The deadline is the current steady time, so the batch is due at once.
  PendingFolderDispatch batch(std::vector<jobs::FolderChange> changes, std::uint64_t ignored = 0) {
    return {task(), std::move(changes), steady_now, ignored};
  }
  std::string rows() { return query("SELECT count(*) FROM scheduled_job_dispatches WHERE job_id = 't1'"); }
};

// Size and time are fixed because the expected event JSON spells them out.
jobs::FolderChange change(const std::string& path, K kind) {
  return make_folder_change({path, 3, "2025-03-01T08:15:30.250Z", file_type_of(path)}, kind);
}

}  // namespace

TEST(FolderBatches, QueueJoinsAndMovesDeadline) {
  Fixture f;
  FolderDispatchQueue q;
  const auto t = f.task();
  // With no changes, no entry is made, so the 5 ignored paths are not counted either.
  queue_folder_changes(q, t, {}, 5, 1s, f.clocks);
  EXPECT_TRUE(q.empty());
  queue_folder_changes(q, t, {change("a", K::created)}, 1, 10s, f.clocks);
  queue_folder_changes(q, t, {}, 5, 0s, f.clocks);  // an empty list changes nothing
  EXPECT_EQ(q.at("t1").deadline, f.steady_now + 10s);
  queue_folder_changes(q, t, {change("b", K::created)}, 2, 1s, f.clocks);  // earlier deadline still wins
  EXPECT_EQ(q.at("t1").deadline, f.steady_now + 1s);
  EXPECT_EQ(q.at("t1").changes.size(), 2u);
  // 1 + 2 from the two calls that brought changes; the two fives that came with empty lists are
  // left out.
  EXPECT_EQ(q.at("t1").ignored, 3u);
  EXPECT_EQ(next_folder_dispatch_deadline(q), f.steady_now + 1s);
}

TEST(FolderBatches, DispatchWritesOneRowAndOneEvent) {
  Fixture f;
  FolderDispatchQueue q;
  // Five changes on three paths shrink to two: "a.txt" stays created, "b.md" is modified, and
  // "gone" was created and deleted within the batch, so it vanishes.
  q.emplace("t1", f.batch({change("a.txt", K::created), change("a.txt", K::modified), change("b.md", K::modified),
                           change("gone", K::created), change("gone", K::deleted)},
                          4));
  f.exec("UPDATE scheduled_jobs SET label = 'Renamed label' WHERE id = 't1'");  // the task is read again
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
  EXPECT_TRUE(q.empty());
  ASSERT_EQ(f.events->count("scheduled-jobs:dispatch-ready"), 1u);
  const auto id = f.events->payloads("scheduled-jobs:dispatch-ready")[0]["dispatchId"].get<std::string>();
  EXPECT_TRUE(id.starts_with("folder-dispatch-")) << id;
  // The row's scheduled_for and the event's triggeredAt must both show this one UTC time, at
  // millisecond precision.
  const auto when = time::rfc3339_millis(f.utc_now);
  EXPECT_EQ(f.query("SELECT id, label, job_kind, resource_kind, resource_id IS NULL, payload_json, origin_kind, "
                    "trigger_kind, summary, scheduled_for, status FROM scheduled_job_dispatches"),
            id + "|Renamed label|playbook|playbook|1|{\"x\":1}|folder.changed|folder.changed|2 files changed.|" + when +
                "|pending\n");
  const auto event = nlohmann::json::parse(f.query("SELECT trigger_event_json FROM scheduled_job_dispatches"));
  // The event carries the resolved path, not the configured text with its blanks.
  const auto root = std::filesystem::canonical(f.folder).string();
  // "matched" counts the 2 merged changes and not the 5 queued ones, while "ignored" is passed on
  // as given.
  EXPECT_EQ(event, nlohmann::json::parse(R"({"kind":"folder.changed","rootName":"Inbox Folder","rootPath":")" + root +
                                         R"(","triggeredAt":")" + when + R"(","changes":[
      {"path":"a.txt","kind":"created","sizeBytes":3,"modifiedAt":"2025-03-01T08:15:30.250Z","fileType":"txt"},
      {"path":"b.md","kind":"modified","sizeBytes":3,"modifiedAt":"2025-03-01T08:15:30.250Z","fileType":"md"}],
      "summary":{"created":1,"modified":1,"deleted":0,"renamed":0,"matched":2,"ignored":4}})"));
}

TEST(FolderBatches, ConcurrencyLimitRetriesEveryTwoSecondsGatheringChanges) {
  Fixture f;
  // A pending run of another origin counts as active.
  f.exec(
      "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, origin_kind, scheduled_for, status) "
      "VALUES ('busy', 't1', 'L', 'playbook', 'scheduled', 'x', 'running')");
  FolderDispatchQueue q;
  q.emplace("t1", f.batch({change("a", K::created)}));
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
  ASSERT_EQ(q.size(), 1u);
  // The batch was due at 100 s and could not run, so it waits until 102 s; no row was added beside
  // the busy one.
  EXPECT_EQ(q.at("t1").deadline, f.steady_now + 2s);
  EXPECT_EQ(f.rows(), "1\n");

  // The new deadline is 102 s as well, so the change joins without moving the retry.
  queue_folder_changes(q, f.task(), {change("b", K::created)}, 0, 2s, f.clocks);  // joins the waiting batch
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);                     // not due yet
  EXPECT_EQ(f.rows(), "1\n");
  // At 101 s the batch is still one second early.
  f.steady_now += 1s;
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
  EXPECT_EQ(q.size(), 1u);  // the retry is not due yet
  // Frees the only slot. The next step puts the clock at 103 s, past the deadline, so both
  // conditions for a run are now met.
  f.exec("UPDATE scheduled_job_dispatches SET status = 'completed' WHERE id = 'busy'");
  f.steady_now += 2s;
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
  EXPECT_TRUE(q.empty());
  // Both changes end up in a single run: the one from the first attempt and the one that arrived
  // while waiting.
  EXPECT_EQ(f.query("SELECT summary FROM scheduled_job_dispatches WHERE origin_kind = 'folder.changed'"),
            "2 files changed.\n");
}

// The limit is 3 an hour. Three completed runs reach it and pause the task; with one of them
// cancelled only two count, and the batch goes through.
TEST(FolderBatches, HourlyLimitPausesTheTask) {
  for (const bool one_cancelled : {false, true}) {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
      // Gives 10, 11 and 12 minutes ago, all well inside the hour.
      const auto created = time::rfc3339_millis(f.utc_now - std::chrono::minutes(10 + i));
      f.exec(
          "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, origin_kind, scheduled_for, status, "
          "created_at) VALUES ('d" +
          std::to_string(i) + "', 't1', 'L', 'playbook', 'folder.changed', 's" + std::to_string(i) + "', '" +
          (one_cancelled && i == 0 ? "cancelled" : "completed") + "', '" + created + "')");
    }
    // One more than an hour old never counts.
    f.exec(
        "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, origin_kind, scheduled_for, status, "
        "created_at) VALUES ('old', 't1', 'L', 'playbook', 'folder.changed', 'old', 'completed', '" +
        time::rfc3339_millis(f.utc_now - std::chrono::minutes(61)) + "')");
    FolderDispatchQueue q;
    q.emplace("t1", f.batch({change("a", K::modified)}));
    dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
    // Empty in both passes: a paused task's batch is dropped and not kept for a retry.
    EXPECT_TRUE(q.empty());
    if (one_cancelled) {
      // Three recent rows, the old one and the new run; in the other pass the new run is missing,
      // which leaves 4.
      EXPECT_EQ(f.rows(), "5\n");
      EXPECT_EQ(f.query("SELECT enabled, last_error IS NULL FROM scheduled_jobs"), "1|1\n");
    } else {
      EXPECT_EQ(f.rows(), "4\n");
      EXPECT_EQ(f.query("SELECT enabled, last_error FROM scheduled_jobs"),
                "0|The task ran too often, so Veldra paused it.\n");
      // Nothing was written, so no listener may be told about a run.
      EXPECT_EQ(f.events->count("scheduled-jobs:dispatch-ready"), 0u);
    }
  }
}

TEST(FolderBatches, OutcomesOfAChangedTask) {
  Fixture f;
  // One batch serves all the steps below, holding the task as it was at the start. Each outcome
  // therefore comes from what the database and the clock say at that moment.
  const auto b = f.batch({change("a", K::created), change("a", K::deleted)});

  // Everything merged away still queues a run: "0 files changed."
  auto out = dispatch_folder_changes(f.db_path, b, f.clocks);
  ASSERT_TRUE(std::holds_alternative<DispatchQueued>(out));
  EXPECT_EQ(f.query("SELECT summary FROM scheduled_job_dispatches"), "0 files changed.\n");

  // The same slot again (same triggered_at): retry. Default policy would allow it otherwise.
  f.exec("UPDATE scheduled_jobs SET policy_json = '{\"maxConcurrentRuns\": 5}'");
  // Five concurrent runs leave room beside the first one, so the retry is due to the repeated slot
  // and not to the concurrency limit.
  EXPECT_TRUE(std::holds_alternative<DispatchRetry>(dispatch_folder_changes(f.db_path, b, f.clocks)));

  // Another folder, a disabled task, a task turned into another kind: dropped, nothing written.
  const auto other = f.dir / "other";
  std::filesystem::create_directories(other);
  f.exec("UPDATE scheduled_jobs SET trigger_json = '" + f.trigger_json(other) + "'");
  // A new second gives a new slot, so a repeated one cannot hide the reason for the drop.
  f.utc_now += 1s;
  EXPECT_TRUE(std::holds_alternative<DispatchDropped>(dispatch_folder_changes(f.db_path, b, f.clocks)));
  // Puts the folder back before disabling the task, and the next step enables it again before
  // changing the kind, so each check meets one difference only.
  f.exec("UPDATE scheduled_jobs SET trigger_json = '" + f.trigger_json(f.folder) + "', enabled = 0");
  EXPECT_TRUE(std::holds_alternative<DispatchDropped>(dispatch_folder_changes(f.db_path, b, f.clocks)));
  f.exec("UPDATE scheduled_jobs SET enabled = 1, trigger_kind = 'manual'");
  EXPECT_TRUE(std::holds_alternative<DispatchDropped>(dispatch_folder_changes(f.db_path, b, f.clocks)));
  EXPECT_EQ(f.rows(), "1\n");

  // A database fault: failed, and the batch comes back 2 s later with its changes.
  f.exec("UPDATE scheduled_jobs SET trigger_kind = 'folder.changed'");
  // Refuses just the insert; reading the task and counting its runs still work, so the failure
  // arises at the write.
  f.exec("CREATE TRIGGER refuse BEFORE INSERT ON scheduled_job_dispatches BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = dispatch_folder_changes(f.db_path, b, f.clocks);
  ASSERT_TRUE(std::holds_alternative<DispatchFailed>(failed));
  EXPECT_TRUE(std::get<DispatchFailed>(failed).error.starts_with("Failed to queue folder task run: "));
  FolderDispatchQueue q;
  q.emplace("t1", b);
  dispatch_due_folder_changes(f.app, f.db_path, q, f.clocks);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.at("t1").deadline, f.steady_now + 2s);
  // The queue keeps the changes as they came. Merged they would be none, and later changes could
  // no longer be combined with them.
  EXPECT_EQ(q.at("t1").changes.size(), 2u);
}

TEST(FolderTaskRow, Decode) {
  Fixture f;
  // Decodes a row made from literals alone, so each case can have column types and values that the
  // real table might not hold.
  auto decode = [&](const std::string& select) {
    auto c = db::connect_sqlite_file(f.db_path, db::default_open_options(5, false)).value();
    auto st = c.prepare(select).value();
    EXPECT_TRUE(st.step().value());
    return decode_folder_task_row(st);
  };
  // resource_id is a number on purpose: in this optional column a value of the wrong type reads as
  // absent.
  const std::string cols =
      "'id' AS id, 'L' AS label, 'prompt' AS job_kind, NULL AS resource_kind, 7 AS resource_id, "
      "'{}' AS payload_json, ";
  auto trig = [&](const std::string& folder, const std::string& name = "") {
    nlohmann::json t{{"folderPath", folder}, {"include", nlohmann::json::array()}};
    if (!name.empty()) t["folderName"] = name;
    return "'" + t.dump() + "' AS trigger_json";
  };
  testkit::write_text(f.dir / "file.txt", "x");
  // A trigger that is null, broken or blank, or that names a missing folder or a plain file, skips
  // the task without an error.
  for (const std::string& skipped : {std::string("NULL AS trigger_json"), std::string("'{' AS trigger_json"),
                                     trig("   "), trig((f.dir / "nope").string()), trig((f.dir / "file.txt").string())})
    EXPECT_TRUE(
        std::holds_alternative<SkippedTask>(decode("SELECT " + cols + skipped + ", NULL AS policy_json").value()))
        << skipped;

  // The path resolves despite the blanks and the "/." at its end, a name of blanks falls back to
  // the folder's own, and policy text that is not JSON gives the defaults 20 and 1.
  auto t = decode("SELECT " + cols + trig(" " + f.folder.string() + "/. ", " \t ") + ", 'not json' AS policy_json");
  ASSERT_TRUE(t) << t.error();
  const auto& task = std::get<FolderTask>(*t);
  EXPECT_EQ(task.root_folder, std::filesystem::canonical(f.folder));
  EXPECT_EQ(task.root_name, "Inbox Folder");
  EXPECT_FALSE(task.resource_kind);
  EXPECT_FALSE(task.resource_id);
  EXPECT_EQ(task.policy.max_runs_per_hour, 20);
  EXPECT_EQ(task.policy.max_concurrent_runs, 1);

  auto p = decode("SELECT " + cols + trig(f.folder.string(), " Mail ") + ", '{\"maxRunsPerHour\": 5}' AS policy_json");
  EXPECT_EQ(std::get<FolderTask>(*p).root_name, "Mail");
  EXPECT_EQ(std::get<FolderTask>(*p).policy.max_runs_per_hour, 5);
  // A readable policy is taken as written: the limit it leaves out stays unset and does not get
  // the default of 1.
  EXPECT_FALSE(std::get<FolderTask>(*p).policy.max_concurrent_runs);

  // A blob in the required label column is an error, unlike the skipped rows above. The message
  // gives the column's zero-based index.
  auto blob = decode("SELECT 'id' AS id, x'41' AS label, 'prompt' AS job_kind, '{}' AS payload_json, " +
                     trig(f.folder.string()) + ", NULL AS policy_json");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "Missing task label: Invalid column type Blob at index: 1, name: label");
}
