// The front-end commands of the network guard and the mount allowlist, and their start-up states.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::policies {

// get_network_guard_config, set_network_guard_config, refresh_network_guard_bundle,
// get_mount_allowlist, set_mount_allowlist.
void register_commands(ipc::CommandTable& table);

// Start-up: builds the network guard state from the cached or built-in bundle under
// `app_data_dir` and the mount policy for `workspaces_dir`, and registers both. An error here
// (the built-in bundle failing) must stop the start.
Status install_policy_states(const ipc::AppHandle& app, const std::filesystem::path& app_data_dir,
                             const std::filesystem::path& workspaces_dir);

}  // namespace vf::policies
