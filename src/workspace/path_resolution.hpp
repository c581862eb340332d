// The one way a workspace tool turns a caller's path into a canonical path inside the workspace,
// under the mount policy, or refuses it with a message.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "policies/mount.hpp"

namespace vf::workspace {

enum class ExpectedPathKind { Any, File, Directory };

// Errors: "Path '{}' does not exist", "... is not a directory", "... is not a file",
// "... is outside the workspace", and the mount policy's refusals.
Result<std::string> resolve_workspace_tool_path(std::string_view path, std::string_view workspace_root,
                                                const policies::MountAllowlist& policy, bool must_exist,
                                                ExpectedPathKind kind);

// The shell tool's working folder: an existing, unblocked directory; not confined to the
// workspace (the shell tool checks its access roots itself).
Result<std::string> resolve_shell_working_folder(std::string_view path, std::string_view workspace_root,
                                                 const policies::MountAllowlist& policy);

}  // namespace vf::workspace
