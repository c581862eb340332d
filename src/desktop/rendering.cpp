/*
 * Settles whether the CPU or a GPU paints the page by probing device nodes under a given
 * directory, records a CPU choice in an environment variable, and reads that variable back for the
 * answer.
 */
#include "desktop/rendering.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vf::desktop {

namespace {
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool usable(const std::filesystem::path& device) { return ::access(device.c_str(), R_OK | W_OK) == 0; }
}  // namespace

bool gpu_device_available(const std::filesystem::path& dev) {
  std::error_code ec;
  // The error-code overloads make a missing dri directory an empty listing, so the search falls
  // through to the NVIDIA node.
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") && usable(it->path())) return true;
  }
  return usable(dev / "nvidiactl");
}

bool choose_page_painting(const std::filesystem::path& dev) {
  // A preset value skips the probe; a preset "0" therefore stays and yields false.
  if (!std::getenv(kCpuPainting) && !gpu_device_available(dev)) ::setenv(kCpuPainting, "1", 0);
  const char* set = std::getenv(kCpuPainting);
  return set && std::string_view(set) != "0";
}

}  // namespace vf::desktop
