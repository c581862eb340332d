// Checks every request passes before its body is looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "core/result.hpp"

namespace vf::mcp {

using HttpFields = boost::beast::http::fields;

inline constexpr std::string_view kSupportedHttpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
inline constexpr std::string_view kDefaultHttpProtocolVersion = "2025-03-26";

// "Bearer " + token after trimming blanks and tabs, compared in constant time.
bool is_authorized_request(std::string_view token, const HttpFields& headers);
// True when the Origin is absent or names a loopback host.
bool check_request_origin(const HttpFields& headers);
// True when the request has exactly one Host field and its value is not a list.
bool has_single_host(const HttpFields& headers);
// True when the Host header names a loopback host (any port); refuses DNS-rebinding names.
bool check_request_host(const HttpFields& headers);
// The accepted version, or the unsupported-version message.
Result<std::string> check_protocol_version_header(const HttpFields& headers);
std::string unsupported_protocol_version_error(std::string_view version);

// The host of the origin read as a URL (url::parse_url; IPv6 in brackets), or nothing when the
// text is not a URL or has no host.
std::optional<std::string> origin_host(std::string_view value);

// application/json or application/...+json, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace vf::mcp
