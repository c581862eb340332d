#include "policies/host.hpp"

#include <arpa/inet.h>

#include "core/text.hpp"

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

std::optional<std::string> canonical_ip(const std::string& s) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, out, sizeof out)) return std::string(out);
  }
  if (s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET6, buf, out, sizeof out)) return std::string(out);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) {
  auto s = clean(text);
  if (s.empty()) return std::nullopt;
  if (auto ip = canonical_ip(s)) return ip;
  if (dns_name_ok(s, false)) return s;
  return std::nullopt;
}

bool is_ip_literal(std::string_view host) { return canonical_ip(std::string(host)).has_value(); }

std::optional<std::string> normalize_label(std::string_view text) {
  auto s = clean(text);
  if (!label_ok(s, false)) return std::nullopt;
  return s;
}

std::optional<std::string> lenient_host(std::string_view text) {
  auto s = clean(text);
  // A name followed by a port ("host:443") is looked up without it.
  if (const auto colon = s.find(':'); colon != std::string::npos && s.find(':', colon + 1) == std::string::npos &&
                                      colon + 1 < s.size() &&
                                      s.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    s.resize(colon);
    while (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (auto ip = canonical_ip(s)) return ip;
  if (dns_name_ok(s, true)) return s;
  return std::nullopt;
}

std::optional<HostRule> parse_host_rule(std::string_view text) {
  const auto s = clean(text);
  if (s.starts_with("*.")) {
    auto base = normalize_host(std::string_view(s).substr(2));
    if (!base) return std::nullopt;
    HostRule r{HostRuleKind::wildcard, *base, "*." + *base};
    return r;
  }
  auto host = normalize_host(s);
  if (!host) return std::nullopt;
  return HostRule{HostRuleKind::exact, *host, *host};
}

bool host_rule_matches(const HostRule& rule, std::string_view host) {
  if (rule.kind == HostRuleKind::exact) return host == rule.host;
  return host.size() > rule.host.size() && host.ends_with(rule.host) &&
         host[host.size() - rule.host.size() - 1] == '.';
}

}  // namespace vf::policies
