// The gates in front of every fetch of an address an agent or a model supplied: the URL must be
// http(s) with a public host (names resolved, every answer judged), and the Network Guard must
// not block its host. The addresses the check approved are handed to the fetch, which connects
// only to them (pinned) and refuses any other peer, so a name that resolves differently later
// never reaches a private address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/async.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::web {

using IpAddress = std::variant<url::IPv4Address, url::IPv6Address>;

inline constexpr std::string_view kOnlyPublicAddresses = "Only public web addresses are allowed.";

// Outside the public internet: the IPv4 and IPv6 special ranges; IPv4-mapped IPv6 judged by the
// address it carries.
bool is_non_public_ip(const IpAddress& address);
// Empty, "localhost", "*.localhost", "*.local", or a single label that is no IP address.
bool is_localhost_name(std::string_view host);

std::string ip_text(const IpAddress& address);
std::optional<IpAddress> ip_of(const sockaddr* address, socklen_t length);

// A blocking name lookup of (host, port): all addresses, or the resolver's error text.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// True for an address that must not be reached.
using AddressClassifier = std::function<bool(const IpAddress&)>;

Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

struct CheckedUrl {
  url::Url url;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // what the connection may go to
  // libcurl resolve entries pinning the host to `addresses` (empty for an IP literal host).
  std::vector<std::string> pins() const;
};

class PublicWebAccess {
 public:
  PublicWebAccess(Resolver resolver, AddressClassifier classifier)
      : resolver_(std::move(resolver)), classifier_(std::move(classifier)) {}
  // The system resolver and the real classifier.
  static PublicWebAccess system();

  // Errors: "Invalid URL: {reason}", "Unsupported URL scheme '{}'. Use http or https.", "URL is
  // missing a hostname", "Only public web addresses are allowed.", "URL is missing a valid port",
  // "Could not resolve '{host}': {error}".
  async::Task<Result<CheckedUrl>> check_public_web_url(std::string text) const;
  Result<CheckedUrl> check_public_web_url_blocking(const std::string& text) const;

  // The peer test for the fetch's open-socket hook.
  bool peer_allowed(const sockaddr* address, socklen_t length) const;
  const AddressClassifier& classifier() const { return classifier_; }

 private:
  Resolver resolver_;
  AddressClassifier classifier_;
};

// Nothing when the Network Guard lets the URL's host through, else its sentence.
async::Task<Status> ensure_host_allowed_by_network_guard(const url::Url& url, policies::NetworkGuardState& guard);

}  // namespace vf::web
