#include "shell/internal/session.hpp"

#include <array>

#include "core/async/runtime.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::shell {
namespace {

constexpr std::size_t kReadChunk = 4096;

// Appends decoded text to a bounded buffer, dropping from the front at a character boundary.
void append_bounded(std::string& buffer, std::string_view text, std::size_t max_bytes, bool* truncated) {
  buffer.append(text);
  if (buffer.size() <= max_bytes) return;
  text::keep_utf8_tail(buffer, max_bytes);
  if (truncated) *truncated = true;
}

}  // namespace

SteadyClock system_steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

ShellSession::ShellSession(process::Child child, process::PipeWriter stdin_pipe, SteadyClock clock, Texts texts)
    : clock_(std::move(clock)), texts_(std::move(texts)), child_(std::move(child)), stdin_(std::move(stdin_pipe)) {
  last_used_ = clock_();
}

ShellSession::~ShellSession() = default;

Result<std::shared_ptr<ShellSession>> ShellSession::spawn(process::Command command, SteadyClock clock, Texts texts) {
  command.stdio(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  command.process_group = true;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) return fail(texts.spawn_failed + child.error());
  auto in = child->take_stdin();
  if (!in) return fail(texts.capture_failed + "stdin");
  auto out = child->take_stdout();
  if (!out) return fail(texts.capture_failed + "stdout");
  auto err = child->take_stderr();
  if (!err) return fail(texts.capture_failed + "stderr");
  std::shared_ptr<ShellSession> session(
      new ShellSession(std::move(*child), std::move(*in), std::move(clock), std::move(texts)));
  async::spawn_detached(read_stdout(session, std::move(*out)), "shell-stdout");
  async::spawn_detached(read_stderr(session, std::move(*err)), "shell-stderr");
  return session;
}

// A character that two reads split is held until its last byte has come, so it arrives whole. The
// framing's end line is ASCII: bytes still held when it comes are one U+FFFD before it, in the
// output of the command that wrote them.
async::Task<void> ShellSession::read_stdout(std::shared_ptr<ShellSession> self, process::PipeReader pipe) {
  std::array<char, kReadChunk> chunk{};
  text::Utf8StreamDecoder decoder;
  std::string decoded;
  while (true) {
    auto n = co_await pipe.read_some(chunk);
    const bool ended = !n || *n == 0;
    decoded.clear();
    if (ended) decoder.finish(decoded);
    else decoder.decode(std::string_view(chunk.data(), *n), decoded);
    if (!decoded.empty()) {
      {
        std::lock_guard lock(self->output_.mutex);
        append_bounded(self->output_.text, decoded, kSessionBufferBytes, &self->output_.truncated);
      }
      self->output_.changed.notify_all();
    }
    if (ended) break;
  }
  self->exited_.store(true);
  self->output_.mark_exited();
  self->stdout_done_.store(true);
  self->stdout_done_changed_.notify_all();
}

async::Task<void> ShellSession::read_stderr(std::shared_ptr<ShellSession> self, process::PipeReader pipe) {
  std::array<char, kReadChunk> chunk{};
  std::string decoded;
  while (true) {
    auto n = co_await pipe.read_some(chunk);
    const bool ended = !n || *n == 0;
    decoded.clear();
    std::lock_guard lock(self->stderr_mutex_);
    if (ended) self->stderr_decoder_.finish(decoded);
    else self->stderr_decoder_.decode(std::string_view(chunk.data(), *n), decoded);
    append_bounded(self->stderr_tail_, decoded, kSessionBufferBytes, nullptr);
    if (ended) break;
  }
}

std::chrono::steady_clock::time_point ShellSession::last_used() const {
  std::lock_guard lock(last_used_mutex_);
  return last_used_;
}

std::string ShellSession::append_stderr_tail(std::string error) {
  std::string tail;
  {
    std::lock_guard lock(stderr_mutex_);
    tail = std::string(text::trim(stderr_tail_));
  }
  if (!tail.empty() && error.find(tail) == std::string::npos) error += ": " + tail;
  return error;
}

async::Task<void> ShellSession::close() {
  exited_.store(true);
  {
    auto guard = co_await child_lock_.lock();
    if (child_) {
      (void)child_->kill();  // a group already gone is fine
      // The group is dead; wait a bounded time for the stream to end, so a grandchild that kept
      // a pipe open cannot hold the caller.
      (void)co_await child_->wait_exited(kCloseDrainLimit);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseDrainLimit;
  while (!stdout_done_.load()) {
    const auto ticket = stdout_done_changed_.prepare();
    if (stdout_done_.load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // ends at its limit at the latest; what follows reads the state itself
    (void)co_await stdout_done_changed_.wait_for(ticket, deadline - now);
  }
  output_.mark_exited();
}

async::Task<ShellOutcome<ShellCompletion>> ShellSession::run(std::string command, std::optional<std::string> cwd,
                                                             EnvEntries env, std::chrono::milliseconds timeout,
                                                             OutputCallback callback) {
  busy_.fetch_add(1);
  struct Busy {
    std::atomic<int>& n;
    ~Busy() { n.fetch_sub(1); }
  } busy{busy_};
  auto guard = co_await command_lock_.lock();
  if (exited_.load()) co_return fail(texts_.already_closed);
  {
    std::lock_guard lock(output_.mutex);
    output_.text.clear();
    output_.truncated = false;
  }
  {
    std::lock_guard lock(stderr_mutex_);
    stderr_tail_.clear();
    stderr_decoder_.clear();  // what an earlier command left half written is not this one's
  }
  const auto token = new_command_token();
  auto script = wrap_container_shell_command(command, cwd, token, env);
  if (!prelude_written_) script = shell_session_prelude() + script;
  {
    auto in_guard = co_await stdin_lock_.lock();
    if (auto written = co_await stdin_->write_all(script); !written)
      co_return fail(texts_.write_failed + written.error());
    if (auto written = co_await stdin_->write_all("\n"); !written)
      co_return fail(texts_.finalize_failed + written.error());
    prelude_written_ = true;
  }
  PartialOutputEmitter emitter(std::move(callback), token, &output_.truncated);
  auto completion_marker = completion_text(token);
  auto raw = co_await shell_output_reader_loop(output_, std::move(completion_marker), emitter,
                                               std::chrono::steady_clock::now() + timeout);
  if (!raw && raw.error().kind == ShellFailure::Kind::TimedOut) {
    co_await close();
    co_return std::unexpected(ShellFailure("Command timed out after " + std::to_string(timeout.count()) + "ms",
                                           ShellFailure::Kind::TimedOut));
  }
  if (!raw) co_return std::unexpected(ShellFailure(append_stderr_tail(std::move(raw.error().text)), raw.error().kind));
  bool truncated = false;
  {
    std::lock_guard lock(output_.mutex);
    truncated = output_.truncated;
  }
  auto completion = parse_shell_completion(*raw, token, truncated);
  if (!completion) co_return fail(std::move(completion.error()));
  {
    std::lock_guard lock(last_used_mutex_);
    last_used_ = clock_();
  }
  co_return std::move(*completion);
}

Result<std::shared_ptr<ShellSession>> spawn_host_shell(const std::optional<std::string>& cwd, SteadyClock clock) {
  auto command = process::host_command_in_dir("sh", cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt);
  command.arg("-c").arg(std::string(kShellBootstrap));
  ShellSession::Texts texts{"failed to spawn host shell session: ", "failed to capture host shell ",
                            "host shell session is already closed",
                            "failed to write host shell command: ", "failed to finalize host shell command: "};
  return ShellSession::spawn(std::move(command), std::move(clock), std::move(texts));
}

Result<std::shared_ptr<ShellSession>> spawn_container_shell(const std::string& runtime, const std::string& container,
                                                            const std::string& workdir, SteadyClock clock) {
  auto command = process::host_command_in_dir(runtime, std::nullopt);
  command.arg("exec")
      .arg("-i")
      .arg("--workdir")
      .arg(workdir)
      .arg(container)
      .arg("sh")
      .arg("-c")
      .arg(std::string(kShellBootstrap));
  return ShellSession::spawn(std::move(command), std::move(clock), ShellSessionTexts{});
}

}  // namespace vf::shell
