/*
 * Decides whether a web URL may be fetched, by reducing its host to IP addresses and refusing it
 * if one of them is not public. PublicWebAccess holds the resolver and the classifier, and
 * system() fills them with getaddrinfo and the ranges below. The approved addresses travel with
 * the URL in CheckedUrl, so that pins() can later tie a request to exactly those. peer_allowed
 * applies the same classifier to a socket address, while the network guard is a separate check on
 * the host name.
 */
#include "web/internal/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "policies/network_guard.hpp"

namespace vf::web {
namespace {

bool in_v4(url::IPv4Address a, url::IPv4Address net, int bits) {
  const url::IPv4Address mask = bits == 0 ? 0 : ~url::IPv4Address{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr url::IPv4Address v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool non_public_v4(url::IPv4Address a) {
  struct Range {
    url::IPv4Address net;
    int bits;
  };
  static constexpr Range ranges[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4},
  };
  for (const auto& r : ranges)
    if (in_v4(a, r.net, r.bits)) return true;
  return false;
}

// True only for a complete IPv4 or IPv6 text without brackets, port or zone.
bool is_plain_ip_text(std::string_view s) {
  in_addr a4{};
  in6_addr a6{};
  const std::string t(s);
  return inet_pton(AF_INET, t.c_str(), &a4) == 1 || inet_pton(AF_INET6, t.c_str(), &a6) == 1;
}

}  // namespace

bool is_non_public_ip(const IpAddress& address) {
  if (const auto* a = std::get_if<url::IPv4Address>(&address)) return non_public_v4(*a);
  const auto& g = std::get<url::IPv6Address>(address);
  if (auto mapped = url::ipv4_mapped(g)) return non_public_v4(*mapped);
  const bool zero_prefix = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0;
  // The unspecified address :: and the loopback ::1.
  if (zero_prefix && (g[7] == 0 || g[7] == 1)) return true;
  if ((g[0] & 0xffc0) == 0xfe80) return true;  // link-local
  if ((g[0] & 0xfe00) == 0xfc00) return true;  // unique local
  if ((g[0] & 0xff00) == 0xff00) return true;  // multicast
  // 2001:db8::/32, the range reserved for documentation.
  if (g[0] == 0x2001 && g[1] == 0x0db8) return true;
  return false;
}

// Catches local names before they are resolved. Case and trailing dots do not matter, so
// "LOCALHOST." counts, and a host that is empty after trimming counts as local too.
bool is_localhost_name(std::string_view host) {
  auto t = text::trim(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return true;
  const auto name = text::ascii_lower(t);
  if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local")) return true;
  // A name without a dot, such as "printer", is taken as local. IPv6 text has no dot either, hence
  // the second test.
  return name.find('.') == std::string::npos && !is_plain_ip_text(name);
}

std::string ip_text(const IpAddress& address) {
  if (const auto* a = std::get_if<url::IPv4Address>(&address)) return url::serialize_ipv4(*a);
  return url::serialize_ipv6(std::get<url::IPv6Address>(address));
}

// The length is checked before each cast, so a structure too short for its family is never read.
// Other families give nullopt.
std::optional<IpAddress> ip_of(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // Host byte order puts the first octet in the top bits, the layout v4() builds and the range
    // table expects.
    return IpAddress(url::IPv4Address(ntohl(in->sin_addr.s_addr)));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    url::IPv6Address g{};
    for (std::size_t i = 0; i < 8; ++i)
      g[i] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * i] << 8) | in6->sin6_addr.s6_addr[2 * i + 1]);
    return IpAddress(g);
  }
  return std::nullopt;
}

// Blocks while the system resolves. Entries that are neither IPv4 nor IPv6 are skipped, so the
// list can be empty on success.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (auto* p = found; p; p = p->ai_next)
    if (auto ip = ip_of(p->ai_addr, p->ai_addrlen)) out.push_back(*ip);
  ::freeaddrinfo(found);
  return out;
}

// Builds one curl "resolve" entry, such as example.com:443:A,[B] for an IPv4 address A and an IPv6
// address B. A URL whose host is already an address has no name to pin and gives an empty list.
std::vector<std::string> CheckedUrl::pins() const {
  if (!url.host || !std::holds_alternative<url::Domain>(*url.host) || addresses.empty()) return {};
  std::string entry = fmt::format("{}:{}:", url.host_text(), port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    const auto text = ip_text(addresses[i]);
    entry += std::holds_alternative<url::IPv6Address>(addresses[i]) ? "[" + text + "]" : text;
  }
  return {entry};
}

PublicWebAccess PublicWebAccess::system() { return PublicWebAccess(system_resolve, is_non_public_ip); }

Result<CheckedUrl> PublicWebAccess::check_public_web_url_blocking(const std::string& text) const {
  auto read = url::parse_url(text);
  if (!read) return fail("Invalid URL: " + url::url_error_reason(read.error()));
  auto parsed = std::move(*read);
  if (parsed.scheme != "http" && parsed.scheme != "https")
    return fail(fmt::format("Unsupported URL scheme '{}'. Use http or https.", parsed.scheme));
  if (!parsed.host) return fail("URL is missing a hostname");
  const auto host = parsed.host_text();
  if (is_localhost_name(host)) return fail(std::string(kOnlyPublicAddresses));
  CheckedUrl checked;
  checked.port = parsed.port ? *parsed.port : url::default_port(parsed.scheme).value_or(0);
  // An IPv4 literal is judged directly and returns here, without a lookup and before the port
  // check.
  if (const auto* a = std::get_if<url::IPv4Address>(&*parsed.host)) {
    if (classifier_(IpAddress(*a))) return fail(std::string(kOnlyPublicAddresses));
    checked.addresses = {IpAddress(*a)};
    checked.url = std::move(parsed);
    return checked;
  }
  if (checked.port == 0) return fail("URL is missing a valid port");
  auto resolved = resolver_(host, checked.port);
  if (!resolved) return fail(fmt::format("Could not resolve '{}': {}", host, resolved.error()));
  if (resolved->empty()) return fail(std::string(kOnlyPublicAddresses));
  // One non-public address refuses the whole URL, because a client may connect to whichever
  // address it likes from the list.
  for (const auto& address : *resolved)
    if (classifier_(address)) return fail(std::string(kOnlyPublicAddresses));
  checked.addresses = std::move(*resolved);
  checked.url = std::move(parsed);
  return checked;
}

// The lookup blocks, so it is handed to run_blocking. The lambda may refer to text because the
// parameter lives in this coroutine's frame until the await ends.
async::Task<Result<CheckedUrl>> PublicWebAccess::check_public_web_url(std::string text) const {
  co_return co_await async::run_blocking([&] { return check_public_web_url_blocking(text); });
}

// An address that ip_of cannot read is refused.
bool PublicWebAccess::peer_allowed(const sockaddr* address, socklen_t length) const {
  auto ip = ip_of(address, length);
  return ip && !classifier_(*ip);
}

async::Task<Status> ensure_host_allowed_by_network_guard(const url::Url& url, policies::NetworkGuardState& guard) {
  if (!url.host) co_return Status{};
  auto blocked = co_await guard.check_host_allowed(url.host_text());
  if (blocked) co_return fail(policies::describe_network_guard_match(*blocked));
  co_return Status{};
}

}  // namespace vf::web
