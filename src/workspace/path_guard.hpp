// The shell path guard: the paths a command names (part of the shell tool's checks before a
// command runs) must not be sensitive or blocked, must lie in an access root, and must not be in a
// read-only root when the command looks as if it writes. /dev/null, /dev/stdin, /dev/stdout,
// /dev/stderr and /dev/fd/N pass as written; the arithmetic of $(( )) names no path. It reads the
// command text only: a hint for the agent, not a sandbox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/workspace.hpp"

namespace vf::workspace {

namespace stdfs = std::filesystem;
using records::WorkspaceAccessRootPayload;

// Nothing when the command may run, else the first denial message.
std::optional<std::string> check_shell_command_paths(std::string_view command, const stdfs::path& cwd,
                                                     const std::vector<std::string>& blocked_patterns,
                                                     const std::vector<WorkspaceAccessRootPayload>& roots);

// True when the command looks as if it writes files (redirections, rm, mv, cp, touch, ...).
bool is_shell_write_command(std::string_view command);

// Both sides normalised (canonical where they exist), then compared component by component.
bool path_is_within(const stdfs::path& path, const stdfs::path& root);
std::string normalize_path_text(std::string_view text);
std::string display_relative_path(const stdfs::path& candidate, const stdfs::path& cwd);

// The most specific access root holding `path` (ties go to the later root), or nothing.
std::optional<WorkspaceAccessRootPayload> matching_access_root(const stdfs::path& path,
                                                               const std::vector<WorkspaceAccessRootPayload>& roots);

}  // namespace vf::workspace
