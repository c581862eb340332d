// The container runtime as the bot manager sees it: the request that starts a bot's sandbox
// container and the operations on a bot's container. The Docker/Podman implementation is
// registered as the application's shared `ContainerRuntime` state; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/records.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard.hpp"

namespace vf::containers {

struct ContainerMount {
  std::string host_path;
  std::string container_path;
  bool read_only = false;
  bool operator==(const ContainerMount&) const = default;
};

// Everything a bot's container start needs, copied from the bot's record and the policies.
struct BotContainerRequest {
  std::string bot_id;
  std::string workspace_path;
  std::optional<std::string> image;
  ContainerEnvironmentSpec environment;
  std::optional<double> cpu_limit;
  std::optional<std::uint64_t> memory_limit_mb;
  ContainerNetworkMode network_mode = ContainerNetworkMode::off;
  bool web_access = false;
  std::optional<policies::NetworkGuardProxyRules> proxy_rules;  // only for proxy_enforced
  std::vector<ContainerMount> mounts;
  policies::MountAllowlist mount_allowlist;
};

// The runtime's record of a started bot container.
struct BotContainer {
  std::string bot_id;
  std::string container_name;
  std::string image;
  std::string runtime_bin;     // the executable that started it
  std::string workspace_host;  // canonical, as handed to the runtime
  std::vector<ContainerMount> mounts;
};

class ContainerRuntime {
 public:
  virtual ~ContainerRuntime() = default;

  // The mounts of a bot's container: the workspace and the directory-access folders that the
  // policy permits (read-only exactly when the trimmed access is "read_only").
  virtual Result<std::vector<ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist& allowlist, const std::string& workspace_path,
      const std::vector<DirectoryAccessEntry>& directory_access) = 0;

  // Prepares the image and starts the container, reporting "orlix:bot-startup" progress.
  virtual async::Task<Result<BotContainer>> start_bot_container(BotContainerRequest request) = 0;
  // Stops at once; a missing or stopped container counts as stopped.
  virtual async::Task<Status> stop_bot_container(std::string bot_id) = 0;
  // Force-removes; a missing container counts as removed.
  virtual async::Task<Status> remove_bot_container(std::string bot_id) = 0;
  virtual async::Task<std::optional<BotContainer>> find_bot_container(std::string bot_id) = 0;
};

}  // namespace vf::containers
