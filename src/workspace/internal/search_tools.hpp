// The agent's content search (grep) and file-name search (glob): `rg` first, an in-process
// search when it gives no usable answer. Blocked paths never reach an answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "policies/mount.hpp"
#include "workspace/tool_result.hpp"

namespace vf::workspace {

inline constexpr std::size_t kGrepMatchLimit = 500;
inline constexpr std::size_t kGlobPathLimit = 1000;
inline constexpr std::chrono::milliseconds kGlobTimeout{15000};

struct GrepArgs {
  std::string pattern;
  std::string path;
  std::optional<std::string> include_glob;
  bool case_insensitive = false;
  std::string workspace_root;
};

struct SearchLimits {
  std::chrono::milliseconds ripgrep_timeout = std::chrono::milliseconds(15000);
  std::chrono::milliseconds glob_timeout = kGlobTimeout;
};

async::Task<AgentToolResult> grep_tool(GrepArgs args, policies::MountAllowlist policy, SearchLimits limits = {});
async::Task<AgentToolResult> glob_tool(std::string pattern, std::optional<std::string> cwd, std::string workspace_root,
                                       policies::MountAllowlist policy, SearchLimits limits = {});

// The folder rg runs in and the one target it searches there: a folder gives (folder, "."), a
// regular file (its parent, its name); anything else nothing.
std::optional<std::pair<std::string, std::string>> ripgrep_search_scope(const std::string& resolved);

// "path:line:text" split at its first two colons.
struct MatchLine {
  std::string path;
  std::string line;
  std::string text;
};
std::optional<MatchLine> split_match_line(std::string_view line);

// The in-process searches; they run on the blocking pool.
AgentToolResult grep_in_process(const GrepArgs& args, const std::string& resolved,
                                const policies::MountAllowlist& policy, const std::string& reason);

struct GlobExpansion {
  std::vector<std::string> paths;
  std::optional<std::string> error;  // "Invalid glob pattern: ..." or the time-out message
};
GlobExpansion glob_in_process(const std::string& pattern, const std::string& folder,
                              const policies::MountAllowlist& policy, std::chrono::milliseconds timeout);

}  // namespace vf::workspace
