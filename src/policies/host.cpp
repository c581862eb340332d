#include "policies/host.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "core/url/host.hpp"

namespace vf::policies {
namespace {

// Trim, drop every trailing dot, lower-case ASCII.
std::string clean(std::string_view text) {
  auto t = text::trim(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return text::ascii_lower(t);
}

bool label_ok(std::string_view l, bool lenient) {
  if (l.empty() || l.size() > 63) return false;
  if (!lenient && (l.front() == '-' || l.back() == '-')) return false;
  for (char c : l) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (lenient && c == '_');
    if (!ok) return false;
  }
  return true;
}

bool dns_name_ok(std::string_view s, bool lenient) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label_ok(label, lenient)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Parses `s` as a URL host; a bare IPv6 address (no brackets) is accepted too. IP addresses come
// back in canonical text (an IPv4-mapped IPv6 address as its IPv4 address); a name comes back
// lower-cased and percent-decoded for the caller's label rules. None when `s` is no host, which
// includes names whose last label is a number but which spell no IPv4 address.
struct ParsedHost {
  std::string text;
  bool ip = false;
};

std::optional<ParsedHost> parse(std::string_view s) {
  const bool bare_v6 = !s.starts_with('[') && s.find(':') != std::string_view::npos;
  auto host = bare_v6 ? url::parse_host("[" + std::string(s) + "]") : url::parse_host(s);
  if (!host) return std::nullopt;
  if (const auto* d = std::get_if<url::Domain>(&*host)) return ParsedHost{d->name, false};
  if (const auto* v4 = std::get_if<url::IPv4Address>(&*host)) return ParsedHost{url::serialize_ipv4(*v4), true};
  if (const auto* v6 = std::get_if<url::IPv6Address>(&*host)) {
    if (auto v4 = url::ipv4_mapped(*v6)) return ParsedHost{url::serialize_ipv4(*v4), true};
    return ParsedHost{url::serialize_ipv6(*v6), true};
  }
  return std::nullopt;
}

// The normal form of cleaned text: an address in canonical text, or a name under the label rules.
std::optional<std::string> normal_form(std::string_view s, bool lenient) {
  if (s.empty()) return std::nullopt;
  auto parsed = parse(s);
  if (!parsed) return std::nullopt;
  if (parsed->ip || dns_name_ok(parsed->text, lenient)) return std::move(parsed->text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) { return normal_form(clean(text), false); }

std::vector<std::string> normalize_host_list(const std::vector<std::string>& hosts, bool keep_ip_literals) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& text : hosts) {
    auto host = normalize_host(text);
    if (!host || (!keep_ip_literals && is_ip_literal(*host))) continue;
    if (seen.insert(*host).second) out.push_back(std::move(*host));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_ip_literal(std::string_view host) {
  const auto parsed = parse(host);
  return parsed && parsed->ip;
}

std::optional<std::string> normalize_label(std::string_view text) {
  auto s = clean(text);
  if (!label_ok(s, false)) return std::nullopt;
  return s;
}

std::optional<std::string> lenient_host(std::string_view text) {
  auto s = clean(text);
  // A host followed by a port ("host:443", "[::1]:443") is looked up without it.
  const auto colon = s.starts_with('[') ? s.find("]:") + 1 : s.find(':');
  if (colon != std::string::npos && colon != 0 && s.find(':', colon + 1) == std::string::npos && colon + 1 < s.size() &&
      s.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    s.resize(colon);
    while (!s.empty() && s.back() == '.') s.pop_back();
  }
  return normal_form(s, true);
}

std::optional<HostRule> parse_host_rule(std::string_view text) {
  const auto s = clean(text);
  if (s.starts_with("*.")) {
    auto base = normalize_host(std::string_view(s).substr(2));
    if (!base) return std::nullopt;
    HostRule r{HostRuleKind::Wildcard, *base, "*." + *base};
    return r;
  }
  auto host = normalize_host(s);
  if (!host) return std::nullopt;
  return HostRule{HostRuleKind::Exact, *host, *host};
}

bool host_rule_matches(const HostRule& rule, std::string_view host) {
  if (rule.kind == HostRuleKind::Exact) return host == rule.host;
  return host.size() > rule.host.size() && host.ends_with(rule.host) && host[host.size() - rule.host.size() - 1] == '.';
}

}  // namespace vf::policies
