/*
 * Tests the pass that queues due scheduled jobs, and the loop around it, on a SQLite file in a
 * scratch folder. The pass tests freeze the clock and read the stored rows back through the
 * sqlite3 program, so they check what was committed. The first loop test replaces the sleep with
 * one that logs the requested wait and ends only on the wake signal, while the last test keeps the
 * real timer. Both spawn the loop detached, so they finish by dropping the gates and then
 * notifying the refresh signal, in that order.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/async/runtime.hpp"
#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "ipc/events.hpp"
#include "jobs/scheduler.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace std::chrono_literals;

namespace {

// Frozen time of the pass tests and the first loop test: a slot at 09:00:02.500 is 2500 ms ahead,
// one at 08:59:59.999 is 1 ms overdue.
const time::Clock::time_point kNow = *time::parse_rfc3339("2026-03-01T09:00:00.000Z");

// `dir` must stay above `path`: members are initialised in declaration order and `path` is built
// from `dir`.
struct Db {
  testkit::ScratchDir dir;
  std::filesystem::path path = dir / "veldra-fenn.db";
  Db() { EXPECT_TRUE(db::app_db_prepare_in(dir.path(), false)); }
  // Opens a new connection in this process for each call, which is why the running loop notices
  // these changes without a refresh.
  void exec(const std::string& sql) {
    auto c = db::connect_sqlite_file(path, db::default_open_options(5, false)).value();
    auto done = c.exec(sql);
    EXPECT_TRUE(done) << done.error();
  }
  // Runs in a separate sqlite3 process, so the loop does not notice a write made here. The SQL
  // sits inside double quotes on the command line and must contain none itself. Each row ends in a
  // newline, hence expectations such as "3\n".
  std::string query(const std::string& sql) {
    return testkit::run_capture("sqlite3 -separator '|' '" + path.string() + "' \"" + sql + "\"");
  }
  // An empty `next` is stored as NULL, not as empty text. The values are pasted into the SQL
  // unescaped, so they must not contain a single quote.
  void job(const std::string& id, const std::string& next, int enabled = 1, const std::string& created = "2026-01-01") {
    exec(
        "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, payload_json, enabled, next_run_at, created_at) "
        "VALUES ('" +
        id + "', 'L " + id + "', 'prompt', 'folder.changed', '{\"p\":1}', " + std::to_string(enabled) + ", " +
        (next.empty() ? "NULL" : "'" + next + "'") + ", '" + created + "')");
  }
};

jobs::UtcClock fixed(time::Clock::time_point t) {
  return [t] { return t; };
}

}  // namespace

// `late` is inserted before `early` with the same slot, so the expected order early, late cannot
// come from insertion; it agrees with created_at. `off` is overdue but disabled and `never` has no
// slot, which leaves three jobs to queue.
TEST(SchedulerPass, QueuesDueJobsOncePerSlot) {
  Db d;
  d.job("late", "2026-03-01T08:59:59.999Z", 1, "2026-02-01");
  d.job("early", "2026-03-01T08:59:59.999Z", 1, "2026-01-01");
  d.job("off", "2026-03-01T08:00:00.000Z", 0);
  d.job("never", "");
  d.job("plain", "2026-03-01 08:30:00");  // not RFC 3339, but sorts before now and is queued as is
  d.job("future", "2026-03-01T09:00:02.500Z");

  auto first = jobs::queue_due_dispatches(d.path, fixed(kNow));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->dispatch_ids.size(), 3u);
  EXPECT_TRUE(first->dispatch_ids[0].starts_with("scheduled-dispatch-"));
  // A pass that queued something asks for the next one at once instead of working out a sleep.
  EXPECT_EQ(first->next_wait, 0ns);
  // Ordering by rowid shows the order in which the pass inserted. scheduledFor repeats the stored
  // text as it is, even for `plain`, while triggeredAt is the frozen clock in RFC 3339 form.
  EXPECT_EQ(
      d.query("SELECT job_id, scheduled_for, origin_kind, trigger_kind, summary, payload_json, trigger_event_json "
              "FROM scheduled_job_dispatches ORDER BY rowid"),
      "plain|2026-03-01 08:30:00|scheduled|folder.changed|Scheduled run.|{\"p\":1}|"
      "{\"kind\":\"schedule\",\"scheduledFor\":\"2026-03-01 08:30:00\",\"triggeredAt\":\"2026-03-01T09:00:00.000Z\"}\n"
      "early|2026-03-01T08:59:59.999Z|scheduled|folder.changed|Scheduled run.|{\"p\":1}|"
      "{\"kind\":\"schedule\",\"scheduledFor\":\"2026-03-01T08:59:59.999Z\",\"triggeredAt\":\"2026-03-01T09:00:00.000Z\"}\n"
      "late|2026-03-01T08:59:59.999Z|scheduled|folder.changed|Scheduled run.|{\"p\":1}|"
      "{\"kind\":\"schedule\",\"scheduledFor\":\"2026-03-01T08:59:59.999Z\",\"triggeredAt\":\"2026-03-01T09:00:00.000Z\"}\n");

  // The slots stay due (nobody moved next_run_at) but are taken: nothing new, sleep until "future".
  auto second = jobs::queue_due_dispatches(d.path, fixed(kNow));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->dispatch_ids.empty());
  // The three taken slots lie in the past and would give a wait of zero, so the loop would spin if
  // they counted here.
  EXPECT_EQ(second->next_wait, 2500ms);
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "3\n");
  // The jobs table is only read.
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_jobs WHERE last_error IS NOT NULL OR enabled = 0"), "1\n");
}

// Text that does not parse gives a 30 s wait, and a past slot gives zero, not a negative wait.
// 10:00 at +01:00 is 09:00 UTC, exactly now, hence zero. March 1 to March 4 is 72 h, and the extra
// nanosecond must survive.
TEST(SchedulerPass, NextWait) {
  const struct {
    std::optional<std::string> next;
    std::chrono::nanoseconds wait;
  } cases[] = {
      {std::nullopt, jobs::kNoNextRunWait}, {"2026-03-01 09:00:00", 30s},  // no offset
      {"2026-03-01T09:00:02.5Z", 2500ms},   {"2026-03-01t10:00:00+01:00", 0ns},
      {"2026-02-28T09:00:00Z", 0ns},        {"2026-03-04T09:00:00.000000001Z", 72h + 1ns},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::time_until_next_run(c.next, kNow), c.wait) << c.next.value_or("none");
}

TEST(SchedulerPass, FailureStoresNothing) {
  Db d;
  // Its slot is earlier than that of `bad`, so the zero rows below show that a failure on one job
  // also keeps back the valid one.
  d.job("good", "2026-03-01T08:00:00.000Z");
  // x'41' is a blob literal, which SQLite does not convert to text on storing, so reading the
  // label as text fails.
  d.exec(
      "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, next_run_at, created_at) "
      "VALUES ('bad', x'41', 'prompt', 'manual', '2026-03-01T08:30:00.000Z', '2026-01-02')");
  auto pass = jobs::queue_due_dispatches(d.path, fixed(kNow));
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "Missing job label: Invalid column type Blob at index: 1, name: label");
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "0\n");

  // With only `good` left, the pass gets as far as the insert, which the trigger then aborts.
  d.exec("DELETE FROM scheduled_jobs WHERE id = 'bad'");
  d.exec("CREATE TRIGGER refuse BEFORE INSERT ON scheduled_job_dispatches BEGIN SELECT RAISE(ABORT, 'refused'); END");
  pass = jobs::queue_due_dispatches(d.path, fixed(kNow));
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().starts_with("Failed to queue scheduled job dispatch: ")) << pass.error();
}

namespace {

// Records every sleep the loop asks for and ends it only on a refresh.
struct SleepLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::size_t count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  // Needs at least one logged sleep, so call wait_count first: back() on an empty vector is
  // undefined.
  std::chrono::nanoseconds last() {
    std::lock_guard lock(mu);
    return waits.back();
  }
  // Polls for up to 5 s (500 times 10 ms). The lock is taken only inside count(), so the loop can
  // log between polls.
  bool wait_count(std::size_t n) {
    for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count() >= n;
  }
};

}  // namespace

TEST(SchedulerLoop, GatesPassesSleepsAndRefresh) {
  Db d;
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  auto gates = sync::SyncRuntimeState::create();
  auto state = std::make_shared<jobs::ScheduledJobSchedulerState>();
  // Shared with the sleep function below, because the detached loop can outlive this test's scope.
  auto log = std::make_shared<SleepLog>();
  jobs::SchedulerOptions options;
  options.now = fixed(kNow);
  options.sleep = [log](async::Signal& wake, std::chrono::nanoseconds limit) -> async::Task<void> {
    {
      // The inner block releases the mutex before the coroutine suspends; held across the wait, it
      // would block count() in the test thread.
      std::lock_guard lock(log->mu);
      log->waits.push_back(limit);
    }
    co_await wake.wait();
  };
  d.job("due", "2026-03-01T08:00:00.000Z");
  d.job("soon", "2026-03-01T09:00:07.000Z");
  async::spawn_detached(jobs::scheduled_job_loop(ipc::WeakAppHandle(app), d.path, gates, state, options));

  // Nothing is written while background work is off or the database is not ready.
  gates->set_database_ready(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "0\n");
  // No sleep was logged either: the loop is held at the gates, before its first pass.
  EXPECT_EQ(log->count(), 0u);

  gates->set_background_work_enabled(true);
  ASSERT_TRUE(events->wait_for("scheduled-jobs:dispatch-ready"));
  // The pass after the one that queued starts at once, queues nothing and sleeps until "soon".
  ASSERT_TRUE(log->wait_count(1));
  EXPECT_EQ(log->last(), 7s);
  EXPECT_EQ(events->count("scheduled-jobs:dispatch-ready"), 1u);
  EXPECT_EQ(d.query("SELECT job_id FROM scheduled_job_dispatches"), "due\n");
  // Cutting at 51 characters, 19 of prefix and 32 after it, drops the newline that ends the query
  // output.
  EXPECT_EQ(events->payloads("scheduled-jobs:dispatch-ready")[0]["dispatchId"],
            d.query("SELECT id FROM scheduled_job_dispatches").substr(0, 51));

  // A committed change of the jobs ends the sleep like a refresh: a job added meanwhile is queued.
  d.job("added", "2026-03-01T08:30:00.000Z");
  ASSERT_TRUE(events->wait_for("scheduled-jobs:dispatch-ready", 2));
  ASSERT_TRUE(log->wait_count(2));
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "2\n");

  // With background work off, a refresh ends the sleep but no pass runs.
  gates->set_background_work_enabled(false);
  d.job("later", "2026-03-01T08:40:00.000Z");
  state->refresh.notify();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(d.query("SELECT count(*) FROM scheduled_job_dispatches"), "2\n");
  // Still two sleeps: after waking, the loop waits at the closed gate and does not go back to
  // sleep.
  EXPECT_EQ(log->count(), 2u);
  EXPECT_EQ(gates->active_writers(), 0u);

  gates->set_background_work_enabled(true);
  ASSERT_TRUE(events->wait_for("scheduled-jobs:dispatch-ready", 3));
  // Wait until the loop sleeps again before dropping the gates, so that the last notify is what
  // wakes it.
  ASSERT_TRUE(log->wait_count(3));
  gates.reset();  // the loop ends with the gates
  state->refresh.notify();
}

TEST(SchedulerLoop, RealSleepWakesOnAChangeOfTheJobsAndOnRefresh) {
  Db d;
  auto gates = sync::SyncRuntimeState::create();
  gates->set_database_ready(true);
  gates->set_background_work_enabled(true);
  auto state = std::make_shared<jobs::ScheduledJobSchedulerState>();
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  jobs::SchedulerOptions options;  // the real timer: five minutes without jobs
  async::spawn_detached(jobs::scheduled_job_loop(ipc::WeakAppHandle(app), d.path, gates, state, options));
  // Gives the loop time to finish its empty first pass and fall asleep, so the insert has to wake
  // it.
  std::this_thread::sleep_for(100ms);
  // A job that is due once added, by a connection of this process: queued with no refresh.
  d.exec(
      "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, next_run_at) "
      "VALUES ('j', 'L', 'prompt', 'manual', '2020-01-01T00:00:00.000Z')");
  // The 3 s limit is far below the five-minute sleep, so a timer running out cannot make this
  // pass.
  ASSERT_TRUE(events->wait_for("scheduled-jobs:dispatch-ready", 1, 3s));
  // Another process's change is not seen; the refresh command ends the sleep.
  std::this_thread::sleep_for(100ms);
  d.query(
      "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, next_run_at) "
      "VALUES ('k', 'L', 'prompt', 'manual', '2020-01-01T00:00:00.000Z')");
  state->refresh.notify();
  ASSERT_TRUE(events->wait_for("scheduled-jobs:dispatch-ready", 2, 3s));
  gates.reset();
  state->refresh.notify();
}
