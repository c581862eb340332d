#include "core/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/async/sync.hpp"
#include "core/fs.hpp"

extern char** environ;

namespace vf::process {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;  // `&&`: wait for all reading tasks
using Clock = std::chrono::steady_clock;
using fs::os_error_text;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Writing to a pipe whose reader has gone must give EPIPE, not end the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::optional<ExitStatus> decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return std::nullopt;
}

// Watches one child for its end: through a process descriptor when the kernel has them, else by
// polling. Knows whether the child has ended without reaping it.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), timer_(async::Runtime::get().executor()) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_.emplace(async::Runtime::get().executor(), static_cast<int>(fd));
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  const std::optional<ExitStatus>& status() const { return status_; }

  // True when the child has ended (reaped or a zombie waiting to be reaped).
  bool has_exited() {
    if (status_ || exited_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // ECHILD: someone else reaped it; treat as ended.
      if (errno == ECHILD) exited_ = true;
      return exited_;
    }
    exited_ = info.si_pid != 0;
    return exited_;
  }

  async::Task<void> until_exited() {
    while (!has_exited()) {
      if (pidfd_) {
        auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, kUseTuple);
        if (ec == asio::error::operation_aborted) co_return;
      } else {
        timer_.expires_after(kPollInterval);
        auto [ec] = co_await timer_.async_wait(kUseTuple);
        if (ec == asio::error::operation_aborted) co_return;
      }
    }
  }

  // Waits for the end with a time limit. No operator race (`||`): the descriptor wait completes
  // into a shared signal, and the limit is the signal's own; a wait left behind by a timed-out call
  // only touches that shared state when the child ends or the descriptor goes.
  async::Task<bool> until_exited_for(std::optional<Clock::duration> limit) {
    if (!limit) {
      co_await until_exited();
      co_return true;
    }
    const auto deadline = Clock::now() + *limit;
    while (!has_exited()) {
      const auto now = Clock::now();
      if (now >= deadline) co_return false;
      auto woke = std::make_shared<async::Signal>();
      if (pidfd_) {
        pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                           [woke](const boost::system::error_code&) { woke->notify(); });
        (void)co_await woke->wait_for(deadline -
                                      now);  // ends at its limit at the latest; what follows reads the state itself
      } else {
        // ends at its limit at the latest; what follows reads the state itself
        (void)co_await woke->wait_for(std::min<Clock::duration>(kPollInterval, deadline - now));
      }
    }
    co_return true;
  }

  // Reaps the child, which must have ended (or the call blocks until it does).
  Result<ExitStatus> reap() {
    if (status_) return *status_;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) {
        status_ = ExitStatus{};  // reaped elsewhere: the status is lost
        return *status_;
      }
      return fail(os_error_text(errno));
    }
    status_ = decode_wait_status(status).value_or(ExitStatus{});
    pidfd_.reset();
    return *status_;
  }

 private:
  pid_t pid_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  asio::steady_timer timer_;
  bool exited_ = false;
  std::optional<ExitStatus> status_;
};

// Reaps a child nobody waits for any more.
async::Task<void> reap_in_background(std::shared_ptr<ExitWatch> watch) {
  co_await watch->until_exited();
  (void)watch->reap();  // nothing to report to: the owner is gone
}

void reap_later(std::shared_ptr<ExitWatch> watch) {
  if (watch->has_exited()) {
    (void)watch->reap();  // ended already: reaped here, nothing to report to
    return;
  }
  async::spawn_detached(reap_in_background(std::move(watch)), "child reaper");
}

// The child's environment: ours with the overlay applied in order.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The file to start: the program itself when it holds a slash, else the first executable file of
// that name on the child's PATH (the system default path when PATH is unset).
Result<std::string> resolve_program(const Command& command) {
  if (command.program.empty()) return fail(os_error_text(ENOENT));
  if (command.program.find('/') != std::string::npos) return command.program;
  const auto path = command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int first_error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(os_error_text(first_error));
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  if (const char* v = ::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

// ---- pipes ----

struct PipeReader::Impl {
  asio::posix::stream_descriptor sd;
  explicit Impl(int fd) : sd(async::Runtime::get().executor(), fd) {}
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

async::Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
  if (!impl_ || !impl_->sd.is_open()) co_return std::size_t{0};
  auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(os_error_text(ec));
  co_return n;
}

async::Task<Result<std::string>> PipeReader::read_to_end(std::size_t limit, bool* truncated) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    VF_CO_TRY(auto n, co_await read_some(buffer));
    if (n == 0) break;
    const std::size_t keep = std::min(n, limit - std::min(limit, out.size()));
    out.append(buffer.data(), keep);
    if (keep < n && truncated) *truncated = true;
  }
  co_return out;
}

void PipeReader::close() {
  if (impl_ && impl_->sd.is_open()) {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
  }
}

struct PipeWriter::Impl {
  asio::posix::stream_descriptor sd;
  explicit Impl(int fd) : sd(async::Runtime::get().executor(), fd) {}
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

async::Task<Status> PipeWriter::write_all(std::string_view bytes) {
  if (!impl_ || !impl_->sd.is_open()) co_return fail(os_error_text(EPIPE));
  auto [ec, n] = co_await asio::async_write(impl_->sd, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
  (void)n;  // a short write shows in ec
  if (ec) co_return fail(os_error_text(ec));
  co_return Status{};
}

void PipeWriter::close() {
  if (impl_ && impl_->sd.is_open()) {
    boost::system::error_code ignored;
    impl_->sd.close(ignored);
  }
}

// ---- child ----

struct Child::Impl {
  std::shared_ptr<ExitWatch> watch;
  bool group = false;
  bool kill_on_drop = false;
  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child::~Child() {
  if (!impl_ || impl_->watch->reaped()) return;
  if (impl_->kill_on_drop) (void)kill();  // best effort: the child may be gone already
  impl_->stdin_pipe.reset();
  impl_->stdout_pipe.reset();
  impl_->stderr_pipe.reset();
  reap_later(std::move(impl_->watch));
}

pid_t Child::id() const { return impl_->watch->pid(); }

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(impl_->stdin_pipe, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(impl_->stdout_pipe, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(impl_->stderr_pipe, std::nullopt); }

async::Task<Result<ExitStatus>> Child::wait() {
  co_await impl_->watch->until_exited();
  co_return impl_->watch->reap();
}

async::Task<Result<std::optional<ExitStatus>>> Child::wait_for(Clock::duration limit) {
  if (!co_await impl_->watch->until_exited_for(limit)) co_return std::optional<ExitStatus>{};
  VF_CO_TRY(auto status, impl_->watch->reap());
  co_return std::optional<ExitStatus>{status};
}

async::Task<bool> Child::wait_exited(std::optional<Clock::duration> limit) {
  co_return co_await impl_->watch->until_exited_for(limit);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!impl_->watch->has_exited()) return std::optional<ExitStatus>{};
  VF_TRY(auto status, impl_->watch->reap());
  return std::optional<ExitStatus>{status};
}

Status Child::signal(int sig) {
  if (impl_->watch->reaped()) return {};
  const pid_t pid = impl_->watch->pid();
  // The leader is not reaped yet, so its group id cannot have been reused.
  if (::kill(impl_->group ? -pid : pid, sig) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

Status Child::kill() { return signal(SIGKILL); }

Result<Child> spawn(const Command& command) {
  ignore_sigpipe_once();
  VF_TRY(auto program, resolve_program(command));

  const bool detached = command.detached;
  const Stdio modes[3] = {detached ? Stdio::Null : command.stdin_mode, detached ? Stdio::Null : command.stdout_mode,
                          detached ? Stdio::Null : command.stderr_mode};
  Fd parent_ends[3], child_ends[3];
  SpawnResources res;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&res.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
      // fds[0] reads, fds[1] writes; the child gets the read end of stdin and the write ends of
      // stdout and stderr.
      parent_ends[i] = Fd(i == 0 ? fds[1] : fds[0]);
      child_ends[i] = Fd(i == 0 ? fds[0] : fds[1]);
      posix_spawn_file_actions_adddup2(&res.actions, child_ends[i].fd, i);
    }
  }
  // The child gets its three standard streams and nothing else: whatever else the parent has open
  // (sockets of its servers, database files, descriptors of libraries that do not mark theirs
  // close-on-exec, or one opened by another thread a moment ago) is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&res.actions, command.cwd->c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(command);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  for (auto& end : child_ends) end.reset();

  auto impl = std::make_unique<Child::Impl>();
  impl->watch = std::make_shared<ExitWatch>(pid);
  impl->group = detached || command.process_group;
  impl->kill_on_drop = command.kill_on_drop;
  if (parent_ends[0].fd >= 0)
    impl->stdin_pipe.emplace(PipeWriter(std::make_unique<PipeWriter::Impl>(parent_ends[0].release())));
  if (parent_ends[1].fd >= 0)
    impl->stdout_pipe.emplace(PipeReader(std::make_unique<PipeReader::Impl>(parent_ends[1].release())));
  if (parent_ends[2].fd >= 0)
    impl->stderr_pipe.emplace(PipeReader(std::make_unique<PipeReader::Impl>(parent_ends[2].release())));
  return Child(std::move(impl));
}

Result<pid_t> spawn_detached(Command command) {
  command.detached = true;
  command.kill_on_drop = false;
  VF_TRY(auto child, spawn(command));
  return child.id();  // the dropped handle hands the child to the background reaper
}

// ---- output ----

namespace {

async::Task<void> collect(PipeReader& reader, std::string& out, std::size_t limit, bool& truncated) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = co_await reader.read_some(buffer);
    if (!n || *n == 0) co_return;
    const std::size_t keep = std::min(*n, limit - std::min(limit, out.size()));
    out.append(buffer.data(), keep);
    if (keep < *n) truncated = true;
  }
}

async::Task<void> feed(std::optional<PipeWriter>& writer, const std::optional<std::string>& data) {
  if (!writer) co_return;
  if (data) (void)co_await writer->write_all(*data);  // a child that stops reading early is no failure
  writer->close();
}

// What the reading task and the exit watcher of one `output` call share. Both signal `wake`
// when they end; the caller re-checks the flags after every wake.
struct OutputRun {
  async::Signal wake;
  std::atomic<bool> streams_done{false};
  std::atomic<bool> exited{false};
};

async::Task<void> pump_streams(PipeReader& so, PipeReader& se, std::optional<PipeWriter>& in,
                               const std::optional<std::string>& data, Output& out, std::size_t limit,
                               bool& truncated_out, bool& truncated_err, std::shared_ptr<OutputRun> run) {
  co_await (collect(so, out.stdout_text, limit, truncated_out) && collect(se, out.stderr_text, limit, truncated_err) &&
            feed(in, data));
  run->streams_done = true;
  run->wake.notify();
}

async::Task<void> watch_exit(Child& child, std::shared_ptr<OutputRun> run) {
  (void)co_await child.wait_exited(std::nullopt);  // only that the child is gone matters, not its status
  run->exited = true;
  run->wake.notify();
}

}  // namespace

async::Task<Result<Output>> output(Command command, RunOptions options) {
  command.detached = false;
  command.stdin_mode = options.stdin_data ? Stdio::Pipe : Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  VF_CO_TRY(auto child, spawn(command));
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Output out;
  auto in = child.take_stdin();
  auto so = child.take_stdout();
  auto se = child.take_stderr();
  bool truncated_out = false, truncated_err = false;
  // Read both streams to their end, or until the child has ended and the drain time has passed.
  // No operator race (`||`) here: cancelling a coroutine that is completing on another worker
  // can touch freed cancellation state. The reading task and the exit watcher run on their own and
  // signal; this task waits with plain time limits and never cancels either of them.
  auto run = std::make_shared<OutputRun>();
  async::spawn_detached(
      pump_streams(*so, *se, in, options.stdin_data, out, options.max_output, truncated_out, truncated_err, run),
      "child output");
  async::spawn_detached(watch_exit(child, run), "child exit");
  std::optional<Clock::time_point> drain_until;
  while (!run->streams_done) {
    const auto now = Clock::now();
    if (run->exited && !drain_until) drain_until = now + options.drain_limit;
    if (drain_until && now >= *drain_until) break;  // a grandchild holds the pipes: stop reading
    if (!run->exited && deadline && now >= *deadline && !out.timed_out) {
      out.timed_out = true;
      (void)child.kill();  // the group goes; a failure leaves nothing else to try
      continue;
    }
    Clock::duration wait = std::chrono::hours(1);
    if (drain_until) wait = *drain_until - now;
    else if (deadline && !out.timed_out) wait = *deadline - now;
    // ends at its limit at the latest; what follows reads the state itself
    (void)co_await run->wake.wait_for(std::max(wait, Clock::duration(std::chrono::milliseconds(1))));
  }
  so->close();
  se->close();
  if (in) in->close();
  // The reading task ends once its pipes are closed; the watcher once the child has ended (it was
  // killed at the deadline). Both refer to this frame, so both are awaited.
  while (!run->streams_done || !run->exited) {
    if (!run->exited && !out.timed_out && deadline && Clock::now() >= *deadline) {
      out.timed_out = true;
      (void)child.kill();  // the child may have ended on its own already
    }
    Clock::duration wait = std::chrono::milliseconds(200);
    if (!run->exited && !out.timed_out && deadline)
      wait = std::max(Clock::duration(std::chrono::milliseconds(1)), *deadline - Clock::now());
    (void)co_await run->wake.wait_for(wait);  // ends at its limit at the latest; what follows reads the state itself
  }
  out.truncated = truncated_out || truncated_err;
  VF_CO_TRY(out.status, co_await child.wait());
  co_return out;
}

Result<Output> output_blocking(Command command, RunOptions options) {
  return async::block_on(output(std::move(command), std::move(options)));
}

}  // namespace vf::process
