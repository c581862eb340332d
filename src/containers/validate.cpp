/*
 * Turns a bot's typed container options into normalized values or the first error met. Each
 * validator builds a fresh result and leaves its input alone, so a caller must go on with the
 * returned value, not the one it passed in. The environment recipe runs both package lists through
 * the same normalizer and then checks the rebuild id.
 */
#include "containers/validate.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::containers {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Expects lower-cased input, since `A` is refused here. `g++` passes only as a system package,
// `typing_extensions` only as a Python one.
bool package_char(char c, bool python) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') return true;
  return python ? c == '_' : c == '+';
}

}  // namespace

Result<std::vector<std::string>> normalize_package_list(const std::vector<std::string>& names, bool python) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : names) {
    const std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) continue;
    std::string name = text::ascii_lower(trimmed);
    // `front()` needs the blank check above. The first character must be a letter or digit, so
    // `-y` is refused although `-` is allowed further in.
    const bool ok = ascii_alnum(name.front()) &&
                    std::all_of(name.begin(), name.end(), [python](char c) { return package_char(c, python); });
    if (!ok) return failf("{} '{}' has unsupported characters.", python ? "Python package" : "Package", name);
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  // Counted after repeats are dropped: 60 entries naming 40 packages pass.
  if (out.size() > kMaxPackages) return failf("Choose {} packages or fewer.", kMaxPackages);
  std::sort(out.begin(), out.end());
  return out;
}

Result<ContainerEnvironmentSpec> validate_environment_recipe(const ContainerEnvironmentSpec& spec) {
  ContainerEnvironmentSpec out;
  VF_TRY(out.apt_packages, normalize_package_list(spec.apt_packages, false));
  VF_TRY(out.python_packages, normalize_package_list(spec.python_packages, true));
  if (spec.rebuild_id) {
    const std::string_view id = text::trim(*spec.rebuild_id);
    // A blank id counts as absent, not as an error.
    if (!id.empty()) {
      if (id.size() > kMaxRebuildIdBytes) return fail("Rebuild id is too long.");
      const bool ok = std::all_of(id.begin(), id.end(),
                                  [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
      if (!ok) return fail("Rebuild id has unsupported characters.");
      out.rebuild_id = std::string(id);
    }
  }
  return out;
}

Result<std::string> validate_image_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail("Enter a container image name.");
  if (trimmed.size() > kMaxImageNameBytes)
    return failf("Container image names must be {} characters or fewer.", kMaxImageNameBytes);
  if (trimmed.find("://") != std::string_view::npos)
    return fail("Use an image name like ghcr.io/owner/image:tag, without https://.");
  const bool ok = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return ascii_alnum(c) || c == '.' || c == '-' || c == '/' || c == ':' || c == '+' || c == '_' || c == '@';
  });
  if (!ok)
    return fail(
        "Container image names can only use letters, numbers, dots, dashes, slashes, colons, plus signs, "
        "underscores, or @.");
  if (trimmed.front() == '-') return fail("Container image names cannot start with a dash.");
  return std::string(trimmed);
}

Result<ContainerResources> validate_container_resources(std::string_view runtime_id, std::optional<double> cpu_limit,
                                                        std::optional<std::uint64_t> memory_limit_mb) {
  if (!is_container_runtime(runtime_id)) return ContainerResources{};
  ContainerResources out;
  if (cpu_limit) {
    const double v = *cpu_limit;
    // NaN compares false with both bounds, so only the finiteness test stops it.
    if (!std::isfinite(v) || v < kMinCpuLimit || v > kMaxCpuLimit)
      return failf("CPU limit must be between {} and {} cores.", kMinCpuLimit, kMaxCpuLimit);
    // 1.239 becomes 1.24. Both bounds have at most two decimals, so rounding cannot leave the
    // range.
    out.cpu_limit = std::round(v * 100.0) / 100.0;
  }
  if (memory_limit_mb) {
    if (*memory_limit_mb < kMinMemoryMb || *memory_limit_mb > kMaxMemoryMb)
      return failf("Memory limit must be between {} MB and {} MB.", kMinMemoryMb, kMaxMemoryMb);
    out.memory_limit_mb = memory_limit_mb;
  }
  return out;
}

}  // namespace vf::containers
