// Normal forms of host names, DNS labels and host rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vf::policies {

// Trimmed, trailing dots removed, ASCII lower-cased, then read as a URL host (percent-decoded;
// IPv6 with or without brackets): an IP address in canonical text, or a DNS name of labels
// [a-z0-9-]{1,63} that neither begin nor end with '-'. Every spelling of an address has the same
// normal form: IPv4 as dotted decimal whatever number forms it was written in ("127.1",
// "2130706433", "0x7f000001", "0177.0.0.1"), IPv6 as lower-case groups with the longest zero run
// compressed and no brackets, and an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4
// address. A name whose last label is a number but which is no IPv4 address ("1.2.3.256",
// "foo.09") has no normal form, nor has anything else.
std::optional<std::string> normalize_host(std::string_view text);

// True when `host` (already normal) is an IP address literal.
bool is_ip_literal(std::string_view host);

// Every element through normalize_host (those without a normal form dropped), IP literals dropped
// unless `keep_ip_literals`, repeats dropped, sorted by bytes.
std::vector<std::string> normalize_host_list(const std::vector<std::string>& hosts, bool keep_ip_literals);

// One DNS label under the same rules (no dot allowed).
std::optional<std::string> normalize_label(std::string_view text);

// A looser form used only to look a host up against block rules: the same cleaning, but
// labels may also hold '_' and may begin or end with '-', and a trailing ":port" is dropped
// (also after a bracketed IPv6 address).
// Never used for allow rules.
std::optional<std::string> lenient_host(std::string_view text);

enum class HostRuleKind { Exact, Wildcard };

struct HostRule {
  HostRuleKind kind = HostRuleKind::Exact;
  std::string host;  // the normal host, or the normal base of a wildcard rule
  std::string rule;  // the rule text in normal form: host, or "*." + base
};

// A custom host rule: "*.<host>" is a wildcard rule for the proper subdomains of <host>,
// anything else an exact rule. Text whose host part has no normal form is no rule.
std::optional<HostRule> parse_host_rule(std::string_view text);

// An exact rule matches its host; a wildcard rule matches proper subdomains of its base.
bool host_rule_matches(const HostRule& rule, std::string_view host);

}  // namespace vf::policies
