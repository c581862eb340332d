// Runs one prepared process to its end under a time-out, keeping only the first bytes of each
// output stream while reading the rest to the end (so the process never stalls on a full pipe).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"

namespace vf::shell {

inline constexpr std::size_t kStdoutCaptureLimit = 4 * 1048576 + 65536;
inline constexpr std::size_t kStderrCaptureLimit = 65536;

struct BoundedOutput {
  std::string stdout_bytes;
  bool stdout_truncated = false;
  std::string stderr_bytes;
  bool stderr_truncated = false;
};

enum class BoundedOutputErrorKind { Spawn, Read, Join, TimedOut };
struct BoundedOutputError {
  BoundedOutputErrorKind kind;
  std::string message;
};

// On a time-out the process group is killed and the pipes drained for a bounded time, so a
// grandchild that keeps a pipe open cannot hold the caller.
async::Task<std::expected<BoundedOutput, BoundedOutputError>> run_with_bounded_output(
    process::Command command, std::chrono::milliseconds timeout);

// PowerShell's serialised progress records on standard error, dropped when that is all there is.
std::string filter_clixml_progress(std::string_view text);

}  // namespace vf::shell
