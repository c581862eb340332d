// Host commands in persistent PowerShell workers, one per session key ("host:<name>"): a worker is
// started on first use, takes one request line per command and answers with one reply line
// (shell/internal/powershell_protocol.hpp). A worker whose exchange failed is closed; when no worker can
// start, or a request never reached the worker, the command runs once in a fresh PowerShell
// (shell/internal/powershell_fallback.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/sync.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"
#include "shell/framing.hpp"
#include "shell/internal/powershell_protocol.hpp"
#include "shell/internal/session.hpp"

namespace vf::shell {

inline constexpr std::size_t kWorkerStderrLimit = 65536;

// The failure of one exchange; `use_fallback` is set exactly when the request never reached the
// worker in full.
struct WorkerError {
  std::string message;
  bool use_fallback = false;
  ShellFailure::Kind kind = ShellFailure::Kind::Other;
};

class PowerShellWorker {
 public:
  // Tries each launch candidate in turn; fails with the folded startup error.
  static Result<std::shared_ptr<PowerShellWorker>> start(const std::optional<std::string>& cwd, SteadyClock clock);
  ~PowerShellWorker();

  async::Task<std::expected<ShellCompletion, WorkerError>> execute(std::string command, std::optional<std::string> cwd,
                                                                   EnvEntries env, std::chrono::milliseconds timeout);
  // Marks the worker closed and kills its process (group) if it still runs. Never fails.
  async::Task<void> terminate();

  bool closed() const { return closed_.load(); }
  // True while a command runs in it or waits for its turn: such a worker is not idle.
  bool busy() const { return busy_.load() > 0; }
  std::chrono::steady_clock::time_point last_used() const;
  // The standard-error tail, trimmed, empty when it is only a progress record.
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

  struct StderrTail;

 private:
  PowerShellWorker(process::Child child, process::PipeWriter in, process::PipeReader out,
                   std::shared_ptr<StderrTail> tail, SteadyClock clock);
  async::Task<std::expected<WorkerResponse, WorkerError>> read_response(std::string id);
  async::Task<Result<std::optional<std::string>>> read_line();

  SteadyClock clock_;
  pid_t pid_;
  std::shared_ptr<StderrTail> stderr_;
  async::AsyncMutex child_lock_;
  std::optional<process::Child> child_;
  async::AsyncMutex stdin_lock_;
  std::optional<process::PipeWriter> stdin_;
  async::AsyncMutex stdout_lock_;
  process::PipeReader stdout_;
  std::string stdout_pending_;
  bool stdout_ended_ = false;
  mutable std::mutex last_used_mutex_;
  std::chrono::steady_clock::time_point last_used_;
  async::AsyncMutex request_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<int> busy_{0};
};

// The PowerShell workers of the session registry, by key.
class PowerShellSessionMap {
 public:
  explicit PowerShellSessionMap(SteadyClock clock = system_steady_clock(),
                                std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(900));

  // Prunes, then runs the command in the worker of "host:" + `session_name`.
  async::Task<ShellOutcome<ShellCompletion>> run_powershell_command(std::string session_name, std::string command,
                                                                    std::optional<std::string> cwd, EnvEntries env,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::function<bool()> cancelled = nullptr);

  async::Task<Result<std::shared_ptr<PowerShellWorker>>> get_or_start(std::string key, std::optional<std::string> cwd);
  async::Task<void> close_worker(std::string key);
  async::Task<void> close_workers_with_prefix(std::string prefix);
  // Closes the workers that are closed, or idle (not busy) for longer than the idle limit.
  async::Task<void> prune_idle();
  async::Task<std::vector<std::string>> keys();

 private:
  SteadyClock clock_;
  std::chrono::steady_clock::duration idle_timeout_;
  async::AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<PowerShellWorker>, std::less<>> workers_;
};

}  // namespace vf::shell
