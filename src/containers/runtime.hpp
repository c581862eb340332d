// The container runtime as the bot manager sees it: the request that starts a bot's sandbox
// container and the operations on a bot's container. The Docker/Podman implementation is
// registered as the application's shared `ContainerRuntime` state; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/detection.hpp"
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
VF_JSON_RECORD(ContainerMount, VF_FIELD(host_path), VF_FIELD(container_path), VF_FIELD(read_only).key("readonly"));

// How a bot container reaches the Airlock proxy: the proxy container, the internal network the
// bot joins, the proxy address handed to it and the proxy's configuration folder.
struct AirlockSpec {
  std::string proxy_container_name;
  std::string internal_network_name;
  std::string proxy_url;
  std::string config_dir;
  bool operator==(const AirlockSpec&) const = default;
};
VF_JSON_RECORD(AirlockSpec, VF_FIELD(proxy_container_name), VF_FIELD(internal_network_name), VF_FIELD(proxy_url),
               VF_FIELD(config_dir));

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
  std::string container_name;
  std::string runtime_bin;     // the executable that started it
  std::string workspace_host;  // canonical, as handed to the runtime
  std::string workspace_container = "/workspace";
  std::vector<ContainerMount> mounts;
  std::string image;
  std::optional<AirlockSpec> airlock;  // only when the bot's traffic goes through the Airlock proxy
  bool operator==(const BotContainer&) const = default;
};
VF_JSON_RECORD(BotContainer, VF_FIELD(container_name), VF_FIELD(runtime_bin), VF_FIELD(workspace_host),
               VF_FIELD(workspace_container), VF_FIELD(mounts), VF_FIELD(image), VF_OPTIONAL(airlock));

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

  // The status of the container tool; without a cache of its own this is a full detection.
  virtual async::Task<ContainerRuntimeStatus> detect_runtime() { return probe_runtime(); }

  // The executable of the available runtime, or nothing.
  async::Task<std::optional<std::string>> current_runtime();
  // The executable of the available runtime, or why `feature` cannot run without one.
  async::Task<Result<std::string>> runtime_binary(std::string feature);

  // The bot's record, or "No container for agent '<id>'".
  async::Task<Result<BotContainer>> require_bot_container(std::string bot_id);
};

}  // namespace vf::containers
