// Checks of a bot's container options: custom image name, extra packages, resource limits.
// Pure functions; every error is a user-facing message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/records.hpp"
#include "core/result.hpp"

namespace vf::containers {

inline constexpr std::size_t kMaxPackages = 48;
inline constexpr std::size_t kMaxRebuildIdBytes = 80;
inline constexpr std::size_t kMaxImageNameBytes = 255;
inline constexpr double kMinCpuLimit = 0.25;
inline constexpr double kMaxCpuLimit = 64;
inline constexpr std::uint64_t kMinMemoryMb = 256;
inline constexpr std::uint64_t kMaxMemoryMb = 262144;

// Trimmed, lower-cased, checked, repeats dropped, at most 48, sorted. `python` selects the
// Python character set and wording instead of the system-package ones.
Result<std::vector<std::string>> normalize_package_list(const std::vector<std::string>& names, bool python);

Result<ContainerEnvironmentSpec> validate_environment_recipe(const ContainerEnvironmentSpec& spec);

// The trimmed name, or why it cannot be used. A name that starts with "-" is refused: it would
// reach the container tool as an option.
Result<std::string> validate_image_name(std::string_view name);

struct ContainerResources {
  std::optional<double> cpu_limit;
  std::optional<std::uint64_t> memory_limit_mb;
  bool operator==(const ContainerResources&) const = default;
};

// Both limits absent unless the runtime is "container"; otherwise range-checked, CPU first, and
// the CPU limit rounded to two decimals (halves away from zero).
Result<ContainerResources> validate_container_resources(std::string_view runtime_id, std::optional<double> cpu_limit,
                                                        std::optional<std::uint64_t> memory_limit_mb);

}  // namespace vf::containers
