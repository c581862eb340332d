// Runs the outside search program `rg` for the grep and glob tools, with the texts both share.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "core/async/runtime.hpp"
#include "policies/mount.hpp"

namespace vf::workspace {

inline constexpr std::chrono::milliseconds kRipgrepTimeout{15000};

struct RipgrepFinished {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
struct RipgrepFailed {
  std::string message;
};
using RipgrepOutcome = std::variant<RipgrepFinished, RipgrepFailed>;

// `rg` with the arguments (no shell) in `dir`, through the host command builder. A run that
// passes the time limit is killed (with anything it started) and reported as
// "Ripgrep timed out after {ms}ms in {dir}"; one that cannot start as
// "Could not run ripgrep in {dir}: {os error}".
async::Task<RipgrepOutcome> run_ripgrep(std::vector<std::string> args, std::string dir,
                                        std::chrono::milliseconds timeout = kRipgrepTimeout);

// "rg {label} failed in {dir} with status {code}[: {trimmed stderr}]".
std::string describe_ripgrep_failure(std::string_view label, std::string_view dir, const RipgrepFinished& run);

// Whether a path rg printed (relative to `dir`, or absolute) is blocked under the policy.
bool joined_path_is_blocked(std::string_view dir, std::string_view rel, const policies::MountAllowlist& policy);

// "\n\n[rg fallback: {reason}]", appended to an empty in-process result.
std::string ripgrep_fallback_note(std::string_view reason);

// Output bytes as lossy UTF-8 lines: split at "\n", a "\r" before it removed, no empty last line.
std::vector<std::string> ripgrep_output_lines(const std::string& bytes);

}  // namespace vf::workspace
