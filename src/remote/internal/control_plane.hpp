// One HTTPS request to the maker's cloud service on the front-end's behalf: the front-end composes
// the request; the back-end checks the address, method and headers, bounds the time and the reply
// size, and answers with the status, the body as text and the "cf-ray" header, or a structured
// error the front-end can branch on. Nothing is logged and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::remote {

struct ControlPlaneHttpInput {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeoutMs;
};
VF_JSON_RECORD(ControlPlaneHttpInput, VF_FIELD(url), VF_FIELD(method), VF_OPTIONAL(headers), VF_OPTIONAL(body),
               VF_OPTIONAL(timeoutMs));

struct ControlPlaneHttpResult {
  bool ok = false;
  std::uint16_t status = 0;
  std::string bodyText;
  std::optional<std::string> cfRay;
};
VF_JSON_RECORD(ControlPlaneHttpResult, VF_FIELD(ok), VF_FIELD(status), VF_FIELD(bodyText), VF_OPTIONAL(cfRay));

struct ControlPlaneHttpError {
  std::string kind;  // "configuration", "transport", "timeout" or "response"
  std::string message;
  std::string details;
  bool operator==(const ControlPlaneHttpError&) const = default;
};
VF_JSON_RECORD(ControlPlaneHttpError, VF_FIELD(kind), VF_FIELD(message), VF_FIELD(details));

inline constexpr std::uint64_t kControlPlaneBodyLimit = 8'388'608;
inline constexpr std::size_t kControlPlaneHeaderCapacity = 24'576;

// The shared client settings, or the text of the failure that prevented them.
struct ControlPlaneHttpState {
  std::optional<std::string> setup_error;
  std::chrono::milliseconds connect_timeout{10000};
};

ControlPlaneHttpState build_control_plane_client();

// The input in object form or as an array of exactly five elements.
Result<ControlPlaneHttpInput> read_control_plane_http_input(const vf::json::Json& value);
std::expected<std::string, ControlPlaneHttpError> parse_control_plane_url(std::string_view url);
std::expected<std::string, ControlPlaneHttpError> parse_control_plane_method(std::string_view method);
std::expected<std::vector<std::string>, ControlPlaneHttpError> build_control_plane_headers(
    const std::map<std::string, std::string>& headers);
// 30 s when absent, 1 ms for 0, at most 120 s.
std::chrono::milliseconds control_plane_timeout(std::optional<std::uint64_t> timeout_ms);
ControlPlaneHttpError classify_request_failure(const http::Error& error);

// Runs the request (blocking: call it on the blocking pool).
std::expected<ControlPlaneHttpResult, ControlPlaneHttpError> control_plane_http_request(
    const ControlPlaneHttpState& state, const ControlPlaneHttpInput& input);

}  // namespace vf::remote
