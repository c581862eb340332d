// The local companion application: finding it (GET /version) and pairing with it. A pairing
// session opens a loopback listener of its own, asks the companion for a pairing request that
// names that listener as the callback, and waits for the companion to post its user's decision.
// The granted token goes to the front-end only; it is never logged or stored.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::remote {

inline constexpr std::string_view kVonnicDefaultBase = "http://127.0.0.1:3939";
inline constexpr std::string_view kVonnicLogTarget = "rovodo_zozuv_oro::vonnic";
inline constexpr std::string_view kVonnicCallbackPath = "/vonnic-pairing";

struct VonnicVersionInfo {
  std::string object, name, version, commit, buildDate, goVersion, platform;
};
VF_JSON_RECORD(VonnicVersionInfo, VF_FIELD(object), VF_FIELD(name), VF_FIELD(version), VF_FIELD(commit),
               VF_FIELD(buildDate), VF_FIELD(goVersion), VF_FIELD(platform));

struct VonnicPairingRequest {
  std::string clientName, clientId, callbackUrl, state;
};
VF_JSON_RECORD(VonnicPairingRequest, VF_FIELD(clientName), VF_FIELD(clientId), VF_FIELD(callbackUrl), VF_FIELD(state));

struct VonnicPairingRequestResponse {
  std::string id, code, expiresAt;
};
VF_JSON_RECORD(VonnicPairingRequestResponse, VF_FIELD(id), VF_FIELD(code), VF_FIELD(expiresAt));

struct VonnicPairingCallback {
  std::string object, requestId, state;
  std::optional<std::string> runtimeBaseUrl, token, tokenType, scope;
  std::optional<bool> approved;
};
VF_JSON_RECORD(VonnicPairingCallback, VF_FIELD(object), VF_FIELD(requestId), VF_FIELD(state),
               VF_OPTIONAL(runtimeBaseUrl), VF_OPTIONAL(token), VF_OPTIONAL(tokenType), VF_OPTIONAL(scope),
               VF_OPTIONAL(approved));

struct VonnicPairingGrant {
  std::string object, requestId, state, runtimeBaseUrl, token, tokenType, scope;
  bool operator==(const VonnicPairingGrant&) const = default;
};
VF_JSON_RECORD(VonnicPairingGrant, VF_FIELD(object), VF_FIELD(requestId), VF_FIELD(state), VF_FIELD(runtimeBaseUrl),
               VF_FIELD(token), VF_FIELD(tokenType), VF_FIELD(scope));

struct VonnicPairingRequestResult {
  std::string sessionId, requestId, code, expiresAt, baseUrl;
};
VF_JSON_RECORD(VonnicPairingRequestResult, VF_FIELD(sessionId), VF_FIELD(requestId), VF_FIELD(code),
               VF_FIELD(expiresAt), VF_FIELD(baseUrl));

// What evaluating a callback gives: approved with a grant, denied, or rejected with a reason.
struct VonnicApproved {
  VonnicPairingGrant grant;
};
struct VonnicDenied {};
struct VonnicRejected {
  std::string reason;
};
using VonnicCallbackOutcome = std::variant<VonnicApproved, VonnicDenied, VonnicRejected>;

inline constexpr std::string_view kVonnicDeniedText = "The request was denied in Veldra Vonnic. Try again.";

// The companion base URL (no trailing slash), or "Veldra Vonnic URL is invalid.".
Result<std::string> normalize_vonnic_base_url(const std::optional<std::string>& input);
Result<VonnicPairingGrant> validate_vonnic_pairing_grant(const VonnicPairingGrant& grant);
VonnicCallbackOutcome evaluate_vonnic_pairing_callback(const VonnicPairingCallback& callback,
                                                       std::string_view expected_state);

// Version probe of a companion at `base_url`.
async::Task<Result<VonnicVersionInfo>> vonnic_detect_runtime(std::optional<std::string> base_url);

// The open pairing sessions. Sessions live in memory only.
class VonnicPairingState : public std::enable_shared_from_this<VonnicPairingState> {
 public:
  struct Session;
  // `finish_limit`: how long a finish waits for the companion's callback.
  explicit VonnicPairingState(std::chrono::milliseconds finish_limit = std::chrono::seconds(300))
      : finish_limit_(finish_limit) {}

  async::Task<Result<VonnicPairingRequestResult>> create_pairing_request(std::optional<std::string> base_url);
  async::Task<Result<VonnicPairingGrant>> finish_pairing(std::string session_id);
  void cancel_pairing(std::string_view session_id);

  std::size_t session_count();

 private:
  std::shared_ptr<Session> remove_session(const std::string& id);

  std::chrono::milliseconds finish_limit_;
  std::mutex mutex_;  // the map only; never held across a wait
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace vf::remote
