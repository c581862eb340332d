#include "shell/internal/bounded_capture.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/text.hpp"

namespace vf::shell {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr auto kDrainLimit = std::chrono::seconds(2);

// One stream's reader, run as its own task; the caller collects the result when `done` is set.
struct Reader {
  std::mutex mutex;
  bool done = false;
  std::string kept;
  bool truncated = false;
  std::optional<std::string> error;
  async::Notify finished;
};

async::Task<void> read_bounded(process::PipeReader pipe, std::size_t limit, std::shared_ptr<Reader> reader) {
  std::string kept;
  kept.reserve(std::min(limit, kReadChunk));
  bool truncated = false;
  std::optional<std::string> error;
  std::array<char, kReadChunk> chunk{};
  while (true) {
    auto n = co_await pipe.read_some(chunk);
    if (!n) {
      error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    const auto room = limit - kept.size();
    if (room > 0) {
      kept.append(chunk.data(), std::min(*n, room));
      if (*n > room) truncated = true;
    } else {
      truncated = true;
    }
  }
  {
    std::lock_guard lock(reader->mutex);
    reader->done = true;
    reader->kept = std::move(kept);
    reader->truncated = truncated;
    reader->error = std::move(error);
  }
  reader->finished.notify_all();
}

// Waits for the reader until `deadline`; true when it finished.
async::Task<bool> wait_reader(Reader& reader, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto ticket = reader.finished.prepare();
    {
      std::lock_guard lock(reader.mutex);
      if (reader.done) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // ends at its limit at the latest; what follows reads the state itself
    (void)co_await reader.finished.wait_for(ticket, deadline - now);
  }
}

}  // namespace

async::Task<std::expected<BoundedOutput, BoundedOutputError>> run_with_bounded_output(
    process::Command command, std::chrono::milliseconds timeout) {
  using E = BoundedOutputError;
  using K = BoundedOutputErrorKind;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.process_group = true;
  auto child = process::spawn(command);
  if (!child) co_return std::unexpected(E{K::Spawn, std::move(child.error())});
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(E{K::Read, "PowerShell stdout was not piped"});
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(E{K::Read, "PowerShell stderr was not piped"});
  auto out_reader = std::make_shared<Reader>();
  auto err_reader = std::make_shared<Reader>();
  async::spawn_detached(read_bounded(std::move(*out), kStdoutCaptureLimit, out_reader), "capture-stdout");
  async::spawn_detached(read_bounded(std::move(*err), kStderrCaptureLimit, err_reader), "capture-stderr");

  auto waited = co_await child->wait_for(timeout);
  if (!waited) co_return std::unexpected(E{K::Read, std::move(waited.error())});
  if (!*waited) {
    (void)child->kill();           // the whole group; a failure changes nothing for the caller
    (void)co_await child->wait();  // only that the child is gone matters, not its status
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    (void)co_await wait_reader(*out_reader,
                               deadline);  // ends at its limit at the latest; what follows reads the state itself
    (void)co_await wait_reader(*err_reader,
                               deadline);  // ends at its limit at the latest; what follows reads the state itself
    co_return std::unexpected(E{K::TimedOut, "timed out"});
  }
  // The process has ended; its output pipes may still be held by something it left behind.
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  BoundedOutput result;
  for (auto* reader : {out_reader.get(), err_reader.get()}) {
    if (!co_await wait_reader(*reader, deadline)) {
      (void)child->kill();  // the child may have ended on its own already
      // ends at its limit at the latest; what follows reads the state itself
      (void)co_await wait_reader(*reader, std::chrono::steady_clock::now() + kDrainLimit);
    }
    std::lock_guard lock(reader->mutex);
    if (!reader->done) co_return std::unexpected(E{K::Join, "output reader did not finish"});
    if (reader->error) co_return std::unexpected(E{K::Read, *reader->error});
    if (reader == out_reader.get()) {
      result.stdout_bytes = std::move(reader->kept);
      result.stdout_truncated = reader->truncated;
    } else {
      result.stderr_bytes = std::move(reader->kept);
      result.stderr_truncated = reader->truncated;
    }
  }
  co_return result;
}

std::string filter_clixml_progress(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.starts_with("#< CLIXML") && trimmed.find("S=\"progress\"") != std::string_view::npos &&
      trimmed.find("S=\"Error\"") == std::string_view::npos && trimmed.find("S=\"error\"") == std::string_view::npos)
    return {};
  return std::string(trimmed);
}

}  // namespace vf::shell
