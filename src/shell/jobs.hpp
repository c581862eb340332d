// Background shell jobs: a command started in a fresh shell of its own (host or a bot's
// container) under a six-hour limit, read and stopped later by its 12-character id. Jobs live in
// memory only; a finished job is forgotten 30 minutes after it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "shell/registry.hpp"

namespace vf::shell {

inline constexpr std::size_t kMaxRunningJobsPerOwner = 5;
inline constexpr auto kJobTimeLimit = std::chrono::seconds(21600);
inline constexpr auto kFinishedJobRetention = std::chrono::seconds(1800);

struct HostJob {
  std::string session_id;
};
struct ContainerJob {
  std::string bot_id;
  std::string session_id;
};
using JobKind = std::variant<HostJob, ContainerJob>;

struct JobRunning {};
struct JobCompleted {
  bool success = false;
};
struct JobFailed {
  std::string error;
};
struct JobKilled {};
using JobStatus = std::variant<JobRunning, JobCompleted, JobFailed, JobKilled>;

std::string job_status_label(const JobStatus& status);
// 42s, 1m 0s, 62m 5s: whole seconds, minutes never folded into hours.
std::string format_elapsed(std::chrono::steady_clock::duration elapsed);

struct JobSnapshot {
  std::string command;
  std::string output;
  JobStatus status;
  std::chrono::steady_clock::duration elapsed{};
};

struct BackgroundJob {
  std::string command;
  std::string owner_session_id;
  JobKind kind;
  std::chrono::steady_clock::time_point started_at;
  std::mutex output_mutex;
  std::string output;
  std::mutex status_mutex;
  JobStatus status = JobRunning{};
  std::mutex finished_mutex;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  std::atomic<bool> stop_requested{false};

  bool running();
};

struct HostJobRequest {
  std::string command;
  std::string cwd;
  EnvEntries env;
  std::string owner_session_id;
};

struct ContainerJobRequest {
  std::string command;
  std::string cwd;
  std::string bot_id;
  std::string runtime;
  std::string container;
  std::string owner_session_id;
};

class ShellJobRegistry : public std::enable_shared_from_this<ShellJobRegistry> {
 public:
  explicit ShellJobRegistry(std::shared_ptr<ShellSessionRegistry> sessions, SteadyClock clock = system_steady_clock(),
                            std::chrono::milliseconds time_limit = kJobTimeLimit);

  // The job id, or "Too many background jobs are already running (N). ...".
  Result<std::string> start_host_background_job(HostJobRequest request);
  Result<std::string> start_container_background_job(ContainerJobRequest request);

  std::optional<JobSnapshot> read_background_job(const std::string& id);
  // Error: "No background job with id {id}".
  async::Task<Result<JobSnapshot>> stop_background_job(std::string id);
  // Stops the running jobs started from one tool session, of either kind.
  async::Task<void> stop_session_jobs(std::string owner_session_id);

  const std::shared_ptr<ShellSessionRegistry>& sessions() const { return sessions_; }

 private:
  struct Registered {
    std::string id;
    std::shared_ptr<BackgroundJob> job;
    OutputCallback sink;
  };
  Result<Registered> register_background_job(std::string command, std::string owner, JobKind kind);
  void prune_finished_jobs();  // callers hold jobs_mutex_
  JobSnapshot snapshot(BackgroundJob& job);
  async::Task<void> kill_background_job(JobKind kind);
  static async::Task<void> run_host_job(std::shared_ptr<ShellJobRegistry> self, std::shared_ptr<BackgroundJob> job,
                                        HostJobRequest request, OutputCallback sink);
  static async::Task<void> run_container_job(std::shared_ptr<ShellJobRegistry> self, std::shared_ptr<BackgroundJob> job,
                                             ContainerJobRequest request, OutputCallback sink);
  async::Task<void> complete_background_job(ShellOutcome<ShellCompletion> result, std::shared_ptr<BackgroundJob> job);
  void finish(BackgroundJob& job, JobStatus status);

  std::shared_ptr<ShellSessionRegistry> sessions_;
  SteadyClock clock_;
  std::chrono::milliseconds time_limit_;
  std::mutex jobs_mutex_;
  std::map<std::string, std::shared_ptr<BackgroundJob>> jobs_;
};

}  // namespace vf::shell
