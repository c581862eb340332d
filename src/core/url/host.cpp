/*
 * Turns the host text of a URL into one of four typed forms and writes those forms back as text.
 * parse_host picks the route: brackets lead to parse_ipv6, non-special schemes to parse_opaque,
 * and the rest is percent-decoded, mapped to lower-case ASCII and then tested for an IPv4 address.
 * That order matters, because an address may be hidden behind escapes until it is decoded.
 * Failures come back as Result errors whose texts start with a fixed phrase, which
 * url_error_reason in url.cpp matches. The functions share no mutable state.
 */
#include "core/url/host.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/text.hpp"

namespace vf::url {
namespace {

// Larger than any part can be: numbers are clamped here so overflow stays an error.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit. Callers with a smaller base compare the result with that base, which
// is how ipv4_number refuses 9 in an octal part.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters no host may hold.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Characters no domain may hold: the host ones, every control, '%' and DEL.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

// Keeps empty parts: "1.2." gives "1", "2" and "". The result has at least one element even for
// empty input, so parse_ipv4 can call back() on it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One dotted part: "0x" hex, "0" octal, else decimal; "0x" alone is zero. None when a digit is
// out of its base or the part is empty.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // The clamp keeps the next step at no more than 2^40 * 16 + 15, which fits in 64 bits, while
    // the value stays above every limit parse_ipv4 tests.
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

// Decodes one level only and leaves a '%' without two hex digits as it is. For a domain such a
// leftover '%' is then refused by forbidden_domain_char.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Existing escapes pass through unchanged, because '%' is neither forbidden nor encoded here. The
// forbidden test runs first, so a tab or space is an error and is not encoded. Empty input gives
// an empty OpaqueHost.
Result<Host> parse_opaque(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_host_char(c)) return fail("Invalid host: forbidden character in host");
    if (c < 0x20 || c > 0x7e) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return OpaqueHost{std::move(out)};
}

// A name with non-ASCII letters through the UTS #46 mapping (non-transitional, as browsers do),
// each label then in its "xn--" form.
Result<std::string> map_international(const std::string& domain) {
  if (!text::is_valid_utf8(domain)) return failf("{}: not UTF-8", kInvalidInternationalName);
  char* mapped = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes ownership before rc is looked at, so the buffer from libidn2 is released on the error
  // path too.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(mapped, &idn2_free);
  if (rc != IDN2_OK) return failf("{}: {}", kInvalidInternationalName, idn2_strerror(rc));
  return std::string(mapped);
}

// Pure ASCII names skip the mapping. For others, domain is pointed at the local mapped string,
// which therefore has to live until the loop ends. The forbidden characters are checked after the
// mapping, so that characters it produces are covered too.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string mapped;
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    VF_TRY(mapped, map_international(std::string(domain)));
    domain = mapped;
  }
  std::string out;
  out.reserve(domain.size());
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_domain_char(c)) return fail("Invalid host: forbidden character in domain");
    out.push_back(text::ascii_lower(ch));
  }
  if (out.empty()) return fail("Invalid host: empty host");
  return out;
}

}  // namespace

bool ends_in_number(std::string_view input) {
  if (input.ends_with('.')) input.remove_suffix(1);
  const auto dot = input.rfind('.');
  const auto last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<IPv4Address> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Drops the one trailing dot allowed. A lone empty part stays, so empty input fails below as not
  // a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("Invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  numbers.reserve(parts.size());
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("Invalid IPv4 address: a part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("Invalid IPv4 address: a part is out of range");
  // The last part fills all bytes the others leave. "127.1" has two parts, so the last may use 24
  // bits, and the address becomes 1 + (127 << 24) = 0x7f000001.
  const auto last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return fail("Invalid IPv4 address: a part is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<IPv4Address>(address);
}

Result<IPv6Address> parse_ipv6(std::string_view s) {
  const auto bad = [](std::string_view why) { return failf("Invalid IPv6 address: {}", why); };
  IPv6Address address{};
  // Index of the group to be written next. compress holds the index just after the one group a
  // "::" itself takes up; groups from there on are moved to the end once the input is read.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Yields NUL past the end, so the look at the first two characters works on empty or
  // one-character input.
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  const auto end = [&] { return i >= s.size(); };

  if (at(i) == ':') {
    if (at(i + 1) != ':') return bad("a lone ':' at the start");
    i += 2;
    compress = ++piece;
  }
  while (!end()) {
    // Keeps the writes to address[piece] inside the eight groups.
    if (piece == 8) return bad("too many groups");
    if (s[i] == ':') {
      if (compress) return bad("more than one '::'");
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[i]));
      ++i;
      ++length;
    }
    if (!end() && s[i] == '.') {
      if (length == 0) return bad("an embedded IPv4 address without digits");
      i -= length;
      // The dotted address fills two groups, so index 6 is the last place it can start.
      if (piece > 6) return bad("an embedded IPv4 address past the seventh group");
      int numbers_seen = 0;
      while (!end()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (s[i] == '.' && numbers_seen < 4) ++i;
          else return bad("a malformed embedded IPv4 address");
        }
        if (end() || !is_digit(s[i])) return bad("a malformed embedded IPv4 address");
        while (!end() && is_digit(s[i])) {
          const unsigned digit = static_cast<unsigned>(s[i] - '0');
          if (!v4) v4 = digit;
          else if (*v4 == 0) return bad("a leading zero in an embedded IPv4 part");
          else *v4 = *v4 * 10 + digit;
          if (*v4 > 255) return bad("an embedded IPv4 part out of range");
          ++i;
        }
        // Two parts share one group: 127 gives 0x7f, then 0 makes it 0x7f00. The index therefore
        // moves on after the second and fourth parts only.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad("an embedded IPv4 address with fewer than four parts");
      break;
    }
    if (!end() && s[i] == ':') {
      ++i;
      // "1:" fails here, while "1::" goes on, since its second ':' is still unread and is handled
      // at the top of the loop.
      if (end()) return bad("a lone ':' at the end");
    } else if (!end()) {
      return bad("an unexpected character");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups after "::" to the end, last one first. For "fe80::1", compress is 2 and
    // piece is 3, so one swap exchanges group 2 with group 7 and leaves zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad("too few groups");
  }
  return address;
}

// The brackets are tested before special, so IPv6 works for any scheme. Decoding comes before the
// number test: "%31%32%37.1" becomes "127.1" and ends up as an IPv4 address.
Result<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail("Invalid host: '[' without a closing ']'");
    VF_TRY(auto a, parse_ipv6(input.substr(1, input.size() - 2)));
    return a;
  }
  if (!special) return parse_opaque(input);
  if (input.empty()) return fail("Invalid host: empty host");
  VF_TRY(auto ascii, domain_to_ascii(percent_decode(input)));
  if (ends_in_number(ascii)) {
    VF_TRY(auto a, parse_ipv4(ascii));
    return a;
  }
  return Domain{std::move(ascii)};
}

std::string serialize_ipv4(IPv4Address a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' + std::to_string((a >> 8) & 255) + '.' +
         std::to_string(a & 255);
}

std::string serialize_ipv6(const IPv6Address& a) {
  // The first longest run of at least two zero groups.
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero group is not shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // A group before the run has already written its own ':', so one more completes the "::". At
      // the start there is none, and both are needed.
      out += i == 0 ? "::" : ":";
      // Skips all but one group of the run; the loop's own increment skips that last one.
      i += best - 1;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Drops leading zeros but keeps the lowest digit, so a zero group prints as "0".
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[d]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<IPv4Address> ipv4_mapped(const IPv6Address& a) {
  for (std::size_t i = 0; i < 5; ++i)
    if (a[i] != 0) return std::nullopt;
  if (a[5] != 0xffff) return std::nullopt;
  // Widening to 32 bits before the shift keeps a high group such as 0xffff from overflowing a
  // signed int. 0x7f00 and 0x0001 give 0x7f000001.
  return (IPv4Address{a[6]} << 16) | a[7];
}

std::string serialize(const Host& host) {
  // std::visit needs a matching overload for each alternative of Host, so one added to the variant
  // needs one here as well.
  struct Visitor {
    std::string operator()(const Domain& d) const { return d.name; }
    std::string operator()(IPv4Address a) const { return serialize_ipv4(a); }
    std::string operator()(const IPv6Address& a) const { return "[" + serialize_ipv6(a) + "]"; }
    std::string operator()(const OpaqueHost& o) const { return o.text; }
  };
  return std::visit(Visitor{}, host);
}

}  // namespace vf::url
