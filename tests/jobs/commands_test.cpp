#include <gtest/gtest.h>

#include <future>

#include "core/async/runtime.hpp"
#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "ipc/events.hpp"
#include "jobs/commands.hpp"
#include "paths/paths.hpp"
#include "sync/gates.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

struct App {
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  ipc::CommandTable table;
  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
  std::filesystem::path db_path;

  App() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    jobs::register_commands(table);
    jobs::install_job_states(app);
    app.manage<sync::SyncRuntimeState>(gates);
    EXPECT_TRUE(db::app_db_prepare_in(paths::app_database_dir(), false));
    db_path = paths::app_database_dir() / db::kAppDatabaseFileName;
    auto c = db::connect_sqlite_file(db_path, db::default_open_options(5, false)).value();
    EXPECT_TRUE(c.exec(
        "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('job-1', 'L', 'prompt', 'manual')"));
  }
  std::int64_t dispatch_rows() {
    auto c = db::connect_sqlite_file(db_path, db::default_open_options(5, false)).value();
    return c.query_int64("SELECT count(*) FROM scheduled_job_dispatches").value().value_or(-1);
  }
};

}  // namespace

TEST(SchedulerCommands, RefreshLeavesOnePermitEach) {
  App a;
  for (int i = 0; i < 10; ++i) {
    auto r = a.table.call("scheduled_jobs_refresh", Json::object(), a.app);
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(r.text, "null");
  }
  EXPECT_TRUE(a.table.call("playbook_scheduler_refresh", Json::object(), a.app).ok());
  auto scheduler = a.app.state<jobs::ScheduledJobSchedulerState>();
  auto folders = a.app.state<jobs::TaskFolderWatcherState>();
  EXPECT_TRUE(scheduler->refresh.try_take());
  EXPECT_FALSE(scheduler->refresh.try_take());
  EXPECT_TRUE(folders->refresh.try_take());
  EXPECT_FALSE(folders->refresh.try_take());
  EXPECT_EQ(a.dispatch_rows(), 0);
}

TEST(SchedulerCommands, DispatchWaitsForTheDatabaseAndAnnouncesAfterCommit) {
  App a;
  auto reply = std::async(std::launch::async, [&] {
    return a.table.call("scheduled_job_dispatch_now", Json{{"jobId", " job-1 "}}, a.app);
  });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(a.dispatch_rows(), 0);
  a.gates->set_database_ready(true);
  auto r = reply.get();
  ASSERT_TRUE(r.ok()) << r.text;
  const auto id = r.value().get<std::string>();
  EXPECT_TRUE(id.starts_with("manual-dispatch-"));
  auto event = a.events->wait_for("scheduled-jobs:dispatch-ready");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"dispatchId", id}}));
  EXPECT_EQ(a.dispatch_rows(), 1);
  EXPECT_EQ(a.gates->active_writers(), 0u);

  // A write pause holds a dispatch back until it ends.
  async::block_on(a.gates->begin_write_pause());
  auto paused = std::async(std::launch::async, [&] {
    return a.table.call("scheduled_job_dispatch_now", Json{{"jobId", "job-1"}}, a.app);
  });
  EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  a.gates->release_write_pause();
  EXPECT_TRUE(paused.get().ok());
  EXPECT_EQ(a.dispatch_rows(), 2);

  auto missing = a.table.call("scheduled_job_dispatch_now", Json{{"jobId", "nope"}}, a.app);
  EXPECT_EQ(missing.text, "Scheduled job not found.");
  EXPECT_EQ(a.events->count("scheduled-jobs:dispatch-ready"), 2u);
  EXPECT_EQ(a.gates->active_writers(), 0u);
}
