// One long-lived POSIX shell fed with framed commands on its standard input: on the host
// (`sh -c "export PS1=; exec 2>&1; exec sh -s"` in its own process group) or inside a bot's
// container (`<runtime> exec -i --workdir D NAME sh -c ...`). State a command leaves in the shell
// (working directory, exported variables, functions) is there for the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "core/async/sync.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "shell/framing.hpp"

namespace vf::shell {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock system_steady_clock();

inline constexpr std::size_t kSessionBufferBytes = 1 << 20;
// How long a close or a time-out waits for the shell's group to end and its pipes to drain.
inline constexpr auto kCloseDrainLimit = std::chrono::seconds(2);
inline constexpr std::string_view kShellBootstrap = "export PS1=; exec 2>&1; exec sh -s";

// The failure texts of one kind of session (the container wording by default).
struct ShellSessionTexts {
  std::string spawn_failed = "failed to spawn container shell session: ";
  std::string capture_failed = "failed to capture container shell ";
  std::string already_closed = "container shell session is already closed";
  std::string write_failed = "failed to write container shell command: ";
  std::string finalize_failed = "failed to finalize container shell command: ";
};

class ShellSession : public std::enable_shared_from_this<ShellSession> {
 public:
  using Texts = ShellSessionTexts;

  // Starts the shell; nothing is written to it yet.
  static Result<std::shared_ptr<ShellSession>> spawn(process::Command command, SteadyClock clock,
                                                     ShellSessionTexts texts);

  // Runs one command (one at a time per session). Time-out: "Command timed out after {ms}ms"
  // (`timed_out`), after which the session is closed.
  async::Task<ShellOutcome<ShellCompletion>> run(std::string command, std::optional<std::string> cwd, EnvEntries env,
                                                 std::chrono::milliseconds timeout, OutputCallback callback);

  // Marks the session exited, kills the shell's process group and wakes the waiters. Never fails.
  async::Task<void> close();

  bool exited() const { return exited_.load(); }
  // True while a command runs or waits for its turn: such a session is not idle.
  bool busy() const { return busy_.load() > 0; }
  std::chrono::steady_clock::time_point last_used() const;

  // The error text with the runtime's own standard-error output appended.
  std::string append_stderr_tail(std::string error);

  ~ShellSession();

 private:
  ShellSession(process::Child child, process::PipeWriter stdin_pipe, SteadyClock clock, Texts texts);
  static async::Task<void> read_stdout(std::shared_ptr<ShellSession> self, process::PipeReader pipe);
  static async::Task<void> read_stderr(std::shared_ptr<ShellSession> self, process::PipeReader pipe);

  SteadyClock clock_;
  Texts texts_;
  std::mutex stderr_mutex_;
  std::string stderr_tail_;
  text::Utf8StreamDecoder stderr_decoder_;  // behind stderr_mutex_, cleared with the tail
  async::AsyncMutex child_lock_;
  std::optional<process::Child> child_;
  async::AsyncMutex stdin_lock_;
  std::optional<process::PipeWriter> stdin_;
  ShellOutputBuffer output_;
  mutable std::mutex last_used_mutex_;
  std::chrono::steady_clock::time_point last_used_;
  async::AsyncMutex command_lock_;
  bool prelude_written_ = false;  // under the command lock
  std::atomic<bool> exited_{false};
  std::atomic<int> busy_{0};
  std::atomic<bool> stdout_done_{false};
  async::Notify stdout_done_changed_;
};

// The host shell, started in `cwd` with the child PATH.
Result<std::shared_ptr<ShellSession>> spawn_host_shell(const std::optional<std::string>& cwd, SteadyClock clock);

// `<runtime> exec -i --workdir <workdir> <container> sh -c "export PS1=; exec 2>&1; exec sh -s"`.
Result<std::shared_ptr<ShellSession>> spawn_container_shell(const std::string& runtime, const std::string& container,
                                                            const std::string& workdir, SteadyClock clock);

}  // namespace vf::shell
