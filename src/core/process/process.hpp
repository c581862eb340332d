// Child processes: started with posix_spawn (never through a shell), their pipes read and written
// by tasks on the async runtime, their exit awaited through a process descriptor.
//
//   auto cmd = process::Command("git").arg("status").current_dir(repo);
//   process::RunOptions options{.timeout = 10s};  // named: see docs/architecture.md §7 on co_await
//   VF_CO_TRY(auto out, co_await process::output(std::move(cmd), std::move(options)));
//   if (out.timed_out) ...; if (!out.status.success()) ... out.stderr_text ...
//
// Long-lived children (shell sessions, stdio servers): `spawn` a Command with piped stdio, take
// the pipe ends with `take_stdin/stdout/stderr`, and read/write them from tasks; `Child::wait`
// reaps. By default every child leads a process group of its own, so `kill` reaches what it
// started too (a grandchild holding a pipe open included).
//
// A child inherits its three standard streams (as its Command sets them) and no other descriptor
// of the parent.
//
// A Child that is dropped without being reaped is reaped by a background task; with
// `kill_on_drop` it is killed (its group) first. No zombie stays behind either way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::process {

// What a standard stream of the child is connected to.
enum class Stdio {
  Inherit,  // the parent's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child hands out
};

// A process not yet started. Plain data: copy it, change it, start it as often as needed.
struct Command {
  std::string program;  // a bare name is looked up on the child's PATH (the overlay's when it sets one)
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // none: the parent's current directory
  // Laid over the inherited environment in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a new process group, so kill() ends its descendants as well.
  bool process_group = true;
  // A new session, no controlling terminal, stdio on /dev/null whatever the modes say; meant for
  // spawn_detached.
  bool detached = false;
  // Kill the child (its group) when its Child is dropped unreaped. Off by default: a dropped
  // handle (a caller's time-out, say) leaves the process running.
  bool kill_on_drop = false;
  // Windows process-creation flags; recorded for the platform switch, unused on Linux.
  std::uint32_t creation_flags = 0;

  Command() = default;
  explicit Command(std::string program_) : program(std::move(program_)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  template <class Range>
  Command& arg_list(const Range& list) {
    for (const auto& a : list) args.emplace_back(a);
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& stdio(Stdio in, Stdio out, Stdio err) {
    stdin_mode = in, stdout_mode = out, stderr_mode = err;
    return *this;
  }
  // The value the child will see for `name` after the overlay (nullopt: unset).
  std::optional<std::string> env_value(std::string_view name) const;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by this signal
  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// The parent's end of a child's output pipe. Single owner; use from one task at a time.
class Child;
Result<Child> spawn(const Command& command);

class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();
  // Up to buffer.size() bytes; 0 at end of stream.
  async::Task<Result<std::size_t>> read_some(std::span<char> buffer);
  // Everything up to end of stream; bytes beyond `limit` are read and dropped (*truncated set).
  async::Task<Result<std::string>> read_to_end(std::size_t limit = SIZE_MAX, bool* truncated = nullptr);
  void close();

 private:
  friend Result<Child> spawn(const Command& command);
  struct Impl;
  explicit PipeReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parent's end of a child's input pipe.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();
  // Writes all of it; fails with the os error text (EPIPE once the child closed its end).
  async::Task<Status> write_all(std::string_view bytes);
  // Closes the pipe: the child reads end of stream.
  void close();

 private:
  friend Result<Child> spawn(const Command& command);
  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A started child. Single owner; its methods are not for concurrent use.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t id() const;
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the child to end and reaps it. After reaping, kill/signal do nothing.
  async::Task<Result<ExitStatus>> wait();
  // As wait(), but gives nullopt when `limit` passes first (the child keeps running).
  async::Task<Result<std::optional<ExitStatus>>> wait_for(std::chrono::steady_clock::duration limit);
  // Waits until the child has ended without reaping it, so its process group can still be
  // signalled; false when `limit` passed first.
  async::Task<bool> wait_exited(std::optional<std::chrono::steady_clock::duration> limit);
  // The status when the child has ended (reaps it), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends `sig` to the child's process group (to the child alone without one). No-op once reaped.
  Status signal(int sig);
  // SIGKILL to the group.
  Status kill();

 private:
  friend Result<Child> spawn(const Command& command);
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the command. Fails with "{program}: {os error text}" when it cannot be started
// (missing program, bad working directory, ...).
Result<Child> spawn(const Command& command);

// Starts the command in a new session with stdio on /dev/null and lets it run on its own (a
// background task reaps it when it ends). Returns its process id.
Result<pid_t> spawn_detached(Command command);

struct RunOptions {
  // Written to the child's standard input, which is then closed; none: stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // When it passes, the child's process group is killed; none: no limit.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // After the child has ended, how long to keep reading pipes that something else (a background
  // grandchild) still holds open; then reading stops with what was read.
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(2);
  // Bytes kept of each stream; the rest is read and dropped (the `truncated` flag says so).
  std::size_t max_output = std::size_t{64} << 20;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;  // raw bytes; callers decide on lossy UTF-8
  std::string stderr_text;
  bool timed_out = false;  // the time-out passed and the group was killed
  bool truncated = false;  // a stream passed max_output
};

// Runs the command with stdout and stderr captured (the command's stdio modes are replaced) and
// waits for it within the options' limits. Fails only when the child cannot be started or waited.
async::Task<Result<Output>> output(Command command, RunOptions options = {});

// output() for synchronous code on threads that are not runtime workers (blocking-pool jobs,
// plain threads): blocks the calling thread.
Result<Output> output_blocking(Command command, RunOptions options = {});

}  // namespace vf::process
