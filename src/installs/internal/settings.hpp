// Settings of the GitHub installers: where the code host answers, and the limits of one install.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vf::installs {

struct InstallSettings {
  // Scheme and host of the REST API (no trailing slash); default: ServiceEndpoints' code host.
  std::string api_base;
  // Host name of the code host's web site, the one accepted in https:// and git@ references.
  std::string web_host = "github.com";
  std::string user_agent = "VeldraFenn/0.14.1";
  // One request of the installer client, from connecting until the body is in.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  int max_redirects = 5;
  // The archive streams to a file; larger answers fail.
  std::uint64_t max_archive_bytes = std::uint64_t{2} << 30;
  // Unpacking caps against archive bombs.
  std::uint64_t max_archive_entries = 200'000;
  std::uint64_t max_unpacked_bytes = std::uint64_t{8} << 30;
  // A package manager, build or pip run that takes longer is killed with its process group.
  std::chrono::milliseconds tool_timeout{std::chrono::minutes(30)};

  // api_base from ServiceEndpoints (VF_CODE_HOSTING_API_BASE); VF_INSTALLS_WEB_HOST and
  // VF_INSTALLS_TOOL_TIMEOUT_SECS replace their defaults when set and non-empty.
  static InstallSettings from_env();
};

}  // namespace vf::installs
