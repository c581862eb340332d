// The records the front-end hands to the relay (the connect input with the desktop's registration,
// the paired phones and the key pair) and the relay service's token and settings replies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "remote/internal/secure_channel.hpp"
#include "remote/internal/secure_sessions.hpp"

namespace vf::remote {

struct RemoteDesktopSummary {
  std::string deviceId;
  std::string name;
  bool online = false;
  bool enabled = false;
  std::optional<std::string> lastSeenAt;
  bool operator==(const RemoteDesktopSummary&) const = default;
};
VF_JSON_RECORD(RemoteDesktopSummary, VF_FIELD(deviceId), VF_FIELD(name), VF_FIELD(online), VF_FIELD(enabled),
               VF_OPTIONAL(lastSeenAt));

struct RemoteMobileDeviceSummary {
  std::string id;
  std::string name;
  std::optional<std::string> installId;
  std::optional<std::string> encryptionPublicKey;
  std::string status;
  std::string createdAt;
  std::optional<std::string> lastSeenAt;
  std::optional<std::string> revokedAt;
  bool operator==(const RemoteMobileDeviceSummary&) const = default;
};
VF_JSON_RECORD(RemoteMobileDeviceSummary, VF_FIELD(id), VF_FIELD(name), VF_OPTIONAL(installId),
               VF_OPTIONAL(encryptionPublicKey), VF_FIELD(status), VF_FIELD(createdAt), VF_OPTIONAL(lastSeenAt),
               VF_OPTIONAL(revokedAt));

struct RemoteRelayConnectInput {
  std::string serverUrl;
  std::string token;
  std::map<std::string, std::string> syncHeaders;
  RemoteDesktopSummary desktop;
  std::vector<RemoteMobileDeviceSummary> mobileDevices;
  std::optional<RemoteEncryptionKeypair> encryptionKeypair;
  std::optional<std::string> reason;
  bool force = false;
};
VF_JSON_RECORD(RemoteRelayConnectInput, VF_FIELD(serverUrl), VF_FIELD(token), VF_DEFAULT(syncHeaders),
               VF_FIELD(desktop), VF_DEFAULT(mobileDevices), VF_OPTIONAL(encryptionKeypair), VF_OPTIONAL(reason),
               VF_DEFAULT(force));

// The connect input the relay keeps between attempts (without `reason` and `force`).
struct RelayConnection {
  std::string serverUrl;
  std::string token;
  std::map<std::string, std::string> syncHeaders;
  RemoteDesktopSummary desktop;
  std::vector<RemoteMobileDeviceSummary> mobileDevices;
  std::optional<RemoteEncryptionKeypair> encryptionKeypair;

  static RelayConnection from_input(const RemoteRelayConnectInput& input);
  std::vector<PairedPhone> paired_phones() const;
};

struct RemoteDesktopTokenResponse {
  std::string websocketUrl;
};
VF_JSON_RECORD(RemoteDesktopTokenResponse, VF_FIELD(websocketUrl));

struct RemoteDesktopSettingsResponse {
  RemoteDesktopSummary desktop;
  std::vector<RemoteMobileDeviceSummary> mobileDevices;
};
VF_JSON_RECORD(RemoteDesktopSettingsResponse, VF_FIELD(desktop), VF_FIELD(mobileDevices));

// The phones as the front-end receives them: every member present, absent ones as null.
vf::json::OrderedJson mobile_devices_value(const std::vector<RemoteMobileDeviceSummary>& devices);

// The absolute HTTPS address of a relay API path below `server_url`; "Invalid desktop relay URL."
// or "This desktop relay connection is not secure.".
Result<std::string> resolve_relay_api_url(std::string_view server_url, std::string_view path);
// The socket URL to open: the token reply's URL, on the configured service over wss only.
Result<std::string> check_relay_websocket_url(std::string_view socket_url, std::string_view server_url);

}  // namespace vf::remote
