/*
 * Checks the mail watcher from small rules up to whole passes that queue task runs. The loop tests
 * replace the tool check, health check, pass and sleep by scripted hooks, so that back-off times
 * can be read from a log without waiting for them. The pass tests use a real inbox and database:
 * mail goes in, a pass runs, and the rows and events it left are compared. Two memories work
 * together there, the subscription's cursor for what was seen and the dedupe rows for what has
 * already queued a run.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "email_watch/email_watch_testkit.hpp"
#include "email_watch/internal/watcher_db.hpp"
#include "email_watch/watcher.hpp"

namespace vf::email_watch {
using namespace testkit;
using namespace std::chrono_literals;

TEST(EmailTriggerPolicy, HourlyLimitAndNames) {
  // Whole numbers are held within 1 to 1000, so -5 gives 1 and 5000 gives 1000. Anything else
  // falls back to 20, including 10.0, which JSON reads as a floating-point number, and "10", which
  // is a string.
  const struct {
    const char* policy;
    std::int64_t limit;
  } cases[] = {{"{}", 20},
               {R"({"maxRunsPerHour": 0})", 1},
               {R"({"maxRunsPerHour": -5})", 1},
               {R"({"maxRunsPerHour": 5000})", 1000},
               {R"({"maxRunsPerHour": 2.5})", 20},
               {R"({"maxRunsPerHour": 10.0})", 20},
               {R"({"maxRunsPerHour": "10"})", 20},
               {"not json", 20},
               {"[7]", 20},
               {R"({"maxRunsPerHour": 7})", 7}};
  for (const auto& c : cases) EXPECT_EQ(email_trigger_hourly_limit(c.policy), c.limit) << c.policy;
  EXPECT_EQ(email_trigger_name("email_with_attachments"), "Email with attachments");
  EXPECT_EQ(email_trigger_name("new_mail"), "New email matching filters");
  EXPECT_EQ(email_extension_id(), "org.veldra.email");
}

TEST(EmailWatcherDb, OpensExistingFilesWithForeignKeys) {
  testkit::ScratchDir dir;
  // The parent folder is missing too, and the failed open must not leave it behind.
  auto missing = open_email_watcher_connection(dir / "none" / "app.db");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open Email watcher database: ")) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));

  ASSERT_TRUE(db::app_db_prepare_in(dir.path(), false));
  auto c = open_email_watcher_connection(dir / "veldra-fenn.db");
  ASSERT_TRUE(c) << c.error();
  // SQLite enforces foreign keys only on connections that turn them on. No subscription `nobody`
  // exists, so the insert must fail; on a connection without the setting it would go through.
  auto orphan = (*c)->exec(
      "INSERT INTO extension_trigger_dedupe (subscription_id, dedupe_key, expires_at) "
      "VALUES ('nobody', 'k', '2099-01-01 00:00:00')");
  EXPECT_FALSE(orphan);
  EXPECT_EQ(email_watcher_db_error("disk I/O error"), "Email watcher database error: disk I/O error");
}

namespace {

// The loop with scripted passes; each sleep is recorded and ends at once until `stop_after`.
struct ScriptedLoop {
  // Guards `log`, and also `results` and `next` while a pass takes its result.
  std::mutex mu;
  std::vector<std::string> log;  // "health:checking", "pass", "sleep:15"
  // Handed out in order, one per pass; when they run out, passes succeed with true.
  std::vector<Result<bool>> results;
  std::size_t next = 0;
  std::size_t sleeps = 0;
  // The sleep with this number, and those after it, wait for a wake-up. At 0 the very first one
  // waits.
  std::size_t stop_after = 0;
  bool tool = true;

  void add(const std::string& s) {
    std::lock_guard lock(mu);
    log.push_back(s);
  }
  // Returns a copy, so a test can walk through it while the loop goes on logging.
  std::vector<std::string> entries() {
    std::lock_guard lock(mu);
    return log;
  }
};

// The hooks share ownership of `s` because the detached loop can outlast the test body. A
// coroutine lambda reads its captures from the lambda object, so the hooks must live as long as a
// call on them is suspended.
EmailWatcherHooks scripted(std::shared_ptr<ScriptedLoop> s) {
  EmailWatcherHooks h;
  h.tool_present = [s] { return s->tool; };
  h.check_health = [s](std::string state) -> async::Task<Status> {
    s->add("health:" + state);
    co_return Status{};
  };
  h.pass = [s]() -> async::Task<Result<bool>> {
    s->add("pass");
    std::lock_guard lock(s->mu);
    co_return s->next < s->results.size() ? s->results[s->next++] : Result<bool>(true);
  };
  h.sleep = [s](async::Signal& wake, std::chrono::nanoseconds d) -> async::Task<void> {
    s->add("sleep:" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    // Earlier sleeps return at once, which lets the loop run through its script at full speed. The
    // count rises after the entry is logged, so a test that sees 12 sleeps also finds the twelfth
    // entry.
    if (++s->sleeps >= s->stop_after) co_await wake.wait();
  };
  return h;
}

// Polls for about 500 x 10 ms = 5 s at most, then asks once more for the final answer.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

TEST(EmailWatcherLoop, BackoffHealthCadenceAndStatus) {
  auto s = std::make_shared<ScriptedLoop>();
  // Eight failures, then a pass that returns false without an error, then successes. The back-off
  // doubles from 15 s up to 480 s; the next step would be 960 s and is held at 900 s.
  for (int i = 0; i < 8; ++i) s->results.push_back(fail("no server"));
  s->results.push_back(Result<bool>(false));
  // Eight back-off sleeps and four normal ones of 30 s, the first of them after the pass that
  // returned false.
  s->stop_after = 12;
  auto gates = sync::SyncRuntimeState::create();
  auto state = std::make_shared<email::EmailWatcherState>();
  async::spawn_detached(email_watcher_loop(gates, state, scripted(s)));
  // Both gates are still closed. The log must stay empty even of sleeps, so the wait for the gates
  // does not go through the sleep hook.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s->entries().empty());  // nothing before the gates open
  gates->set_database_ready(true);
  gates->set_background_work_enabled(true);
  ASSERT_TRUE(wait_until([&] { return s->sleeps >= 12; }));
  std::vector<std::string> sleeps, health;
  std::size_t passes = 0;
  for (const auto& e : s->entries()) {
    // A health entry is stored with the number of passes logged before it: `@9` means that nine
    // passes had run.
    if (e.starts_with("sleep:")) sleeps.push_back(e.substr(6));
    else if (e.starts_with("health:")) health.push_back(e + "@" + std::to_string(passes));
    else ++passes;
  }
  EXPECT_EQ(sleeps,
            (std::vector<std::string>{"15", "30", "60", "120", "240", "480", "900", "900", "30", "30", "30", "30"}));
  // Reconciliation before the first pass, the ready accounts before the tenth.
  EXPECT_EQ(health, (std::vector<std::string>{"health:checking@0", "health:ready@9"}));
  // A pass without an error clears the failure count, also when its value is false.
  EXPECT_EQ(state->consecutive_failures.load(), 0);
  EXPECT_EQ(state->state.load(), 2);

  // A wake-up ends the sleep; without the tool no health check runs.
  s->tool = false;
  state->wake.notify();
  // The wake-up gives one more round; the thirteenth sleep is past `stop_after`, so the loop then
  // waits again.
  ASSERT_TRUE(wait_until([&] { return s->sleeps >= 13; }));
  EXPECT_FALSE(s->entries()[s->entries().size() - 2].starts_with("health"));
  // The test lets go of the gates before it wakes the loop; in the other order the loop could go
  // round while they are still held here.
  gates.reset();
  state->wake.notify();
}

TEST(EmailWatcherLoop, RealSleepEndsOnWake) {
  auto s = std::make_shared<ScriptedLoop>();
  s->results = {fail("down"), fail("down again")};
  auto hooks = scripted(s);
  // The real sleep does not touch `sleeps` or the log, so this test follows the loop through
  // `consecutive_failures`.
  hooks.sleep = jobs::sleep_or_wake;
  auto gates = sync::SyncRuntimeState::create();
  gates->set_database_ready(true);
  gates->set_background_work_enabled(true);
  auto state = std::make_shared<email::EmailWatcherState>();
  async::spawn_detached(email_watcher_loop(gates, state, hooks));
  ASSERT_TRUE(wait_until([&] { return state->consecutive_failures.load() == 1; }));
  EXPECT_EQ(state->state.load(), 3);
  state->wake.notify();  // ends the 15 s back-off at once; the count goes on
  // `wait_until` gives up after about 5 s, less than the 15 s back-off, so a second failure in
  // that time can only come from the wake-up.
  ASSERT_TRUE(wait_until([&] { return state->consecutive_failures.load() == 2; }));
  gates.reset();
  state->wake.notify();
}

namespace {

// One task with one polling subscription on `acct` and a limit of four runs an hour. The
// subscription starts without a cursor, so the first pass only records the mail that is there.
class EmailTriggerPass : public EmailWatchTest {
 protected:
  void SetUp() override {
    EmailWatchTest::SetUp();
    if (HasFatalFailure()) return;
    gates->set_database_ready(true);
    gates->set_background_work_enabled(true);
    exec("UPDATE email_accounts SET connection_state = 'ready'");
    exec(
        "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, payload_json, policy_json) VALUES "
        "('task-1', 'Answer mail', 'prompt', 'extension.trigger', '{\"p\":1}', '{\"maxRunsPerHour\": 4}')");
    // The extension id comes from the code under test, so the row stays in step with what the
    // watcher looks for. The settings name the account alone and set no filter.
    exec(
        "INSERT INTO extension_trigger_subscriptions (id, task_id, extension_id, provider_id, trigger_id, delivery, "
        "config_json) VALUES ('sub-1', 'task-1', '" +
        email_extension_id() + "', 'email', 'new_email', 'polling', '{\"accountId\": \"acct\"}')");
  }
  void exec(const std::string& sql) {
    auto c = f.connect();
    auto r = c.exec(sql);
    EXPECT_TRUE(r) << r.error() << " in " << sql;
  }
  std::string query(const std::string& sql) {
    // The SQL stands in double quotes in a shell command. A path such as '$.message' gets through
    // unchanged because the shell does not expand a `$` before a dot.
    return testkit::run_capture("sqlite3 -separator '|' '" + db_path().string() + "' \"" + sql + "\"");
  }
  std::filesystem::path db_path() { return paths::app_database_dir() / db::kAppDatabaseFileName; }
  Result<bool> pass() { return async::block_on(run_email_watcher_pass(f.app, db_path(), gates)); }
  std::string dispatches() { return query("SELECT count(*) FROM scheduled_job_dispatches"); }

  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
};

}  // namespace

TEST_F(EmailTriggerPass, NewMailQueuesOneRunOnceWithinTheHourlyLimit) {
  append("ann@example.com", "Existing", "<e0@example.com>");
  auto first = pass();
  ASSERT_TRUE(first) << first.error();
  // True means that a subscription was checked; with none selected, as in SelectionAndPurge, the
  // pass returns false.
  EXPECT_TRUE(*first);
  EXPECT_EQ(dispatches(), "0\n");
  const auto seeded = query("SELECT cursor FROM extension_trigger_subscriptions");
  EXPECT_NE(seeded.find("<e0@example.com>"), std::string::npos) << seeded;

  append("Ann <ann@example.com>", "Please look", "<e1@example.com>", "Body one.");
  ASSERT_TRUE(pass());
  ASSERT_EQ(dispatches(), "1\n");
  // The event must name the row it announces, so its `dispatchId` is compared with the `id` column
  // below.
  const auto ready = f.events->payloads("scheduled-jobs:dispatch-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(
      query("SELECT id, job_id, label, origin_kind, trigger_kind, summary, status FROM scheduled_job_dispatches"),
      ready[0]["dispatchId"].get<std::string>() +
          "|task-1|Answer mail|extension.trigger|extension.trigger|New email from Ann <ann@example.com>|pending\n");
  // The newline that `sqlite3` adds does no harm here, as the JSON parser skips trailing white
  // space.
  const auto record = Json::parse(query("SELECT trigger_event_json FROM scheduled_job_dispatches"));
  EXPECT_EQ(record["kind"], "extension.trigger");
  EXPECT_EQ(record["triggerName"], "New email");
  EXPECT_EQ(record["externalEvent"]["dedupeKey"], "email:acct:INBOX:<e1@example.com>");
  // `sqlite3` prints NULL as an empty line, so anything but "\n" shows that the time was set.
  EXPECT_NE(query("SELECT last_event_at FROM extension_trigger_subscriptions"), "\n");
  EXPECT_EQ(query("SELECT dedupe_key FROM extension_trigger_dedupe"), "email:acct:INBOX:<e1@example.com>\n");

  // The same message offered again (the cursor put back) is a duplicate: no run, no event.
  exec("UPDATE extension_trigger_subscriptions SET cursor = '" + seeded.substr(0, seeded.size() - 1) + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(dispatches(), "1\n");
  EXPECT_EQ(f.events->count("scheduled-jobs:dispatch-ready"), 1u);

  // Two messages with one Date both queue.
  append("bob@example.com", "same time 1", "<s1@example.com>", "x", "", "Tue, 02 Dec 2025 08:00:00 +0000");
  append("bob@example.com", "same time 2", "<s2@example.com>", "x", "", "Tue, 02 Dec 2025 08:00:00 +0000");
  auto both = pass();
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(dispatches(), "3\n");
  // The three rows must have three different times, though two of the messages share a Date; one
  // time for both would give 2.
  EXPECT_EQ(query("SELECT count(DISTINCT scheduled_for) FROM scheduled_job_dispatches"), "3\n");

  // The hourly limit (4, cancelled rows count): one more run, then the limit holds the cursor.
  exec("UPDATE scheduled_job_dispatches SET status = 'cancelled'");
  // Three runs are already counted, so a limit of 4 leaves room for one of these two messages.
  append("cy@example.com", "fourth", "<c4@example.com>");
  append("cy@example.com", "fifth", "<c5@example.com>");
  const auto before = query("SELECT cursor FROM extension_trigger_subscriptions");
  ASSERT_TRUE(pass());
  EXPECT_EQ(dispatches(), "4\n");
  EXPECT_EQ(query("SELECT json_extract(health_json, '$.message') FROM extension_trigger_subscriptions"),
            "This task reached its hourly email limit. Veldra will try again.\n");
  // The cursor stays although one message was queued, so the next check offers both again. The
  // queued one is then held back by its dedupe row, and the other gets its chance.
  EXPECT_EQ(query("SELECT cursor FROM extension_trigger_subscriptions"), before);
  // The three earlier runs and one from this pass.
  EXPECT_EQ(query("SELECT count(*) FROM extension_trigger_dedupe"), "4\n");  // the stopped one is not remembered
}

TEST_F(EmailTriggerPass, SelectionAndPurge) {
  // Expired memory goes on every pass, also with nothing to watch.
  exec(
      "INSERT INTO extension_trigger_dedupe (subscription_id, dedupe_key, expires_at) VALUES "
      "('sub-1', 'old', datetime('now')), ('sub-1', 'fresh', datetime('now', '+1 day'))");
  exec("UPDATE email_accounts SET capabilities_json = '[\"read\"]'");  // no watch: not selected
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  // False, not an error: there was nothing to watch.
  EXPECT_FALSE(*r);
  // A row whose time is the present moment already counts as expired.
  EXPECT_EQ(query("SELECT dedupe_key FROM extension_trigger_dedupe"), "fresh\n");
  EXPECT_EQ(query("SELECT last_checked_at IS NULL FROM extension_trigger_subscriptions"), "1\n");

  // A failing check is recorded in the health and returned.
  exec("UPDATE email_accounts SET capabilities_json = '[\"read\",\"watch\"]'");
  exec("UPDATE extension_trigger_subscriptions SET config_json = '{\"accountId\": \"acct\", \"folder\": \"Nope\"}'");
  // The account can be watched again, but the folder "Nope" is not on the server, so the check
  // itself fails.
  auto failed = pass();
  ASSERT_FALSE(failed);
  // The second column compares the stored message with the returned error inside SQL and prints 1
  // when they are equal. The error text stands in single quotes there, so it must not hold one.
  EXPECT_EQ(query("SELECT json_extract(health_json, '$.status'), json_extract(health_json, '$.message') = '" +
                  failed.error() + "' FROM extension_trigger_subscriptions"),
            "failing|1\n");
}

}  // namespace vf::email_watch
