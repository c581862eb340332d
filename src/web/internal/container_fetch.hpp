// The container web fetch: one page fetched from inside a bot's sandbox. Each request runs a
// short-lived curl helper container in the bot container's network namespace (and so through the
// Airlock proxy when the bot sits behind it); redirects are followed here, every hop passing the
// public-address check and the Network Guard again. Without a proxy the helper is pinned to the
// addresses the check approved, so a name that resolves differently inside the container never
// reaches another peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containers/runtime.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"
#include "policies/network_guard_state.hpp"
#include "web/internal/address.hpp"

namespace vf::web {

struct WebHelperResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names; a repeated name keeps the later value
  std::string body;                            // raw bytes
};

// The curl configuration the helper reads on standard input. `pins` ("host:port:addr[,addr]")
// become resolve lines; `proxied` asks curl to leave the proxy's CONNECT answer out of its output.
std::string build_web_helper_curl_config(const std::string& url, std::uint64_t body_limit,
                                         const std::vector<std::string>& pins = {}, bool proxied = false);

struct WebHelperRunInput {
  std::string runtime_bin;
  std::string container_name;
  std::optional<std::string> proxy_url;
  bool rootless_podman = false;  // "--userns=keep-id" only then: rootful Podman refuses it
  std::string image;
};
std::vector<std::string> web_helper_run_args(const WebHelperRunInput& in);

// The raw `curl --include` output split into status, headers and body, or the reason it is none.
Result<WebHelperResponse> parse_web_helper_response(std::string_view output);

struct ContainerFetchOptions {
  std::string helper_image;  // empty: the containers' web helper image setting
  std::chrono::milliseconds helper_limit{15000};
};

// The JSON text of the fetch's record {success,url,content,content_type,format,truncated}; every
// failure after the arguments are read is reported inside it.
async::Task<std::string> container_web_fetch(std::string bot_id, std::string url, const PublicWebAccess& access,
                                             policies::NetworkGuardState& guard, containers::ContainerRuntime& runtime,
                                             ContainerFetchOptions options = {});

}  // namespace vf::web
