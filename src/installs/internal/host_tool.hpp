// Running the user's own tools (package managers, node, Python, pip) for an install: directly, or
// through the sandbox's host launcher when the application runs inside Flatpak.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::installs {

// Runs `program` with `args` in `folder` and waits (at most `timeout`, then its process group is
// killed). Answers stdout and stderr, each lossy UTF-8 and trimmed, the non-empty ones joined
// with "\n" (stdout first). Errors: "failed to start '{program}': {error}", or
// "{program} {args} failed in {folder}{detail}" for a non-zero exit (detail: ": " + output, when
// there is output; a time-out says so in the detail).
async::Task<Result<std::string>> run_host_tool(std::string program, std::vector<std::string> args,
                                               std::filesystem::path folder,
                                               std::chrono::milliseconds timeout = std::chrono::minutes(30));

// True when `program --version` starts and exits with 0 (output discarded).
async::Task<bool> host_tool_available(std::string program);

// "Required command '{program}' is not installed or not on PATH" when it is not available.
async::Task<Status> require_host_tool(std::string program);

}  // namespace vf::installs
