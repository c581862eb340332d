// URLs parsed and serialised as browsers do (the WHATWG URL parser without setters), on the host
// parser of host.hpp.
//
//   auto u = vf::url::parse_url("HTTP://User@EXAMPLE.com:80/a/../b?q#f");
//   u->href();                       // "http://User@example.com/b?q#f"
//   vf::url::parse_url("../c", &*u)  // relative references resolve against a base
//
// Domains are taken in their ASCII ("xn--") form: see host.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/url/host.hpp"

namespace vf::url {

struct Url {
  std::string scheme;              // lower-case, without ":"
  std::string username, password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent for none and for the scheme's default port
  // Hierarchical path segments, or one opaque path ("mailto:x" has the opaque path "x").
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;  // without "?" and "#"

  bool special() const;
  // "/a/b", or the opaque path.
  std::string pathname() const;
  // The whole URL as text.
  std::string href() const;
  // Host text as written in the URL ("[::1]" for IPv6), empty without a host.
  std::string host_text() const;
};

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Absolute URLs, or references resolved against `base`. Error: "Invalid URL: {reason}", the reason
// in the parser's own words ("port out of range", "Invalid IPv4 address: a part is out of range").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The reason of a parse_url error (with or without its "Invalid URL: " prefix) in the words URL
// failures are reported with to agents and users: "empty host", "invalid international domain
// name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "relative URL without a base" or "URLs more than 4 GB are not supported".
std::string url_error_reason(std::string_view error);

// One name or value of an application/x-www-form-urlencoded text: alphanumerics and "*-._" as
// they are, a space as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view text);

// What a WebSocket handshake needs of a ws or wss URL.
struct WebSocketTarget {
  bool tls = false;
  std::string host;         // for connecting and certificate checks: IPv6 without brackets
  std::uint16_t port = 0;   // the explicit port or the scheme's default
  std::string host_header;  // "host" or "host:port" as the URL writes it
  std::string resource;     // path and query, "/" at least
};

// Parses `input` as an absolute URL whose scheme is ws or wss. Errors: the parser's, or
// "URL scheme not supported".
Result<WebSocketTarget> websocket_target(std::string_view input);

}  // namespace vf::url
