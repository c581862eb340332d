#include "shell/internal/powershell_worker.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "shell/internal/bounded_capture.hpp"
#include "shell/internal/powershell_discovery.hpp"
#include "shell/internal/powershell_fallback.hpp"

namespace vf::shell {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kStderrReadSize = 4096;
constexpr std::size_t kStdoutBuffer = 8192;
// After the worker's output ended, how long its standard-error reader may take to catch up, so
// the failure text carries what the worker said last. The reader ends as soon as the pipe closes,
// so the bound is only reached when something else holds the pipe open (or the machine is busy).
constexpr auto kStderrCatchUp = std::chrono::milliseconds(2000);

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "Command timed out after " + std::to_string(timeout.count()) + "ms";
}

bool dir_exists(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir, ec);
}

}  // namespace

struct PowerShellWorker::StderrTail {
  mutable std::mutex mutex;
  std::string text;
  bool ended = false;
  async::Notify changed;
};

namespace {

// A character that two reads split arrives whole; one cut off by the end of the stream is one U+FFFD.
async::Task<void> pump_worker_stderr(process::PipeReader pipe, std::shared_ptr<PowerShellWorker::StderrTail> tail) {
  std::array<char, kStderrReadSize> chunk{};
  text::Utf8StreamDecoder decoder;
  std::string decoded;
  while (true) {
    auto n = co_await pipe.read_some(chunk);
    const bool ended = !n || *n == 0;
    decoded.clear();
    if (ended) decoder.finish(decoded);
    else decoder.decode(std::string_view(chunk.data(), *n), decoded);
    std::lock_guard lock(tail->mutex);
    tail->text += decoded;
    text::keep_utf8_tail(tail->text, kWorkerStderrLimit);
    if (ended) {
      tail->ended = true;
      break;
    }
  }
  tail->changed.notify_all();
}

}  // namespace

PowerShellWorker::PowerShellWorker(process::Child child, process::PipeWriter in, process::PipeReader out,
                                   std::shared_ptr<StderrTail> tail, SteadyClock clock)
    : clock_(std::move(clock)),
      pid_(child.id()),
      stderr_(std::move(tail)),
      child_(std::move(child)),
      stdin_(std::move(in)),
      stdout_(std::move(out)) {
  last_used_ = clock_();
}

// Dropping the last holder closes the worker's standard input: its loop sees the end and the
// process leaves on its own (the process handle reaps it).
PowerShellWorker::~PowerShellWorker() = default;

Result<std::shared_ptr<PowerShellWorker>> PowerShellWorker::start(const std::optional<std::string>& cwd,
                                                                  SteadyClock clock) {
  const auto args = powershell_launch_args(kWorkerPrelude);
  std::vector<std::string> attempts;
  for (const auto& candidate : powershell_candidates()) {
    process::Command command(candidate);
    command.args = args;
    command.creation_flags = process::kCreateNoWindow;
    if (auto path = process::child_process_path({})) command.set_env("PATH", std::move(*path));
    if (cwd && dir_exists(*cwd)) command.current_dir(*cwd);
    command.stdio(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
    command.process_group = true;
    auto child = process::spawn(command);
    if (!child) {
      attempts.push_back("failed to spawn Windows PowerShell worker " + candidate + ": " + child.error());
      continue;
    }
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    const char* missing = !in ? "stdin" : !out ? "stdout" : !err ? "stderr" : nullptr;
    if (missing) {
      (void)child->kill();  // the dropped handle reaps it
      attempts.push_back(std::string("failed to open ") + missing + " for Windows PowerShell worker " + candidate);
      continue;
    }
    auto tail = std::make_shared<StderrTail>();
    async::spawn_detached(pump_worker_stderr(std::move(*err), tail), "powershell-stderr");
    return std::shared_ptr<PowerShellWorker>(
        new PowerShellWorker(std::move(*child), std::move(*in), std::move(*out), std::move(tail), std::move(clock)));
  }
  return fail(powershell_startup_error(attempts));
}

std::chrono::steady_clock::time_point PowerShellWorker::last_used() const {
  std::lock_guard lock(last_used_mutex_);
  return last_used_;
}

std::string PowerShellWorker::stderr_text() const {
  std::lock_guard lock(stderr_->mutex);
  return filter_clixml_progress(stderr_->text);
}

async::Task<void> PowerShellWorker::terminate() {
  closed_.store(true);
  auto guard = co_await child_lock_.lock();
  if (!child_) co_return;
  auto ended = child_->try_wait();
  if (ended && *ended) co_return;
  (void)child_->kill();                                         // the whole group; errors change nothing here
  if (!co_await child_->wait()) (void)co_await child_->wait();  // only that the child is gone matters, not its status
}

async::Task<Result<std::optional<std::string>>> PowerShellWorker::read_line() {
  while (true) {
    if (const auto nl = stdout_pending_.find('\n'); nl != std::string::npos) {
      std::string line = stdout_pending_.substr(0, nl);
      stdout_pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    if (stdout_ended_) {
      if (stdout_pending_.empty()) co_return std::optional<std::string>{};
      std::string line = std::move(stdout_pending_);
      stdout_pending_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    std::array<char, kStdoutBuffer> chunk{};
    VF_CO_TRY(auto n, co_await stdout_.read_some(chunk));
    if (n == 0) stdout_ended_ = true;
    stdout_pending_.append(chunk.data(), n);
  }
}

async::Task<std::expected<WorkerResponse, WorkerError>> PowerShellWorker::read_response(std::string id) {
  using Unexpected = std::unexpected<WorkerError>;
  while (true) {
    auto line = co_await read_line();
    if (!line) {
      closed_.store(true);
      co_return Unexpected(WorkerError{"failed to read PowerShell response: " + line.error(), false});
    }
    if (!*line) {
      closed_.store(true);
      // Give the standard-error reader a moment to take in the worker's last words.
      const auto deadline = std::chrono::steady_clock::now() + kStderrCatchUp;
      while (true) {
        const auto ticket = stderr_->changed.prepare();
        {
          std::lock_guard lock(stderr_->mutex);
          if (stderr_->ended) break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // ends at its limit at the latest; what follows reads the state itself
        (void)co_await stderr_->changed.wait_for(ticket, deadline - now);
      }
      auto tail = stderr_text();
      std::string message = "PowerShell worker exited before completing command";
      if (!tail.empty()) message += ": " + tail;
      co_return Unexpected(WorkerError{std::move(message), false});
    }
    const std::string_view text = **line;
    if (!text.starts_with(kWorkerResponsePrefix)) continue;  // console output of the command
    auto reply = decode_worker_response(text.substr(kWorkerResponsePrefix.size()));
    if (!reply) {
      co_return Unexpected(WorkerError{
          "PowerShell worker emitted malformed response: " + reply.error() + "; line=" + std::string(text), false});
    }
    // Replies of earlier, abandoned requests and of unreadable request lines (empty id).
    if (reply->id != id) continue;
    co_return std::move(*reply);
  }
}

async::Task<std::expected<ShellCompletion, WorkerError>> PowerShellWorker::execute(std::string command,
                                                                                   std::optional<std::string> cwd,
                                                                                   EnvEntries env,
                                                                                   std::chrono::milliseconds timeout) {
  using Unexpected = std::unexpected<WorkerError>;
  busy_.fetch_add(1);
  struct Busy {
    std::atomic<int>& n;
    ~Busy() { n.fetch_sub(1); }
  } busy{busy_};
  auto request_guard = co_await request_lock_.lock();
  if (closed_.load()) co_return Unexpected(WorkerError{"PowerShell worker is already closed", true});
  WorkerRequest request{ids::uuid_v4_simple(), std::move(command), std::move(cwd), worker_env_map(env)};
  auto encoded = encode_worker_request(request);
  if (!encoded) co_return Unexpected(WorkerError{"failed to encode PowerShell request: " + encoded.error(), true});
  {
    auto in_guard = co_await stdin_lock_.lock();
    if (auto written = co_await stdin_->write_all(*encoded); !written) {
      closed_.store(true);
      co_return Unexpected(WorkerError{"failed to write PowerShell request: " + written.error(), true});
    }
    if (auto written = co_await stdin_->write_all("\n"); !written) {
      closed_.store(true);
      co_return Unexpected(WorkerError{"failed to finalize PowerShell request: " + written.error(), true});
    }
    // Pipe writes go straight to the kernel: there is nothing left to flush.
  }

  std::expected<WorkerResponse, WorkerError> reply = Unexpected(WorkerError{});
  {
    auto out_guard = co_await stdout_lock_.lock();
    // The reply is read by a task of its own that signals when it has one; this task waits with a
    // plain time limit and never cancels the reader (cancelling a coroutine that is completing on
    // another worker can touch freed state). The reader refers to this worker, so a timed-out call
    // ends it (the group is killed, the pipe ends) and waits for it before returning.
    struct ReplyWait {
      async::Signal done;
      std::optional<std::expected<WorkerResponse, WorkerError>> result;
    };
    auto wait = std::make_shared<ReplyWait>();
    auto reader = [](PowerShellWorker* self, std::string id, std::shared_ptr<ReplyWait> w) -> async::Task<void> {
      w->result = co_await self->read_response(std::move(id));
      w->done.notify();
    };
    async::spawn_detached(reader(this, request.id, wait), "powershell reply");
    if (!co_await wait->done.wait_for(timeout)) {
      co_await terminate();
      if (!co_await wait->done.wait_for(std::chrono::seconds(2))) {
        stdout_.close();  // a grandchild still holds the pipe
        co_await wait->done.wait();
      }
      co_return Unexpected(WorkerError{timed_out_text(timeout), false, ShellFailure::Kind::TimedOut});
    }
    reply = std::move(*wait->result);
  }
  if (!reply) co_return Unexpected(std::move(reply.error()));

  ShellCompletion out;
  out.success = reply->success && reply->exit_code == 0;
  if (text::trim(reply->output).empty()) {
    out.output = std::string(kNoOutput);
  } else {
    std::string_view o = reply->output;
    while (!o.empty() && (o.front() == '\r' || o.front() == '\n')) o.remove_prefix(1);
    while (!o.empty() && (o.back() == '\r' || o.back() == '\n')) o.remove_suffix(1);
    out.output = std::string(o);
  }
  out.cwd = normalize_powershell_path(reply->cwd);
  {
    std::lock_guard lock(last_used_mutex_);
    last_used_ = clock_();
  }
  co_return out;
}

// ---- the map ----

PowerShellSessionMap::PowerShellSessionMap(SteadyClock clock, std::chrono::steady_clock::duration idle_timeout)
    : clock_(std::move(clock)), idle_timeout_(idle_timeout) {}

async::Task<Result<std::shared_ptr<PowerShellWorker>>> PowerShellSessionMap::get_or_start(
    std::string key, std::optional<std::string> cwd) {
  std::shared_ptr<PowerShellWorker> stale;
  {
    auto guard = co_await lock_.lock();
    if (auto it = workers_.find(key); it != workers_.end()) {
      if (!it->second->closed()) co_return it->second;
      stale = std::move(it->second);
      workers_.erase(it);
    }
  }
  if (stale) co_await stale->terminate();
  auto made = PowerShellWorker::start(cwd, clock_);
  if (!made) co_return fail(std::move(made.error()));
  {
    // A worker another caller entered meanwhile is displaced: it serves that caller's command,
    // and once its last holder lets go its input closes and it leaves on its own.
    auto guard = co_await lock_.lock();
    workers_[key] = *made;
  }
  co_return *made;
}

async::Task<void> PowerShellSessionMap::close_worker(std::string key) {
  std::shared_ptr<PowerShellWorker> removed;
  {
    auto guard = co_await lock_.lock();
    if (auto node = workers_.extract(key)) removed = std::move(node.mapped());
  }
  if (removed) co_await removed->terminate();
}

async::Task<void> PowerShellSessionMap::close_workers_with_prefix(std::string prefix) {
  std::vector<std::string> keys;
  {
    auto guard = co_await lock_.lock();
    for (const auto& [key, worker] : workers_)
      if (key.starts_with(prefix)) keys.push_back(key);
  }
  for (auto& key : keys) co_await close_worker(std::move(key));
}

async::Task<void> PowerShellSessionMap::prune_idle() {
  std::vector<std::pair<std::string, std::shared_ptr<PowerShellWorker>>> copy;
  {
    auto guard = co_await lock_.lock();
    copy.assign(workers_.begin(), workers_.end());
  }
  const auto now = clock_();
  std::vector<std::string> stale;
  for (const auto& [key, worker] : copy) {
    if (worker->closed()) {
      stale.push_back(key);
      continue;
    }
    if (worker->busy()) continue;  // a long command is not idleness
    const auto used = worker->last_used();
    const auto idle = now > used ? now - used : std::chrono::steady_clock::duration::zero();
    if (idle > idle_timeout_) stale.push_back(key);
  }
  copy.clear();
  for (auto& key : stale) co_await close_worker(std::move(key));
}

async::Task<std::vector<std::string>> PowerShellSessionMap::keys() {
  std::vector<std::string> out;
  auto guard = co_await lock_.lock();
  out.reserve(workers_.size());
  for (const auto& [key, worker] : workers_) out.push_back(key);
  co_return out;
}

async::Task<ShellOutcome<ShellCompletion>> PowerShellSessionMap::run_powershell_command(
    std::string session_name, std::string command, std::optional<std::string> cwd, EnvEntries env,
    std::chrono::milliseconds timeout, std::function<bool()> cancelled) {
  co_await prune_idle();
  const auto key = "host:" + session_name;
  auto worker = co_await get_or_start(key, cwd);
  if (!worker) {
    auto fallback = co_await run_powershell_fallback(std::move(command), std::move(cwd), std::move(env), timeout);
    if (fallback) co_return std::move(*fallback);
    co_return fail(worker.error() + "; one-shot PowerShell fallback failed: " + fallback.error().text);
  }
  if (cancelled && cancelled()) {
    co_await close_worker(key);
    co_return fail("command stopped before it started");
  }
  auto result = co_await (*worker)->execute(command, cwd, env, timeout);
  if (result) co_return std::move(*result);
  co_await close_worker(key);
  if (!result.error().use_fallback)
    co_return std::unexpected(ShellFailure(std::move(result.error().message), result.error().kind));
  auto fallback = co_await run_powershell_fallback(std::move(command), std::move(cwd), std::move(env), timeout);
  if (fallback) co_return std::move(*fallback);
  co_return fail(result.error().message + "; one-shot PowerShell fallback failed: " + fallback.error().text);
}

}  // namespace vf::shell
