// A short text about the git state of a workspace: branch, changed tracked files, last commits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"

namespace vf::workspace {

inline constexpr std::size_t kGitChangedFilesShown = 20;
inline constexpr std::chrono::seconds kGitRunLimit{60};

// One `git -c core.fsmonitor=false -C {folder} ...` run (the repository's fsmonitor hook never
// runs); its stdout with trailing white space trimmed, or nothing on failure, a non-zero exit,
// empty output or passing the time limit (the run is then killed).
async::Task<std::optional<std::string>> run_git(std::string folder, std::vector<std::string> args);

// Nothing when the folder is not inside a git work tree or git cannot run.
async::Task<std::optional<std::string>> git_status_summary(std::string folder);

}  // namespace vf::workspace
