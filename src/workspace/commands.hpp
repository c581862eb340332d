// Commands of the workspace tools (read, write, edit, grep, glob, git summary) and the front-end's
// workspace commands (current workspace, path status, per-chat workspaces, policy file).
#pragma once

#include "ipc/table.hpp"

namespace vf::workspace {

void register_commands(ipc::CommandTable& table);
// The current-workspace state, empty at start.
void install_workspace_states(const ipc::AppHandle& app);

}  // namespace vf::workspace
