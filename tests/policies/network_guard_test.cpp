/*
 * Takes a bundle of presets and a user config through the whole guard: bundle validation,
 * compilation into a policy, host checks, the rule lists for a proxy and the sentence that
 * describes a match. Rules and hosts are normalized separately and meet as equal text, which is
 * why many cases differ only in spelling. The helpers supply one sample bundle, an enabled config
 * and a one-line verdict, so a case can state its result as plain text. Outside the approved_only
 * preset a host passes unless a rule blocks it; within it only an allow rule lets a host through.
 */
#include <gtest/gtest.h>

#include "policies/network_guard.hpp"

using namespace vf::policies;

namespace {

// Builds a small bundle in which strict extends privacy and privacy extends recommended, so a rule
// of recommended has to travel two steps to reach strict. It returns a fresh value on each call,
// which lets the validation tests edit their copy freely.
NetworkGuardBundle sample_bundle() {
  NetworkGuardBundle b;
  b.schema_version = 1;
  b.metadata = {"rev-1", "2026-01-01T00:00:00.000Z", "test"};
  NetworkGuardPreset rec;
  // The key is the suffix and the entries are labels put in front of it: "com" with "tracker"
  // stands for tracker.com.
  rec.suffix_groups["com"] = {"tracker"};
  rec.suffix_groups["ads.net"] = {"cdn", "pixel"};
  rec.suffix_groups["example"] = {"xn--bcher-kva"};
  // The three kinds of rule differ in reach: a suffix host covers itself and its subdomains, a
  // wildcard base only its subdomains, an exact host only itself.
  rec.wildcard_bases = {"wild.org"};
  rec.exact_hosts = {"exact.io", "9.9.9.9"};
  b.presets["recommended"] = rec;
  b.presets["privacy"].extends = "recommended";
  b.presets["strict"].extends = "privacy";
  b.presets["strict"].suffix_groups["social.com"] = {"share"};
  // This preset exists but holds no rules, because in this mode the decision comes from the custom
  // allow list.
  b.presets["approved_only"] = {};
  return b;
}

NetworkGuardPolicy compile(NetworkGuardConfig c) {
  auto p = compile_network_guard(std::move(c), sample_bundle());
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(p) << p.error();
  return *p;
}

NetworkGuardConfig enabled(std::string preset, std::vector<std::string> deny = {},
                           std::vector<std::string> allow = {}) {
  NetworkGuardConfig c;
  c.enabled = true;
  c.preset_id = std::move(preset);
  c.custom_deny_hosts = std::move(deny);
  c.custom_allow_hosts = std::move(allow);
  return c;
}

// Turns a check into text: no match reads "allowed", anything else is the rule followed by its
// source. The last branch takes every kind that is neither Preset nor CustomBlock.
std::string verdict(const NetworkGuardPolicy& p, std::string_view host) {
  auto m = check_host(p, host);
  if (!m) return "allowed";
  std::string src = m->source.kind == RuleSourceKind::Preset        ? "preset:" + m->source.preset_id
                    : m->source.kind == RuleSourceKind::CustomBlock ? "block"
                                                                    : "approved_only";
  return m->rule + " (" + src + ")";
}

}  // namespace

TEST(NetworkGuardCompile, NormalizesConfig) {
  NetworkGuardConfig c;
  c.preset_id = "  strict ";
  // Two spellings of example.com merge, and the entries with a blank, with an underscore or with
  // no text disappear without failing the compilation. In the sorted result the star comes before
  // letters.
  c.custom_deny_hosts = {"Example.COM.", "example.com", "*.Foo.org", "has space.org", "", "a_b.org"};
  c.custom_allow_hosts = {"B.org", "b.org."};
  // The metadata in the config must not survive; the compiled policy carries that of the bundle.
  c.bundle_metadata = NetworkGuardBundleMetadata{"other", "x", "y"};
  auto p = compile(c);
  EXPECT_EQ(p.config.preset_id, "strict");
  EXPECT_EQ(p.config.custom_deny_hosts, (std::vector<std::string>{"*.foo.org", "example.com"}));
  EXPECT_EQ(p.config.custom_allow_hosts, (std::vector<std::string>{"b.org"}));
  EXPECT_EQ(p.config.bundle_metadata, sample_bundle().metadata);
  // Lists and preset id are normalized even while the guard is off, and compiling does not switch
  // it on.
  EXPECT_FALSE(p.config.enabled);

  // Preset ids are compared with case. An unknown or blank id is no error but falls back to
  // recommended, so a policy always ends up with a preset from the bundle.
  for (const char* id : {"STRICT", "nonexistent", "", "  "})
    EXPECT_EQ(compile(enabled(id)).config.preset_id, "recommended") << id;
  EXPECT_EQ(compile(enabled("approved_only")).config.preset_id, "approved_only");
}

TEST(NetworkGuardMatch, PresetRules) {
  auto rec = compile(enabled("recommended"));
  // The rows pair each kind of rule with a host it covers and one just outside. "ads.net" is
  // allowed because it only serves as a suffix for the labels "cdn" and "pixel" and is no rule
  // itself.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"tracker.com", "tracker.com (preset:recommended)"},
      {"a.b.tracker.com", "tracker.com (preset:recommended)"},  // suffix host covers subdomains
      {"pixel.ads.net", "pixel.ads.net (preset:recommended)"},
      {"ads.net", "allowed"},
      {"x.wild.org", "*.wild.org (preset:recommended)"},
      {"wild.org", "allowed"},  // a wildcard base does not cover itself
      {"exact.io", "exact.io (preset:recommended)"},
      {"sub.exact.io", "allowed"},
      {"9.9.9.9", "9.9.9.9 (preset:recommended)"},
      {"Tracker.COM.", "tracker.com (preset:recommended)"},
      {"share.social.com", "allowed"},
      {"example.org", "allowed"},
      {"shop.xn--bcher-kva.example", "xn--bcher-kva.example (preset:recommended)"},  // IDNA name
      {"shop.b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example (preset:recommended)"},  // its ASCII form
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(rec, c.host), c.want) << c.host;

  auto privacy = compile(enabled("privacy"));
  // privacy adds nothing of its own, so its suffix hosts must equal the inherited ones.
  EXPECT_EQ(privacy.preset.suffix_hosts, rec.preset.suffix_hosts);
  auto strict = compile(enabled("strict"));
  EXPECT_EQ(verdict(strict, "share.social.com"), "share.social.com (preset:strict)");
  EXPECT_EQ(verdict(strict, "tracker.com"), "tracker.com (preset:strict)");  // inherited, names the active preset
}

TEST(NetworkGuardMatch, CustomRulesAndModes) {
  // Guard off: nothing is blocked, whatever the lists say.
  auto off = compile_network_guard({false, "approved_only", {"blocked.org"}, {}, {}}, sample_bundle()).value();
  EXPECT_EQ(verdict(off, "blocked.org"), "allowed");
  // A disabled policy gives the same proxy rules as a default-constructed value, although its deny
  // list is not empty.
  EXPECT_EQ(build_proxy_rules(off), NetworkGuardProxyRules{});

  // Exact allow beats a wildcard block of the same base; the block still covers subdomains.
  auto p = compile(enabled("recommended", {"*.b.org", "1.2.3.4", "tracker.com"}, {"b.org", "ok.tracker.com"}));
  EXPECT_EQ(verdict(p, "b.org"), "allowed");
  // The wildcard rule is reported as it was written, star included, not as the host that hit it.
  EXPECT_EQ(verdict(p, "x.b.org"), "*.b.org (block)");
  EXPECT_EQ(verdict(p, "1.2.3.4"), "1.2.3.4 (block)");
  EXPECT_EQ(verdict(p, "01.2.3.4"), "1.2.3.4 (block)");         // octal spelling of the same address
  EXPECT_EQ(verdict(p, "tracker.com"), "tracker.com (block)");  // custom block before preset
  EXPECT_EQ(verdict(p, "ok.tracker.com"), "allowed");           // allow beats the preset
  // A name without a normal form is still checked against block rules and the preset.
  EXPECT_EQ(verdict(p, "a_b.b.org"), "*.b.org (block)");
  EXPECT_EQ(verdict(p, "x_y.tracker.com"), "tracker.com (preset:recommended)");
  EXPECT_EQ(verdict(p, "ok_.other.org"), "allowed");
  // With a port the host has no normal form. Block rules and the preset then work on the lenient
  // form, which drops ":443" and leaves x.b.org.
  EXPECT_EQ(verdict(p, "x.b.org:443"), "*.b.org (block)");
  EXPECT_EQ(verdict(p, "ok.tracker.com:443"), "tracker.com (preset:recommended)");  // allow rules need a normal host

  // Approved Only: only allow rules admit; a name without a normal form never matches one.
  auto ao = compile(enabled("approved_only", {"blocked.org"}, {"*.b.org"}));
  EXPECT_EQ(verdict(ao, "x.b.org"), "allowed");
  // The allow rule "*.b.org" does not cover its own base, so b.org stays outside.
  EXPECT_EQ(verdict(ao, "b.org"), "Approved Only (approved_only)");
  // In this mode the verdict names the mode even for a host on the custom block list.
  EXPECT_EQ(verdict(ao, "blocked.org"), "Approved Only (approved_only)");
  EXPECT_EQ(verdict(ao, "x_y.b.org"), "Approved Only (approved_only)");
  EXPECT_EQ(verdict(ao,
                    "x.b\xC3\xBC"
                    "cher.b.org"),
            "allowed");  // matched in its ASCII form
  // The last label to be converted starts with a hyphen, so the name has no normal form and the
  // allow rule "*.b.org" cannot admit it.
  EXPECT_EQ(verdict(ao, "x.-b\xC3\xBC.b.org"), "Approved Only (approved_only)");
  // The match reports the host exactly as the caller passed it, leading blank included.
  EXPECT_EQ(check_host(ao, " x_y.b.org")->host, " x_y.b.org");
  EXPECT_TRUE(ao.preset.suffix_hosts.empty());
  auto rules = build_proxy_rules(ao);
  EXPECT_TRUE(rules.approved_only);
  // Wildcard lists for the proxy hold the bare base without "*."; the list a host stands in tells
  // how far it reaches. Custom blocks are passed on in this mode too.
  EXPECT_EQ(rules.allow_wildcard, (std::vector<std::string>{"b.org"}));
  EXPECT_EQ(rules.block_exact, (std::vector<std::string>{"blocked.org"}));
  EXPECT_TRUE(rules.block_wildcard.empty());
}

// Rules and checked hosts meet in one normal form, so no other spelling of a blocked address
// slips past its rule, and a rule may itself be written in any spelling.
TEST(NetworkGuardMatch, AddressSpellingsMeetTheirRule) {
  struct Case {
    const char* rule;
    const char* host;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1 (block)"},
      {"127.0.0.1", "127.1", "127.0.0.1 (block)"},
      {"127.0.0.1", "2130706433", "127.0.0.1 (block)"},
      {"127.0.0.1", "0x7f000001", "127.0.0.1 (block)"},
      {"127.0.0.1", "0177.0.0.1", "127.0.0.1 (block)"},
      {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1 (block)"},
      {"127.0.0.1", "::ffff:7f00:1", "127.0.0.1 (block)"},
      {"127.0.0.1", "[::ffff:127.0.0.1]", "127.0.0.1 (block)"},
      {"127.0.0.1", "127.1:8080", "127.0.0.1 (block)"},
      {"127.0.0.1", "[::ffff:7f00:1]:443", "127.0.0.1 (block)"},
      {"127.0.0.1", "127.0.0.2", "allowed"},
      {"127.0.0.1", "::7f00:1", "allowed"},  // not a mapped address
      {"127.0.0.1", "::1", "allowed"},
      {"::1", "[::1]", "::1 (block)"},
      {"::1", "0:0:0:0:0:0:0:1", "::1 (block)"},
      {"::1", "[::1]:443", "::1 (block)"},
      {"::1", "127.0.0.1", "allowed"},
      {"0.0.0.0", "0", "0.0.0.0 (block)"},
      {"0.0.0.0", "0x0.0", "0.0.0.0 (block)"},
      {"[::ffff:127.0.0.1]", "127.1", "127.0.0.1 (block)"},  // rules are brought to the same form
      {"0x7f.1", "127.0.0.1", "127.0.0.1 (block)"},
      {"[0:0::1]", "::1", "::1 (block)"},
      {"2001:DB8::0:1", "[2001:db8:0:0:0:0:0:1]", "2001:db8::1 (block)"},
  };
  for (const auto& c : cases) {
    // Compiling anew for each row leaves exactly one custom rule in force, so a "block" verdict
    // can only come from the rule of that row.
    auto p = compile(enabled("recommended", {c.rule}));
    EXPECT_EQ(verdict(p, c.host), c.want) << c.rule << " vs " << c.host;
  }

  // The stored lists hold the normal form; allow rules and the preset's addresses follow suit.
  auto p = compile(enabled("approved_only", {"0177.0.0.1", "127.1"}, {"[::ffff:10.0.0.1]"}));
  EXPECT_EQ(p.config.custom_deny_hosts, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(p.config.custom_allow_hosts, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(verdict(p, "10.1"), "allowed");
  EXPECT_EQ(verdict(p, "0xa000001"), "allowed");
  EXPECT_EQ(verdict(p, "10.0.0.2"), "Approved Only (approved_only)");
  auto rec = compile(enabled("recommended"));
  EXPECT_EQ(verdict(rec, "0x9.9.9.9"), "9.9.9.9 (preset:recommended)");
  // 151587081 is 9 * 16777216 + 9 * 65536 + 9 * 256 + 9, hence 9.9.9.9.
  EXPECT_EQ(verdict(rec, "151587081"), "9.9.9.9 (preset:recommended)");
}

TEST(NetworkGuardMatch, ProxyRulesFromPreset) {
  // Suffix hosts such as cdn.ads.net must appear in both block lists, since they cover themselves
  // and their subdomains. exact.io is only in the exact list and wild.org only in the wildcard
  // list. tracker.com comes from the custom list as well as the preset but is listed once, and
  // custom and preset rules are sorted together.
  auto r = build_proxy_rules(compile(enabled("recommended", {"*.x.org", "tracker.com"}, {"y.org"})));
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.approved_only);
  EXPECT_EQ(r.allow_exact, (std::vector<std::string>{"y.org"}));
  EXPECT_EQ(r.block_exact, (std::vector<std::string>{"9.9.9.9", "cdn.ads.net", "exact.io", "pixel.ads.net",
                                                     "tracker.com", "xn--bcher-kva.example"}));
  EXPECT_EQ(r.block_wildcard, (std::vector<std::string>{"cdn.ads.net", "pixel.ads.net", "tracker.com", "wild.org",
                                                        "x.org", "xn--bcher-kva.example"}));
}

TEST(NetworkGuardValidate, Errors) {
  // Applies one edit to a fresh bundle and returns "ok" or the error text. Because validation
  // reports a single error, bundles with two faults show which check comes first.
  auto with = [](auto edit) {
    auto b = sample_bundle();
    edit(b);
    auto r = validate_network_guard_bundle(b);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(with([](auto& b) { b.schema_version = 2; }),
            "Network Guard bundle schema_version 2 is unsupported (expected 1)");
  // Version and metadata are both wrong here; the version has to be reported, so it is checked
  // first.
  EXPECT_EQ(with([](auto& b) {
              b.schema_version = 0;
              b.metadata.source = " ";
            }),
            "Network Guard bundle schema_version 0 is unsupported (expected 1)");
  EXPECT_EQ(with([](auto& b) { b.metadata.revision = "  "; }), "Network Guard bundle metadata is incomplete");
  EXPECT_EQ(with([](auto& b) { b.presets.erase("strict"); }),
            "Network Guard bundle is missing required preset 'strict'");
  // With both presets gone the error names privacy, so the missing presets are reported in a fixed
  // order.
  EXPECT_EQ(with([](auto& b) {
              b.presets.erase("strict");
              b.presets.erase("privacy");
            }),
            "Network Guard bundle is missing required preset 'privacy'");
  // The two presets extend each other. Without cycle detection, following the chain would never
  // end; the error names privacy as the place where it was found.
  EXPECT_EQ(with([](auto& b) {
              b.presets["privacy"].extends = "strict";
              b.presets["strict"].extends = "privacy";
            }),
            "Network Guard bundle has a cyclic preset inheritance chain at 'privacy'");
  EXPECT_EQ(with([](auto& b) { b.presets["strict"].extends = "strict"; }),
            "Network Guard bundle has a cyclic preset inheritance chain at 'strict'");
  // A parent that does not exist is a different error from a cycle and names both ends of the
  // broken link.
  EXPECT_EQ(with([](auto& b) { b.presets["strict"].extends = "nope"; }),
            "Network Guard preset 'strict' extends missing preset 'nope'");
  // A blank extends counts as no parent, so it is not looked up as a preset name.
  EXPECT_EQ(with([](auto& b) { b.presets["strict"].extends = "  "; }), "ok");
}

TEST(NetworkGuardValidate, NormalizesPresets) {
  auto b = sample_bundle();
  b.metadata.revision = " rev-1 ";
  auto& p = b.presets["recommended"];
  // Entries without a normal form are dropped and do not make the bundle invalid.
  p.exact_hosts = {" Exact.IO. ", "exact.io", "9.9.9.9", "bad_host"};
  // Only a plain host name can be a wildcard base: the address and the entry that already has a
  // star are both dropped, which leaves wild.org.
  p.wildcard_bases = {"9.9.9.9", "*.star.org", "Wild.org"};
  // A group goes away if its suffix is an address or if none of its labels is valid. "Dup.com" and
  // "dup.com." normalize to the same key, and the later group replaces the earlier one instead of
  // merging with it, so "first" is lost. "Second" then folds into "second", and the label with a
  // blank is dropped.
  p.suffix_groups = {{"1.2.3.4", {"a"}},
                     {"under.org", {"a_b", "c_d"}},
                     {"Dup.com", {"first"}},
                     {"dup.com.", {"second", "Second", "bad label"}}};
  auto v = validate_network_guard_bundle(b).value();
  EXPECT_EQ(v.metadata.revision, "rev-1");
  const auto& n = v.presets.at("recommended");
  EXPECT_EQ(n.exact_hosts, (std::vector<std::string>{"9.9.9.9", "exact.io"}));
  EXPECT_EQ(n.wildcard_bases, (std::vector<std::string>{"wild.org"}));
  ASSERT_EQ(n.suffix_groups.size(), 1u);
  EXPECT_EQ(n.suffix_groups.at("dup.com"), (std::vector<std::string>{"second"}));  // "dup.com." sorts last
}

TEST(NetworkGuardMatch, DescribesTheMatch) {
  using K = RuleSourceKind;
  // The ApprovedOnly source has a sentence of its own that leaves out the rule, as no rule was
  // hit. For a preset the text shows a display name instead of the id, and an id it does not know,
  // such as "other", gets the name of the recommended preset.
  struct Case {
    NetworkGuardMatch match;
    const char* want;
  } cases[] = {
      {{"a.example", "a.example", {K::ApprovedOnly, ""}},
       "Network Guard blocked 'a.example' because Approved Only only lets through hosts you add under Allow hosts."},
      {{"x.example", "*.example", {K::CustomBlock, ""}},
       "Network Guard blocked 'x.example' because it matched '*.example' from custom block rule."},
      {{"x.example", "x.example", {K::CustomAllow, ""}},
       "Network Guard blocked 'x.example' because it matched 'x.example' from custom allow rule."},
      {{"t.example", "t.example", {K::Preset, "strict"}},
       "Network Guard blocked 't.example' because it matched 't.example' from Veldra Strict preset."},
      {{"t.example", "t.example", {K::Preset, "privacy"}},
       "Network Guard blocked 't.example' because it matched 't.example' from Veldra Privacy preset."},
      {{"t.example", "t.example", {K::Preset, "approved_only"}},
       "Network Guard blocked 't.example' because it matched 't.example' from Veldra Approved Only preset."},
      {{"t.example", "t.example", {K::Preset, "other"}},
       "Network Guard blocked 't.example' because it matched 't.example' from Veldra Recommended preset."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_network_guard_match(c.match), c.want);
}
