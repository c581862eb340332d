// Framing of one command in a persistent POSIX shell: a start line and a completion line, both
// carrying a fresh token, around the command, and the readers of the framed output.
//
//   token = new_command_token();
//   write(wrap_container_shell_command(cmd, cwd, token, env) + "\n");
//   raw = co_await shell_output_reader_loop(buffer, completion_text(token), emitter);
//   completion = parse_shell_completion(raw, token, truncated);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"

namespace vf::shell {

inline constexpr std::string_view kStartMarker = "__VELDRA_SESSION_START__";
inline constexpr std::string_view kEndMarker = "__VELDRA_SESSION_END__";
inline constexpr std::string_view kNoOutput = "(no output)";
inline constexpr std::string_view kOutputTruncated = "[output truncated]";
// Added to the output of a command after which the shell had a function named `command`.
inline constexpr std::string_view kCommandFunctionRemoved =
    "[the session removed the shell function 'command': it runs every command through the shell's own "
    "'command' built-in, which the function hid]";

using EnvEntries = std::vector<std::pair<std::string, std::string>>;
// Receives the whole cleaned output of the running command so far (never a difference).
using OutputCallback = std::shared_ptr<std::function<void(const std::string&)>>;

struct ShellCompletion {
  std::string output;  // never empty: "(no output)"
  std::string cwd;
  bool success = false;  // exit status 0
};

// 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_command_token();
std::string start_line(std::string_view token);
// End marker, token and "__EXIT=": its presence means the command finished.
std::string completion_text(std::string_view token);

// Single-quoted for a POSIX shell ("'" becomes '"'"').
std::string shell_quote(std::string_view text);

// The wrapper script, without a trailing newline.
std::string wrap_container_shell_command(std::string_view command, const std::optional<std::string>& cwd,
                                         std::string_view token, const EnvEntries& env);

// Written once before a session's first command: what the framing needs of the shell itself.
std::string shell_session_prelude();

Result<ShellCompletion> parse_shell_completion(std::string_view raw, std::string_view token,
                                               bool allow_truncated_start);

std::optional<std::string> extract_marked_output(std::string_view raw, std::string_view token,
                                                 bool allow_truncated_start);

// The message for a command that waits for input ("[y/N]", "password:", ...), or nothing.
std::optional<std::string> detect_interactive_prompt(std::string_view raw, std::string_view completion);

// Why a shell run failed. The kind is set where the failure arises; `text` is the user-facing
// message and nothing branches on it. A plain error text converts to `other`.
struct ShellFailure {
  enum class Kind {
    Other,             // nothing is known about whether the command started
    TimedOut,          // the command ran past its time limit
    ExitedAfterStart,  // the shell ended after printing the command's start line
  };
  ShellFailure(std::string message, Kind failure_kind = Kind::Other) : kind(failure_kind), text(std::move(message)) {}
  Kind kind;
  std::string text;
};

// A run's value or its failure; like `Result`, dropping one does not build.
template <class T>
class [[nodiscard]] ShellOutcome : public std::expected<T, ShellFailure> {
 public:
  using Base = std::expected<T, ShellFailure>;
  using Base::Base;
  constexpr ShellOutcome(Base other) : Base(std::move(other)) {}
};

// What the readers of a shell's output append to, and a command's wait loop watches.
struct ShellOutputBuffer {
  std::mutex mutex;
  std::string text;
  bool truncated = false;  // text was dropped from the front
  bool exited = false;     // the output stream ended
  async::Notify changed;

  // Appends under the lock, keeping at most `max_bytes` (dropping from the front), and wakes the
  // waiters.
  void append(std::string_view bytes, std::size_t max_bytes);
  void mark_exited();
};

class PartialOutputEmitter {
 public:
  using Clock = std::chrono::steady_clock;
  PartialOutputEmitter(OutputCallback callback, std::string token, const bool* truncated);

  // Sends the command's output so far when it changed, at most once per 200 ms while it runs.
  void emit(std::string_view raw);

 private:
  OutputCallback callback_;
  std::string token_;
  std::string completion_;
  const bool* truncated_;
  std::string last_;
  std::optional<Clock::time_point> last_at_;
};

// Waits until the buffer holds the completion text and returns the raw output; fails when the
// command waits for input or the shell ended first (`exited_after_start` when the buffer holds a
// start line). When `deadline` passes first it fails as `timed_out` (the caller words the time-out
// and closes the shell).
async::Task<ShellOutcome<std::string>> shell_output_reader_loop(
    ShellOutputBuffer& buffer, std::string completion, PartialOutputEmitter& emitter,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace vf::shell
