#include "shell/jobs.hpp"

#include "core/async/runtime.hpp"
#include "core/ids.hpp"

namespace vf::shell {
namespace {

std::string new_job_session_id() { return "bgjob-" + ids::uuid_v4_simple(); }

}  // namespace

std::string job_status_label(const JobStatus& status) {
  if (std::holds_alternative<JobRunning>(status)) return "running";
  if (const auto* c = std::get_if<JobCompleted>(&status)) return c->success ? "completed" : "completed (non-zero exit)";
  if (const auto* f = std::get_if<JobFailed>(&status)) return "failed: " + f->error;
  return "killed";
}

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 60) return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

bool BackgroundJob::running() {
  std::lock_guard lock(status_mutex);
  return std::holds_alternative<JobRunning>(status);
}

ShellJobRegistry::ShellJobRegistry(std::shared_ptr<ShellSessionRegistry> sessions, SteadyClock clock,
                                   std::chrono::milliseconds time_limit)
    : sessions_(std::move(sessions)), clock_(std::move(clock)), time_limit_(time_limit) {}

void ShellJobRegistry::prune_finished_jobs() {
  const auto now = clock_();
  std::erase_if(jobs_, [&](const auto& entry) {
    std::lock_guard lock(entry.second->finished_mutex);
    return entry.second->finished_at && now - *entry.second->finished_at >= kFinishedJobRetention;
  });
}

Result<ShellJobRegistry::Registered> ShellJobRegistry::register_background_job(std::string command, std::string owner,
                                                                               JobKind kind) {
  std::lock_guard lock(jobs_mutex_);
  prune_finished_jobs();
  std::size_t running = 0;
  for (const auto& [id, job] : jobs_) {
    if (job->owner_session_id == owner && job->running()) ++running;
  }
  if (running >= kMaxRunningJobsPerOwner) {
    return fail("Too many background jobs are already running (" + std::to_string(running) +
                "). Wait for one to finish or stop one with shell_job_kill.");
  }
  auto job = std::make_shared<BackgroundJob>();
  job->command = std::move(command);
  job->owner_session_id = std::move(owner);
  job->kind = std::move(kind);
  job->started_at = clock_();
  auto id = ids::uuid_v4_simple().substr(0, 12);
  jobs_[id] = job;
  auto sink = std::make_shared<std::function<void(const std::string&)>>([job](const std::string& text) {
    std::lock_guard out(job->output_mutex);
    job->output = text;
  });
  return Registered{std::move(id), std::move(job), std::move(sink)};
}

Result<std::string> ShellJobRegistry::start_host_background_job(HostJobRequest request) {
  VF_TRY(auto registered,
         register_background_job(request.command, request.owner_session_id, HostJob{new_job_session_id()}));
  async::spawn_detached(run_host_job(shared_from_this(), registered.job, std::move(request), registered.sink),
                        "shell-job");
  return registered.id;
}

Result<std::string> ShellJobRegistry::start_container_background_job(ContainerJobRequest request) {
  VF_TRY(auto registered, register_background_job(request.command, request.owner_session_id,
                                                  ContainerJob{request.bot_id, new_job_session_id()}));
  async::spawn_detached(run_container_job(shared_from_this(), registered.job, std::move(request), registered.sink),
                        "shell-job");
  return registered.id;
}

async::Task<void> ShellJobRegistry::run_host_job(std::shared_ptr<ShellJobRegistry> self,
                                                 std::shared_ptr<BackgroundJob> job, HostJobRequest request,
                                                 OutputCallback sink) {
  const auto session = std::get<HostJob>(job->kind).session_id;
  ShellSessionRegistry::Cancelled stopped = [job] { return job->stop_requested.load(); };
  auto result = co_await self->sessions_->run_host_command(session, std::move(request.command), std::move(request.cwd),
                                                           std::move(request.env), self->time_limit_, std::move(sink),
                                                           std::move(stopped));
  co_await self->complete_background_job(std::move(result), std::move(job));
}

async::Task<void> ShellJobRegistry::run_container_job(std::shared_ptr<ShellJobRegistry> self,
                                                      std::shared_ptr<BackgroundJob> job, ContainerJobRequest request,
                                                      OutputCallback sink) {
  const auto kind = std::get<ContainerJob>(job->kind);
  ShellSessionRegistry::Cancelled stopped = [job] { return job->stop_requested.load(); };
  auto result = co_await self->sessions_->run_container_command(
      kind.bot_id, kind.session_id, std::move(request.runtime), std::move(request.container),
      std::move(request.command), std::move(request.cwd), self->time_limit_, std::move(sink), std::move(stopped));
  co_await self->complete_background_job(std::move(result), std::move(job));
}

void ShellJobRegistry::finish(BackgroundJob& job, JobStatus status) {
  {
    std::lock_guard lock(job.status_mutex);
    job.status = std::move(status);
  }
  std::lock_guard lock(job.finished_mutex);
  job.finished_at = clock_();
}

async::Task<void> ShellJobRegistry::complete_background_job(ShellOutcome<ShellCompletion> result,
                                                            std::shared_ptr<BackgroundJob> job) {
  JobStatus status = JobKilled{};
  if (result) {
    {
      std::lock_guard lock(job->output_mutex);
      job->output = std::move(result->output);
    }
    status = JobCompleted{result->success};
  } else if (!job->stop_requested.load()) {
    status = JobFailed{std::move(result.error().text)};
  }
  // The job's shell is gone before anyone reads the job as finished.
  co_await kill_background_job(job->kind);
  finish(*job, std::move(status));
}

async::Task<void> ShellJobRegistry::kill_background_job(JobKind kind) {
  if (const auto* host = std::get_if<HostJob>(&kind)) {
    co_await sessions_->close_host_session(host->session_id);
  } else {
    const auto& c = std::get<ContainerJob>(kind);
    auto key = container_session_key(c.bot_id, c.session_id);
    co_await sessions_->close_shell_session(std::move(key));
  }
}

JobSnapshot ShellJobRegistry::snapshot(BackgroundJob& job) {
  JobSnapshot out;
  out.command = job.command;
  {
    std::lock_guard lock(job.status_mutex);
    out.status = job.status;
  }
  {
    std::lock_guard lock(job.output_mutex);
    out.output = job.output;
  }
  std::optional<std::chrono::steady_clock::time_point> finished;
  {
    std::lock_guard lock(job.finished_mutex);
    finished = job.finished_at;
  }
  const auto end = finished ? *finished : clock_();
  out.elapsed = end > job.started_at ? end - job.started_at : std::chrono::steady_clock::duration::zero();
  return out;
}

std::optional<JobSnapshot> ShellJobRegistry::read_background_job(const std::string& id) {
  std::lock_guard lock(jobs_mutex_);
  prune_finished_jobs();
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return snapshot(*it->second);
}

async::Task<Result<JobSnapshot>> ShellJobRegistry::stop_background_job(std::string id) {
  std::shared_ptr<BackgroundJob> job;
  {
    std::lock_guard lock(jobs_mutex_);
    if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
  }
  if (!job) co_return fail("No background job with id " + id);
  if (job->running()) {
    job->stop_requested.store(true);
    co_await kill_background_job(job->kind);
  }
  co_return snapshot(*job);
}

async::Task<void> ShellJobRegistry::stop_session_jobs(std::string owner_session_id) {
  std::vector<std::shared_ptr<BackgroundJob>> owned;
  {
    std::lock_guard lock(jobs_mutex_);
    for (const auto& [id, job] : jobs_) {
      if (job->owner_session_id == owner_session_id) owned.push_back(job);
    }
  }
  for (auto& job : owned) {
    if (!job->running()) continue;
    job->stop_requested.store(true);
    co_await kill_background_job(job->kind);
  }
}

}  // namespace vf::shell
