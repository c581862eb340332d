// The shell sessions of the application, by key: "host:<name>" for host shells and
// "container:<bot>:<session>" for shells inside a bot's container. Sessions are made on first use,
// reused while live, closed after a failed command, on request, with their bot's container, or
// when idle for more than 15 minutes. A session running a command is never idle.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "shell/internal/powershell_worker.hpp"
#include "shell/internal/session.hpp"

namespace vf::shell {

inline constexpr auto kIdleSessionTimeout = std::chrono::seconds(900);

std::string host_session_key(std::string_view name);
std::string container_session_key(std::string_view bot_id, std::string_view session_id);

class ShellSessionRegistry {
 public:
  explicit ShellSessionRegistry(SteadyClock clock = system_steady_clock(),
                                std::chrono::steady_clock::duration idle_timeout = kIdleSessionTimeout);

  // Answers true once the caller no longer wants the command run (a stopped background job):
  // asked after the shell is in the map, so a close that came before the shell existed still
  // stops the command.
  using Cancelled = std::function<bool()>;

  // Runs the command in the host session `name` (made in `cwd` when new): in a PowerShell worker
  // when PowerShell is on the child PATH, else in a POSIX shell. A failed run closes the session,
  // so the next one starts a fresh shell; a command the POSIX shell cannot parse, or (but for bash)
  // cannot expand, completes as a failed command carrying the shell's message, the session kept.
  // PowerShell runs deliver their output only with the result (the callback is not called). The
  // failure's kind is that of the run (a time-out, a shell that died after the command started) or
  // `other`.
  async::Task<ShellOutcome<ShellCompletion>> run_host_command(std::string name, std::string command,
                                                              std::optional<std::string> cwd, EnvEntries env,
                                                              std::chrono::milliseconds timeout,
                                                              OutputCallback callback, Cancelled cancelled = nullptr);

  // The same inside a bot's container; `workdir` is the new shell's folder and the command's cwd.
  async::Task<ShellOutcome<ShellCompletion>> run_container_command(
      std::string bot_id, std::string session_id, std::string runtime, std::string container, std::string command,
      std::string workdir, std::chrono::milliseconds timeout, OutputCallback callback, Cancelled cancelled = nullptr);

  async::Task<void> close_shell_session(std::string key);
  async::Task<void> close_host_session(std::string name);
  // Every session whose key starts with "container:<bot>:".
  async::Task<void> close_container_sessions(std::string bot_id);
  async::Task<void> prune_idle_shell_sessions();

  async::Task<std::vector<std::string>> session_keys();

 private:
  using Factory = std::function<Result<std::shared_ptr<ShellSession>>()>;
  using Map = std::map<std::string, std::shared_ptr<ShellSession>, std::less<>>;
  async::Task<Result<std::shared_ptr<ShellSession>>> get_or_create(async::AsyncMutex& lock, Map& map, std::string key,
                                                                   Factory factory);
  async::Task<ShellOutcome<ShellCompletion>> run_in(async::AsyncMutex& lock, Map& map, std::string key, Factory factory,
                                                    std::string command, std::optional<std::string> cwd, EnvEntries env,
                                                    std::chrono::milliseconds timeout, OutputCallback callback,
                                                    Cancelled cancelled);

  SteadyClock clock_;
  std::chrono::steady_clock::duration idle_timeout_;
  PowerShellSessionMap powershell_;
  async::AsyncMutex host_lock_;
  Map host_sessions_;
  async::AsyncMutex container_lock_;
  Map container_sessions_;
};

}  // namespace vf::shell
