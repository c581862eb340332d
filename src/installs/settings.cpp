/*
 * Fills the installer settings from environment variables, keeping the built-in web host and tool
 * timeout where their variables give nothing usable.
 */
#include "installs/internal/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "core/endpoints.hpp"

namespace vf::installs {

InstallSettings InstallSettings::from_env() {
  InstallSettings s;
  s.api_base = ServiceEndpoints::from_env().code_hosting_api_base;
  if (const char* v = std::getenv("VF_INSTALLS_WEB_HOST"); v && *v) s.web_host = v;
  if (const char* v = std::getenv("VF_INSTALLS_TOOL_TIMEOUT_SECS"); v && *v) {
    char* end = nullptr;
    long long secs = std::strtoll(v, &end, 10);
    // The whole text must be a positive number: "90" gives 90 seconds, while "90s", "0" and "-5"
    // leave the default.
    if (end && *end == '\0' && secs > 0) s.tool_timeout = std::chrono::seconds(secs);
  }
  return s;
}

}  // namespace vf::installs
