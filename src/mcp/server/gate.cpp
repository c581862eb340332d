/*
 * Judges an HTTP request by its headers alone, without state of its own. The server checks Host,
 * then token, then Origin before it reads a body; content type and protocol version are judged
 * once the body is in. Header values pass through visible_header and are trimmed before they are
 * compared, so surrounding blanks do not matter.
 */
#include "mcp/server/internal/gate.hpp"

#include <algorithm>
#include <iterator>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"

namespace vf::mcp {

namespace {

// The first occurrence of the header when its value is visible ASCII and tabs only.
std::optional<std::string_view> visible_header(const HttpFields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return v;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches exact lower-case spellings, so check_request_host lowers the name first;
// "localhost.example.com" does not match.
bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace

bool is_authorized_request(std::string_view token, const HttpFields& headers) {
  auto value = visible_header(headers, "authorization");
  if (!value) return false;
  const std::string expected = "Bearer " + std::string(token);
  // Scheme and token are compared as one string, in a time that does not tell how much of a guess
  // was right.
  return crypto::constant_time_equals(trim_blanks(*value), expected);
}

std::optional<std::string> origin_host(std::string_view value) {
  auto parsed = url::parse_url(value);
  if (!parsed || !parsed->host) return std::nullopt;
  auto host = url::serialize(*parsed->host);
  if (host.empty()) return std::nullopt;
  return host;
}

bool check_request_origin(const HttpFields& headers) {
  auto value = visible_header(headers, "origin");
  if (!value) return true;
  auto host = origin_host(trim_blanks(*value));
  return host && is_loopback_name(*host);
}

bool has_single_host(const HttpFields& headers) {
  auto [first, last] = headers.equal_range(boost::beast::http::field::host);
  if (first == last) return true;  // a missing Host is the gate's to refuse
  if (std::next(first) != last) return false;
  // A comma means several values joined in one field, which counts as more than one host.
  return first->value().find(',') == boost::beast::string_view::npos;
}

// A web page whose own domain resolves to loopback still sends that domain as Host, and is refused
// here. The port is not compared, so the check also holds on the ephemeral fallback port.
bool check_request_host(const HttpFields& headers) {
  if (!has_single_host(headers)) return false;
  auto value = visible_header(headers, "host");
  if (!value) return false;
  std::string_view v = trim_blanks(*value);
  std::string_view host;
  // An IPv6 address has colons of its own, so it is cut at the bracket: "[::1]:6274" gives "[::1]"
  // and leaves ":6274". Anything but a port after the bracket is refused.
  if (v.starts_with('[')) {
    auto close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    v.remove_prefix(close + 1);
    if (!v.empty() && v.front() != ':') return false;
  } else {
    host = v.substr(0, v.find(':'));
  }
  return is_loopback_name(text::ascii_lower(host));
}

std::string unsupported_protocol_version_error(std::string_view version) {
  std::string supported;
  for (auto v : kSupportedHttpProtocolVersions) {
    if (!supported.empty()) supported += ", ";
    supported += v;
  }
  std::string out = "Unsupported MCP protocol version '" + std::string(version) +
                    "' for Streamable HTTP. Supported versions: " + supported + ".";
  if (version == "2024-11-05") {
    out += " MCP 2024-11-05 requires the deprecated HTTP+SSE transport, which Veldra does not support.";
  }
  return out;
}

Result<std::string> check_protocol_version_header(const HttpFields& headers) {
  // A missing or blank header stands for the default version, which goes through the same list
  // check below.
  std::string version(kDefaultHttpProtocolVersion);
  if (auto value = visible_header(headers, "mcp-protocol-version")) {
    auto t = trim_blanks(*value);
    if (!t.empty()) version = std::string(t);
  }
  for (auto v : kSupportedHttpProtocolVersions) {
    if (version == v) return version;
  }
  return fail(unsupported_protocol_version_error(version));
}

bool is_json_content_type(std::string_view value) {
  std::string media = text::ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
  if (media == "application/json") return true;
  // "application/" and "+json" make 17 characters, so a longer text has a name between them:
  // "application/problem+json" passes, "application/+json" does not.
  return media.starts_with("application/") && media.size() > 17 && media.ends_with("+json");
}

}  // namespace vf::mcp
