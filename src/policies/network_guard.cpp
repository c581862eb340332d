/*
 * Turns a bundle and the user's settings into a compiled policy, and answers whether a host is
 * blocked. Validation normalizes the presets, compilation flattens the chosen preset and its
 * ancestors into host sets, and the match functions look normalized hosts up in those sets. An
 * empty match means that no block applies; custom allow rules are tried first, then approved-only
 * mode, custom block rules and the preset. build_proxy_rules expresses the same policy as flat
 * lists, so a change to the matching rules has to be made there too.
 */
#include "policies/network_guard.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace vf::policies {
namespace {

void sort_unique(std::vector<std::string>& v) {
  // std::unique removes adjacent repeats, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

NetworkGuardPreset normalize_preset(const NetworkGuardPreset& p) {
  NetworkGuardPreset out;
  if (p.extends) {
    auto e = text::trim(*p.extends);
    // A blank parent name is treated as no parent, so it cannot fail the missing-preset check
    // later.
    if (!e.empty()) out.extends = std::string(e);
  }
  // Addresses are dropped here because they have no subdomains for a wildcard to cover; the exact
  // list below keeps them.
  out.wildcard_bases = normalize_host_list(p.wildcard_bases, false);
  out.exact_hosts = normalize_host_list(p.exact_hosts, true);
  // Input groups iterate in ascending order of the written suffix, so when two suffixes
  // share a normal form the one that sorts last wins.
  for (const auto& [suffix, labels] : p.suffix_groups) {
    auto s = normalize_host(suffix);
    if (!s || is_ip_literal(*s)) continue;
    std::vector<std::string> ls;
    ls.reserve(labels.size());
    for (const auto& l : labels)
      if (auto n = normalize_label(l)) ls.push_back(std::move(*n));
    sort_unique(ls);
    // A group with no valid label is skipped before the assignment, so it cannot replace an
    // earlier group with the same normal suffix.
    if (ls.empty()) continue;
    out.suffix_groups[*s] = std::move(ls);
  }
  return out;
}

// Walks the chain of parents depth first. `path` holds the presets on the current chain and `done`
// those already proven sound, so chains that share ancestors are not walked again. If a extends b
// and b extends a, starting at a puts a and b on the path, and the second visit to a fails to
// insert and reports the cycle.
Status check_inheritance(const std::map<std::string, NetworkGuardPreset>& presets, const std::string& id,
                         std::set<std::string>& path, std::set<std::string>& done) {
  if (done.contains(id)) return {};
  auto it = presets.find(id);
  if (it == presets.end()) return failf("Network Guard bundle is missing preset '{}'", id);
  if (!path.insert(id).second) return failf("Network Guard bundle has a cyclic preset inheritance chain at '{}'", id);
  if (const auto& parent = it->second.extends) {
    // The parent is looked up here, although the recursive call would also notice its absence, so
    // that the message can name both presets.
    if (!presets.contains(*parent)) return failf("Network Guard preset '{}' extends missing preset '{}'", id, *parent);
    VF_TRY_VOID(check_inheritance(presets, *parent, path, done));
  }
  path.erase(id);
  done.insert(id);
  return {};
}

Status compile_preset_hosts(const NetworkGuardBundle& bundle, const std::string& id, std::set<std::string>& path,
                            CompiledPresetHosts& out) {
  if (path.contains(id)) return failf("Network Guard bundle has a cyclic preset inheritance chain at '{}'", id);
  auto it = bundle.presets.find(id);
  if (it == bundle.presets.end()) return failf("Network Guard bundle is missing preset '{}'", id);
  path.insert(id);
  const auto& p = it->second;
  // Ancestors write into the same sets as the child, so inheritance is a union: a child can add
  // hosts but cannot remove inherited ones.
  if (p.extends) VF_TRY_VOID(compile_preset_hosts(bundle, *p.extends, path, out));
  for (const auto& h : p.exact_hosts) out.exact_hosts.insert(h);
  for (const auto& h : p.wildcard_bases) out.wildcard_bases.insert(h);
  for (const auto& [suffix, labels] : p.suffix_groups)
    for (const auto& l : labels) {
      // Label "ads" in the group for "example.com" is stored as "ads.example.com".
      std::string host = l;
      host += '.';
      host += suffix;
      out.suffix_hosts.insert(std::move(host));
    }
  path.erase(id);
  return {};
}

std::vector<HostRule> parse_rules(const std::vector<std::string>& normal) {
  std::vector<HostRule> out;
  out.reserve(normal.size());
  for (const auto& e : normal)
    if (auto r = parse_host_rule(e)) out.push_back(std::move(*r));
  return out;
}

std::optional<NetworkGuardMatch> match_blocks(const NetworkGuardPolicy& policy, std::string_view host) {
  // Custom rules go before the preset, so a host that both cover is reported as blocked by the
  // user's own rule.
  for (const auto& r : policy.block_rules)
    if (host_rule_matches(r, host))
      return NetworkGuardMatch{std::string(host), r.rule, {RuleSourceKind::CustomBlock, {}}};
  const auto& sets = policy.preset;
  const NetworkGuardRuleSource preset{RuleSourceKind::Preset, policy.active_preset_id};
  if (sets.exact_hosts.contains(host)) return NetworkGuardMatch{std::string(host), std::string(host), preset};
  // Tries the host and then each parent suffix. For "x.ads.example.com" the candidates are the
  // full host, "ads.example.com", "example.com" and "com", so a suffix host "ads.example.com"
  // matches on the second round.
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto candidate = host.substr(start);
    if (sets.suffix_hosts.contains(candidate))
      return NetworkGuardMatch{std::string(host), std::string(candidate), preset};
    // Wildcard bases cover proper subdomains, so the first round, where the candidate is the host
    // itself, is left out. Suffix hosts have no such exception and also match themselves.
    if (!first && sets.wildcard_bases.contains(candidate))
      return NetworkGuardMatch{std::string(host), "*." + std::string(candidate), preset};
    const auto dot = host.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

NetworkGuardMatch approved_only_match(std::string_view host) {
  return NetworkGuardMatch{std::string(host), "Approved Only", {RuleSourceKind::ApprovedOnly, {}}};
}

}  // namespace

Result<NetworkGuardBundle> validate_network_guard_bundle(NetworkGuardBundle bundle) {
  if (bundle.schema_version != 1)
    return failf("Network Guard bundle schema_version {} is unsupported (expected 1)", bundle.schema_version);
  auto& m = bundle.metadata;
  // Trimming precedes the emptiness test, so a field of blanks counts as missing.
  m.revision = std::string(text::trim(m.revision));
  m.updated_at = std::string(text::trim(m.updated_at));
  m.source = std::string(text::trim(m.source));
  if (m.revision.empty() || m.updated_at.empty() || m.source.empty())
    return fail("Network Guard bundle metadata is incomplete");
  for (const char* id : {"recommended", "privacy", "strict"})
    if (!bundle.presets.contains(id)) return failf("Network Guard bundle is missing required preset '{}'", id);
  // Presets must be normalized before the inheritance check, because parent names are looked up in
  // their trimmed form. The map keys themselves are not trimmed.
  for (auto& [id, preset] : bundle.presets) preset = normalize_preset(preset);
  std::set<std::string> done;
  for (const auto& [id, preset] : bundle.presets) {
    // `path` starts afresh for each preset, while `done` carries over between them.
    std::set<std::string> path;
    VF_TRY_VOID(check_inheritance(bundle.presets, id, path, done));
  }
  return bundle;
}

std::vector<std::string> normalize_custom_hosts(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  // Entries that form no rule are dropped silently. "Example.com" and "example.com." both become
  // "example.com" and merge into one.
  for (const auto& e : entries)
    if (auto r = parse_host_rule(e)) out.push_back(std::move(r->rule));
  sort_unique(out);
  return out;
}

Result<NetworkGuardPolicy> compile_network_guard(const NetworkGuardConfig& config, NetworkGuardBundle bundle) {
  VF_TRY(auto valid, validate_network_guard_bundle(std::move(bundle)));
  NetworkGuardPolicy policy;
  auto preset_id = std::string(text::trim(config.preset_id));
  // An unknown or blank id falls back to the default instead of failing. The approved-only id is
  // exempt because it is a mode and need not exist in the bundle.
  if (preset_id != kApprovedOnlyPreset && !valid.presets.contains(preset_id)) preset_id = kDefaultPreset;
  policy.config.enabled = config.enabled;
  policy.config.preset_id = preset_id;
  policy.config.custom_deny_hosts = normalize_custom_hosts(config.custom_deny_hosts);
  policy.config.custom_allow_hosts = normalize_custom_hosts(config.custom_allow_hosts);
  policy.config.bundle_metadata = valid.metadata;
  // Rules are parsed from the normalized lists stored in the policy, so the configuration it shows
  // and the rules it enforces agree.
  policy.allow_rules = parse_rules(policy.config.custom_allow_hosts);
  policy.block_rules = parse_rules(policy.config.custom_deny_hosts);
  policy.active_preset_id = preset_id;
  // Approved-only mode leaves the preset sets empty.
  if (preset_id != kApprovedOnlyPreset) {
    std::set<std::string> path;
    VF_TRY_VOID(compile_preset_hosts(valid, preset_id, path, policy.preset));
  }
  // The bundle is moved last because the metadata copy and the preset compilation above still read
  // from it.
  policy.bundle = std::move(valid);
  return policy;
}

std::string describe_network_guard_match(const NetworkGuardMatch& match) {
  std::string source;
  switch (match.source.kind) {
    case RuleSourceKind::ApprovedOnly:
      // Returns directly because no host rule was matched here; the other kinds fill in `source`
      // for the shared sentence at the end.
      return "Network Guard blocked '" + match.host +
             "' because Approved Only only lets through hosts you add under Allow hosts.";
    case RuleSourceKind::CustomAllow: source = "custom allow rule"; break;
    case RuleSourceKind::CustomBlock: source = "custom block rule"; break;
    case RuleSourceKind::Preset: {
      const auto& id = match.source.preset_id;
      const char* label = id == "strict"          ? "Strict"
                          : id == "privacy"       ? "Privacy"
                          : id == "approved_only" ? "Approved Only"
                                                  : "Recommended";
      source = std::string("Veldra ") + label + " preset";
      break;
    }
  }
  return "Network Guard blocked '" + match.host + "' because it matched '" + match.rule + "' from " + source + ".";
}

// `host` must already be in normal form, since rules and sets are compared byte by byte. An allow
// rule overrides both the approved-only mode and every block.
std::optional<NetworkGuardMatch> match_host(const NetworkGuardPolicy& policy, std::string_view host) {
  if (!policy.config.enabled) return std::nullopt;
  for (const auto& r : policy.allow_rules)
    if (host_rule_matches(r, host)) return std::nullopt;
  if (policy.approved_only()) return approved_only_match(host);
  return match_blocks(policy, host);
}

std::optional<NetworkGuardMatch> check_host(const NetworkGuardPolicy& policy, std::string_view host_text) {
  if (auto normal = normalize_host(host_text)) return match_host(policy, *normal);
  if (!policy.config.enabled) return std::nullopt;
  // Allow rules are compared with normal forms, so text without one cannot have been approved; it
  // is blocked and reported as written.
  if (policy.approved_only()) return approved_only_match(host_text);
  // Block rules still get a looser lookup: "ads_1.example.com" has no normal form because of the
  // underscore, yet a "*.example.com" block catches it. "example.com:443" is looked up as
  // "example.com".
  if (auto loose = lenient_host(host_text)) return match_blocks(policy, *loose);
  return std::nullopt;
}

// Differs from check_host in ignoring the approved-only mode. In that mode the preset sets are
// empty, so a match can come from custom block rules alone.
std::optional<NetworkGuardMatch> check_host_against_blocks(const NetworkGuardPolicy& policy,
                                                           std::string_view host_text) {
  if (!policy.config.enabled) return std::nullopt;
  if (auto normal = normalize_host(host_text)) {
    for (const auto& r : policy.allow_rules)
      if (host_rule_matches(r, *normal)) return std::nullopt;
    return match_blocks(policy, *normal);
  }
  if (auto loose = lenient_host(host_text)) return match_blocks(policy, *loose);
  return std::nullopt;
}

void vf_json_encode(const NetworkGuardPreset& preset, json::Writer& w) {
  w.begin_object();
  // Presence decides here, not content; normalize_preset has already cleared blank parents in a
  // validated bundle.
  if (preset.extends) {
    w.key("extends");
    w.string(*preset.extends);
  }
  if (!preset.suffix_groups.empty()) {
    w.key("suffix_groups");
    json::encode(preset.suffix_groups, w);
  }
  if (!preset.wildcard_bases.empty()) {
    w.key("wildcard_bases");
    json::encode(preset.wildcard_bases, w);
  }
  if (!preset.exact_hosts.empty()) {
    w.key("exact_hosts");
    json::encode(preset.exact_hosts, w);
  }
  w.end_object();
}

NetworkGuardProxyRules build_proxy_rules(const NetworkGuardPolicy& policy) {
  NetworkGuardProxyRules r;
  if (!policy.config.enabled) return r;
  r.enabled = true;
  r.approved_only = policy.approved_only();
  // Wildcard rules are listed by their base without the "*." prefix, because the list they are in
  // already tells the kind.
  for (const auto& a : policy.allow_rules)
    (a.kind == HostRuleKind::Wildcard ? r.allow_wildcard : r.allow_exact).push_back(a.host);
  for (const auto& b : policy.block_rules)
    (b.kind == HostRuleKind::Wildcard ? r.block_wildcard : r.block_exact).push_back(b.host);
  if (!r.approved_only) {
    // A suffix host covers itself and its subdomains, as in match_blocks, so it goes into both
    // lists: "ads.example.com" as exact, and as the wildcard base that catches
    // "x.ads.example.com".
    for (const auto& h : policy.preset.suffix_hosts) {
      r.block_exact.push_back(h);
      r.block_wildcard.push_back(h);
    }
    for (const auto& h : policy.preset.wildcard_bases) r.block_wildcard.push_back(h);
    for (const auto& h : policy.preset.exact_hosts) r.block_exact.push_back(h);
  }
  // Custom rules and the preset may name the same host, so repeats are removed after everything
  // has been merged.
  for (auto* v : {&r.allow_exact, &r.allow_wildcard, &r.block_exact, &r.block_wildcard}) sort_unique(*v);
  return r;
}

}  // namespace vf::policies
