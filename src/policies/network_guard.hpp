// Network guard: records, bundle validation, compilation into host sets, host matching
// and the proxy rule set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "policies/host.hpp"
#include "records/network_guard.hpp"

namespace vf::policies {

inline constexpr std::string_view kApprovedOnlyPreset = "approved_only";
inline constexpr std::string_view kDefaultPreset = "recommended";

using records::NetworkGuardBundleMetadata;

struct NetworkGuardConfig {
  bool enabled = false;
  std::string preset_id{kDefaultPreset};
  std::vector<std::string> custom_deny_hosts;
  std::vector<std::string> custom_allow_hosts;
  std::optional<NetworkGuardBundleMetadata> bundle_metadata;
  bool operator==(const NetworkGuardConfig&) const = default;
};
VF_JSON_RECORD(NetworkGuardConfig, VF_FIELD(enabled), VF_FIELD(preset_id), VF_FIELD(custom_deny_hosts),
               VF_FIELD(custom_allow_hosts), VF_OPTIONAL(bundle_metadata));

struct NetworkGuardPreset {
  std::optional<std::string> extends;
  std::map<std::string, std::vector<std::string>> suffix_groups;  // suffix -> labels
  std::vector<std::string> wildcard_bases;
  std::vector<std::string> exact_hosts;
  bool operator==(const NetworkGuardPreset&) const = default;
};
VF_JSON_RECORD(NetworkGuardPreset, VF_OPTIONAL(extends), VF_DEFAULT(suffix_groups), VF_DEFAULT(wildcard_bases),
               VF_DEFAULT(exact_hosts));
// Written without `extends` when none and without the other fields when empty.
void vf_json_encode(const NetworkGuardPreset& preset, json::Writer& w);

struct NetworkGuardBundle {
  std::uint32_t schema_version = 1;
  NetworkGuardBundleMetadata metadata;
  std::map<std::string, NetworkGuardPreset> presets;
  bool operator==(const NetworkGuardBundle&) const = default;
};
VF_JSON_RECORD(NetworkGuardBundle, VF_FIELD(schema_version), VF_FIELD(metadata), VF_FIELD(presets));

struct NetworkGuardProxyRules {
  bool enabled = false;
  bool approved_only = false;
  std::vector<std::string> allow_exact;
  std::vector<std::string> allow_wildcard;
  std::vector<std::string> block_exact;
  std::vector<std::string> block_wildcard;
  bool operator==(const NetworkGuardProxyRules&) const = default;
};
VF_JSON_RECORD(NetworkGuardProxyRules, VF_FIELD(enabled), VF_FIELD(approved_only), VF_FIELD(allow_exact),
               VF_FIELD(allow_wildcard), VF_FIELD(block_exact), VF_FIELD(block_wildcard));

enum class RuleSourceKind { CustomAllow, CustomBlock, ApprovedOnly, Preset };

struct NetworkGuardRuleSource {
  RuleSourceKind kind = RuleSourceKind::CustomBlock;
  std::string preset_id;  // set for preset matches
  bool operator==(const NetworkGuardRuleSource&) const = default;
};

// Why a host is blocked.
struct NetworkGuardMatch {
  std::string host;
  std::string rule;
  NetworkGuardRuleSource source;
  bool operator==(const NetworkGuardMatch&) const = default;
};

// The sentence shown for a blocked host, naming the host, the rule and where the rule comes from.
std::string describe_network_guard_match(const NetworkGuardMatch& match);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HostSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct CompiledPresetHosts {
  HostSet suffix_hosts;
  HostSet wildcard_bases;
  HostSet exact_hosts;
};

// The compiled policy; replaced whole, never edited in place.
struct NetworkGuardPolicy {
  NetworkGuardConfig config;  // normal form
  NetworkGuardBundle bundle;  // as accepted by validation
  std::vector<HostRule> allow_rules;
  std::vector<HostRule> block_rules;
  std::string active_preset_id;
  CompiledPresetHosts preset;
  bool approved_only() const { return config.preset_id == kApprovedOnlyPreset; }
};

// Checks the bundle and brings every preset entry to normal form.
Result<NetworkGuardBundle> validate_network_guard_bundle(NetworkGuardBundle bundle);

// Trims, normalizes, drops what is no rule and repeats, sorts ascending.
std::vector<std::string> normalize_custom_hosts(const std::vector<std::string>& entries);

Result<NetworkGuardPolicy> compile_network_guard(const NetworkGuardConfig& config, NetworkGuardBundle bundle);

// `host` must be in normal form (or the lenient form, see check_host).
std::optional<NetworkGuardMatch> match_host(const NetworkGuardPolicy& policy, std::string_view host);

// Checks a host as found in a URL or a command. A host without a normal form is never
// admitted by an allow rule: in Approved Only mode it is blocked, otherwise its lenient
// form is still checked against the block rules and the preset.
std::optional<NetworkGuardMatch> check_host(const NetworkGuardPolicy& policy, std::string_view host_text);

// The same check against the block rules alone (custom block rules and the preset): an allow
// rule still admits the host, but Approved Only does not refuse what no rule names.
std::optional<NetworkGuardMatch> check_host_against_blocks(const NetworkGuardPolicy& policy,
                                                           std::string_view host_text);

NetworkGuardProxyRules build_proxy_rules(const NetworkGuardPolicy& policy);

}  // namespace vf::policies
