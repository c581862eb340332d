// Records of a bot's sandbox that travel inside the bot configuration: the network mode, the
// extra host folders and the extra packages of the sandbox image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::containers {

enum class ContainerNetworkMode { off, direct, proxy_enforced };
VF_JSON_ENUM(ContainerNetworkMode, {ContainerNetworkMode::off, "off"}, {ContainerNetworkMode::direct, "direct"},
             {ContainerNetworkMode::proxy_enforced, "proxy_enforced"});

// One host folder a bot may use besides its workspace; `access` is "read_only" or "read_write".
struct DirectoryAccessEntry {
  std::string path;
  std::string access;
  bool operator==(const DirectoryAccessEntry&) const = default;
};
VF_JSON_RECORD(DirectoryAccessEntry, VF_FIELD(path), VF_FIELD(access));

// Extra system and Python packages of a sandbox image; `rebuild_id` only renames the image.
struct ContainerEnvironmentSpec {
  std::vector<std::string> apt_packages;
  std::vector<std::string> python_packages;
  std::optional<std::string> rebuild_id;
  bool operator==(const ContainerEnvironmentSpec&) const = default;
  bool has_packages() const { return !apt_packages.empty() || !python_packages.empty(); }
};
VF_JSON_RECORD(ContainerEnvironmentSpec, VF_DEFAULT(apt_packages), VF_DEFAULT(python_packages),
               VF_DEFAULT(rebuild_id).skip_if_absent());

// True for the one runtime text that means a sandbox container (byte for byte).
inline bool is_container_runtime(std::string_view runtime_id) { return runtime_id == "container"; }

}  // namespace vf::containers
