#include "container_tools/internal/lifecycle.hpp"

#include "containers/cli_runtime.hpp"

namespace vf::container_tools {

async::Task<Result<containers::BotContainer>> start_container(containers::ContainerRuntime& runtime,
                                                              policies::MountPolicyState& mounts,
                                                              StartContainerArgs args) {
  auto reading = mounts.read();
  auto allowlist = co_await std::move(reading);
  containers::BotContainerRequest request;
  request.bot_id = std::move(args.bot_id);
  request.workspace_path = std::move(args.workspace_path);
  request.image = std::move(args.image);
  request.mounts = containers::allowed_root_mounts(allowlist, request.workspace_path);
  request.network_mode = args.network_enabled ? containers::ContainerNetworkMode::direct
                                              : containers::ContainerNetworkMode::off;
  request.mount_allowlist = std::move(allowlist);
  auto start = runtime.start_bot_container(std::move(request));
  co_return co_await std::move(start);
}

async::Task<Status> stop_container(containers::ContainerRuntime& runtime, shell::ShellSessionRegistry& sessions,
                                   std::string bot_id) {
  auto closing = sessions.close_container_sessions(bot_id);
  co_await std::move(closing);
  auto stop = runtime.stop_bot_container(std::move(bot_id));
  co_return co_await std::move(stop);
}

}  // namespace vf::container_tools
