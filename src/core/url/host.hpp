// Hosts as URLs spell them: parsing and serialising domains, IPv4 and IPv6 addresses, and the
// opaque hosts of non-special schemes. A URL parser builds on this; other areas use it to bring
// the many spellings of one address ("127.1", "0x7f000001", "[::ffff:127.0.0.1]") to one form.
//
//   auto h = vf::url::parse_host("0x7F.1");     // IPv4Address 0x7f000001
//   vf::url::serialize(*h);                     // "127.0.0.1"
//
// Domains are lower-cased ASCII. A name holding non-ASCII letters (after percent-decoding) is
// mapped as browsers map it (UTS #46, non-transitional, with libidn2) to its "xn--" form:
// "Bücher.example" is "xn--bcher-kva.example"; a name the mapping refuses is no host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace vf::url {

// The start of the error text of a name the international mapping refuses.
inline constexpr std::string_view kInvalidInternationalName = "Invalid host: invalid international domain name";

using IPv4Address = std::uint32_t;
using IPv6Address = std::array<std::uint16_t, 8>;

struct Domain {
  std::string name;  // ASCII, lower-case
  bool operator==(const Domain&) const = default;
};

// The host of a non-special URL, percent-encoded where it held controls or non-ASCII bytes.
// Empty for an empty host.
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};

using Host = std::variant<Domain, IPv4Address, IPv6Address, OpaqueHost>;

// `input` is the host part of a URL: "[...]" is an IPv6 address; for special schemes (http,
// https, ws, wss, ftp, file) anything else is percent-decoded and is a domain, or an IPv4
// address when its last label is a number; for other schemes it is an opaque host.
Result<Host> parse_host(std::string_view input, bool special = true);

// Host text as it appears in a URL: IPv4 dotted decimal, IPv6 in brackets.
std::string serialize(const Host& host);

// Decimal, octal ("0" prefix) or hexadecimal ("0x" prefix) numbers in one to four dotted parts;
// the last part fills the bytes the others leave. One trailing dot is allowed.
Result<IPv4Address> parse_ipv4(std::string_view input);

// True when the last label (ignoring one trailing dot) is a decimal number or parses as an IPv4
// number: such a host must be an IPv4 address or nothing.
bool ends_in_number(std::string_view input);

// Eight groups of up to four hex digits, one "::" for a run of zero groups, and an optional
// dotted IPv4 address in the last two groups. No brackets.
Result<IPv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(IPv4Address address);
// Lower-case hex without leading zeros; the first longest run of two or more zero groups is "::".
// No brackets, and no dotted form for embedded IPv4 addresses.
std::string serialize_ipv6(const IPv6Address& address);

// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), if it is one.
std::optional<IPv4Address> ipv4_mapped(const IPv6Address& address);

}  // namespace vf::url
