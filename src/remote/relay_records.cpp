#include "remote/internal/relay_records.hpp"

#include "core/text.hpp"
#include "core/url/url.hpp"

namespace vf::remote {

RelayConnection RelayConnection::from_input(const RemoteRelayConnectInput& input) {
  return RelayConnection{input.serverUrl, input.token,         input.syncHeaders,
                         input.desktop,   input.mobileDevices, input.encryptionKeypair};
}

std::vector<PairedPhone> RelayConnection::paired_phones() const {
  std::vector<PairedPhone> out;
  out.reserve(mobileDevices.size());
  for (const auto& d : mobileDevices) out.push_back(PairedPhone{d.id, d.status, d.encryptionPublicKey});
  return out;
}

vf::json::OrderedJson mobile_devices_value(const std::vector<RemoteMobileDeviceSummary>& devices) {
  auto out = vf::json::OrderedJson::array();
  for (const auto& d : devices) out.push_back(vf::json::to_ordered(d));
  return out;
}

namespace {

constexpr std::string_view kInvalidServer = "Invalid desktop relay URL.";
constexpr std::string_view kInvalidSocket = "Invalid desktop relay websocket URL.";
constexpr std::string_view kNotSecure = "This desktop relay connection is not secure.";
constexpr std::string_view kMismatch = "Desktop relay websocket URL does not match the configured service.";

std::uint16_t effective_port(const url::Url& u) { return u.port.value_or(url::default_port(u.scheme).value_or(0)); }

}  // namespace

Result<std::string> resolve_relay_api_url(std::string_view server_url, std::string_view path) {
  std::string base(text::trim(server_url));
  if (base.empty() || base.back() != '/') base += '/';
  auto parsed = url::parse_url(base);
  if (!parsed || !parsed->host || !parsed->username.empty() || !parsed->password.empty())
    return fail(std::string(kInvalidServer));
  if (parsed->scheme != "https") return fail(std::string(kNotSecure));
  auto resolved = url::parse_url(path, &*parsed);
  if (!resolved || resolved->scheme != parsed->scheme || resolved->host_text() != parsed->host_text() ||
      effective_port(*resolved) != effective_port(*parsed))
    return fail(std::string(kInvalidServer));
  return resolved->href();
}

Result<std::string> check_relay_websocket_url(std::string_view socket_url, std::string_view server_url) {
  auto server = url::parse_url(server_url);
  if (!server) return fail(std::string(kInvalidServer));
  auto socket = url::parse_url(socket_url);
  if (!socket) return fail(std::string(kInvalidSocket));
  if (!server->host) return fail(std::string(kInvalidServer));
  if (!socket->host) return fail(std::string(kInvalidSocket));
  if (!server->username.empty() || !server->password.empty() || !socket->username.empty() || !socket->password.empty())
    return fail(std::string(kInvalidSocket));
  if (server->scheme != "https") return fail(std::string(kNotSecure));
  if (socket->scheme == "https") {
    // Both are special schemes with the same default port, so the explicit port stays as written.
    socket->scheme = "wss";
  } else if (socket->scheme != "wss") {
    return fail(std::string(kNotSecure));
  }
  if (socket->host_text() != server->host_text() || effective_port(*socket) != effective_port(*server))
    return fail(std::string(kMismatch));
  return socket->href();
}

}  // namespace vf::remote
