// The front-end's own start and stop of a bot's sandbox container.
#pragma once

#include <optional>
#include <string>

#include "containers/runtime.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "policies/mount.hpp"
#include "shell/registry.hpp"

namespace vf::container_tools {

struct StartContainerArgs {
  std::string bot_id;
  std::string workspace_path;
  std::optional<std::string> image;
  bool network_enabled = false;
};

// The allowed roots beside the workspace as extra mounts, the default network only when asked
// (never the Airlock), then the runtime's start. Errors are the start's texts unchanged.
async::Task<Result<containers::BotContainer>> start_container(containers::ContainerRuntime& runtime,
                                                              policies::MountPolicyState& mounts,
                                                              StartContainerArgs args);
// Closes the bot's container shells and PowerShell workers, then stops the container.
async::Task<Status> stop_container(containers::ContainerRuntime& runtime, shell::ShellSessionRegistry& sessions,
                                   std::string bot_id);

}  // namespace vf::container_tools
