// Scheduler commands: waking the job scheduler and the folder-trigger task, and queueing one
// manual run of a job.
#pragma once

#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::jobs {

// Wake-up signal of the job scheduler: stop waiting for the next due time and re-read the jobs.
struct ScheduledJobSchedulerState {
  async::Signal refresh;
};

// Wake-up signal of the folder-trigger task: reload the folder-triggered jobs and their watches.
struct TaskFolderWatcherState {
  async::Signal refresh;
};

// One `scheduled-jobs:dispatch-ready` {dispatchId} per id, in order.
void emit_dispatch_ready(const ipc::AppHandle& app, const std::vector<std::string>& dispatch_ids);

// scheduled_jobs_refresh, playbook_scheduler_refresh, scheduled_job_dispatch_now.
void register_commands(ipc::CommandTable& table);

// Start-up: registers the two wake-up states.
void install_job_states(const ipc::AppHandle& app);

}  // namespace vf::jobs
