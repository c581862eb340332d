// The Airlock egress proxy's names, folders and files: "3proxy.cfg" rendered from the Network
// Guard proxy rules, "rules.json" beside it, the access logs, and the proxy's host normal form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/runtime.hpp"
#include "core/result.hpp"
#include "policies/network_guard.hpp"

namespace vf::airlock {

inline constexpr std::string_view kProxyContainer = "veldra-airlock-proxy";
inline constexpr std::string_view kNextContainer = "veldra-airlock-proxy-next";
inline constexpr std::string_view kInternalNetwork = "veldra-airlock";
inline constexpr std::string_view kEgressNetwork = "veldra-airlock-egress";
inline constexpr std::string_view kDefaultImage = "docker.io/3proxy/3proxy:latest";
inline constexpr std::string_view kProxyPort = "3128";
inline constexpr std::string_view kProxyUrl = "http://veldra-airlock-proxy:3128";

// How the proxy resolves names: Docker's embedded resolver at 127.0.0.11 must be named; under
// Podman that address answers nothing, so the line is left out and the container's own
// resolver is used.
enum class DnsForm { Docker, Podman };
DnsForm dns_form_for(std::string_view runtime_bin);

// The Airlock root: "airlock" under the application data folder when the caller has an
// application context, else under the system temporary folder.
Result<std::filesystem::path> airlock_root(bool app_context);
Result<std::filesystem::path> airlock_service_dir(bool app_context);
Result<std::filesystem::path> airlock_logs_dir(bool app_context);

// The host normal form; nothing for an empty result or "*".
std::optional<std::string> normalize_airlock_host(std::string_view text);

void append_airlock_acl_lines(std::vector<std::string>& lines, std::string_view verb,
                              const std::vector<std::string>& hosts, bool wildcard);
// The whole "3proxy.cfg" text, every line ended by "\n".
std::string render_proxy_config(const policies::NetworkGuardProxyRules& rules, DnsForm dns);
// "rules.json": two-space indented, no final line feed.
std::string render_rules_json(const policies::NetworkGuardProxyRules& rules);

// Writes both files (creating the service and log folders; the log folder is made writable for
// the proxy's user 1000:1000) and answers the service folder.
Result<std::filesystem::path> write_airlock_proxy_config(bool app_context,
                                                         const policies::NetworkGuardProxyRules& rules, DnsForm dns);
Status remove_airlock_config(bool app_context);
containers::AirlockSpec airlock_spec(const std::filesystem::path& service_dir);

}  // namespace vf::airlock
