// One host command in a fresh PowerShell process that lives only for it: when no worker can be
// started, or a request never reached the worker. The generated script sets the environment,
// enters the folder, runs the command with every stream merged and bounded, and frames it with
// the same start and completion lines as the POSIX shells.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/result.hpp"
#include "shell/framing.hpp"

namespace vf::shell {

inline constexpr std::size_t kFallbackOutputLimit = 1048576;  // characters the script writes at most

// A PowerShell single-quoted literal ("'" doubled).
std::string powershell_quote(std::string_view text);

// The script: lines end with a line feed alone.
std::string build_fallback_script(std::string_view command, const std::optional<std::string>& cwd,
                                  std::string_view token, const EnvEntries& env);

// Tries each launch candidate in turn; a time-out (`timed_out`) ends the run at once.
async::Task<ShellOutcome<ShellCompletion>> run_powershell_fallback(std::string command, std::optional<std::string> cwd,
                                                                   EnvEntries env, std::chrono::milliseconds timeout);

}  // namespace vf::shell
