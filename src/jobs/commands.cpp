#include "jobs/commands.hpp"

#include "core/async/runtime.hpp"
#include "db/app_db.hpp"
#include "jobs/dispatch.hpp"
#include "sync/gates.hpp"

namespace vf::jobs {

void emit_dispatch_ready(const ipc::AppHandle& app, const std::vector<std::string>& dispatch_ids) {
  for (const auto& id : dispatch_ids) {
    try {
      app.emit(kDispatchReadyEvent, json::Json{{"dispatchId", id}});
    } catch (...) {
      // A lost event is found again by the front-end's own reading of pending rows.
    }
  }
}

namespace {

async::Task<Status> refresh(ipc::Args& a) {
  VF_CO_TRY(auto scheduler, a.state<ScheduledJobSchedulerState>("state"));
  VF_CO_TRY(auto folders, a.state<TaskFolderWatcherState>("folderState"));
  scheduler->refresh.notify();
  folders->refresh.notify();
  co_return Status{};
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("scheduled_jobs_refresh", refresh);
  table.runtime("playbook_scheduler_refresh", refresh);
  table.runtime("scheduled_job_dispatch_now", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto job_id, a.arg<std::string>("jobId"));
    VF_CO_TRY(auto gates, a.state<sync::SyncRuntimeState>("syncRuntime"));
    co_await gates->wait_for_database_ready();
    auto guard = co_await gates->acquire_database_write_guard();
    const auto& app = a.app();
    auto queued = co_await async::run_blocking([&job_id]() -> Result<std::string> {
      VF_TRY(auto path, db::app_database_path());
      return queue_manual_dispatch(path, job_id);
    });
    if (!queued) co_return std::unexpected(queued.error());
    emit_dispatch_ready(app, {*queued});
    guard.release();
    co_return *queued;
  });
}

void install_job_states(const ipc::AppHandle& app) {
  app.manage<ScheduledJobSchedulerState>(std::make_shared<ScheduledJobSchedulerState>());
  app.manage<TaskFolderWatcherState>(std::make_shared<TaskFolderWatcherState>());
}

}  // namespace vf::jobs
