/*
 * Checks how policy records are read from JSON and written back, in both accepted shapes: an
 * object with named fields and an array with the fields in order. Input goes either through
 * Json::parse and from_value or straight through from_text, and to_text shows the written form.
 * Tables that use from_value compare whole messages, while from_text errors are matched by their
 * opening words because that reader can add a position.
 */
#include <gtest/gtest.h>

#include "policies/mount.hpp"
#include "policies/network_guard.hpp"
#include "policies/sender.hpp"

using namespace vf;
using namespace vf::policies;

namespace {
// Success comes back as "ok", so a table row that expects a message fails with a plain mismatch if
// the reader accepts its input.
template <class T>
std::string decode_error(const json::Json& v) {
  auto r = json::from_value<T>(v);
  return r ? std::string("ok") : r.error();
}
}  // namespace

TEST(PolicyRecords, NetworkGuardConfigForms) {
  auto c = json::from_text<NetworkGuardConfig>(
      R"({"note":1,"enabled":true,"preset_id":"strict","custom_deny_hosts":["a.org"],"custom_allow_hosts":[]})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->bundle_metadata);
  // The unknown key `note` is gone from the output, and the absent bundle_metadata is written as
  // an explicit null instead of being left out.
  EXPECT_EQ(
      json::to_text(*c),
      R"({"enabled":true,"preset_id":"strict","custom_deny_hosts":["a.org"],"custom_allow_hosts":[],"bundle_metadata":null})");
  // In array form the optional last field still needs its place: five elements ending in null are
  // read, while the four-element row below is refused.
  EXPECT_TRUE(json::from_value<NetworkGuardConfig>(json::Json::parse(R"([false,"x",[],[],null])")));

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"enabled":true,"preset_id":"x","custom_deny_hosts":[]})", "missing field `custom_allow_hosts`"},
      {R"({"enabled":"true","preset_id":"x","custom_deny_hosts":[],"custom_allow_hosts":[]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"([false,"x",[],[]])", "invalid length 4, expected struct NetworkGuardConfig with 5 elements"},
      {R"([false,"x",[],[],null,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"enabled":true,"preset_id":"x","custom_deny_hosts":[],"custom_allow_hosts":[],"bundle_metadata":{"revision":"r","source":"s"}})",
       "missing field `updated_at`"},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_error<NetworkGuardConfig>(json::Json::parse(k.in)), k.want) << k.in;
  // The repeat has to be tested from text: Json::parse keeps just the last value of a repeated
  // key, so from_value would not see it.
  auto dup = json::from_text<NetworkGuardConfig>(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `enabled`")) << dup.error();
}

TEST(PolicyRecords, BundleForms) {
  auto b = json::from_text<NetworkGuardBundle>(
      R"({"schema_version":1,"metadata":{"revision":"r","updated_at":"u","source":"s"},)"
      R"("presets":{"strict":{"extends":"privacy"},"recommended":{},"privacy":{"extends":"recommended","wildcard_bases":["w.org"]}}})");
  ASSERT_TRUE(b) << b.error();
  // Presets come out sorted by name, whatever their order in the input: strict, recommended,
  // privacy becomes privacy, recommended, strict. Preset members that were not given are left out,
  // so `recommended` stays {}.
  EXPECT_EQ(
      json::to_text(*b),
      R"({"schema_version":1,"metadata":{"revision":"r","updated_at":"u","source":"s"},"presets":{"privacy":)"
      R"({"extends":"recommended","wildcard_bases":["w.org"]},"recommended":{},"strict":{"extends":"privacy"}}})");
  for (const char* v : {"-1", "1.5"}) {
    auto bad = json::from_text<NetworkGuardBundle>(
        std::string(R"({"schema_version":)") + v +
        R"(,"metadata":{"revision":"r","updated_at":"u","source":"s"},"presets":{}})");
    EXPECT_FALSE(bad) << v;
  }
  auto rules = json::from_text<NetworkGuardProxyRules>(
      R"({"enabled":true,"approved_only":false,"allow_exact":[],"allow_wildcard":[],"block_exact":[]})");
  ASSERT_FALSE(rules);
  EXPECT_TRUE(rules.error().starts_with("missing field `block_wildcard`"));
}

TEST(PolicyRecords, MountAllowlistForms) {
  // Arrays nest: the outer one holds the two fields of the allowlist, and the root inside is
  // itself an array of path, read_write and description.
  auto a = json::from_value<MountAllowlist>(json::Json::parse(R"([[["/x",true,null]],[".env"]])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(json::to_text(*a),
            R"({"allowed_roots":[{"path":"/x","read_write":true,"description":null}],"blocked_patterns":[".env"]})");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"allowed_roots":[{"path":"/x"}],"blocked_patterns":[]})", "missing field `read_write`"},
      {R"([[["/x",true]],[]])", "invalid length 2, expected struct AllowedRoot with 3 elements"},
      {R"([[]])", "invalid length 1, expected struct MountAllowlist with 2 elements"},
      {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
  };
  // `[[]]` has length 1 because its inner array is taken as an empty allowed_roots, leaving
  // blocked_patterns without an element.
  for (const auto& k : cases) EXPECT_EQ(decode_error<MountAllowlist>(json::Json::parse(k.in)), k.want) << k.in;
}

TEST(PolicyRecords, SenderGroupForms) {
  auto only_id = json::from_text<SenderGroupPolicy>(R"({"id":"team"})").value();
  EXPECT_EQ(only_id, (SenderGroupPolicy{"team", std::nullopt, {}, false}));
  EXPECT_EQ(json::to_text(only_id), R"({"id":"team","name":null,"sender_identities":[],"builtin":false})");
  auto alias = json::from_text<SenderGroupPolicy>(R"({"id":"t","sender_ids":["a"]})").value();
  EXPECT_EQ(alias.sender_identities, (std::vector<std::string>{"a"}));
  // Two elements are enough because sender_identities and builtin have defaults, but name must
  // have its place in array form: ["t",null] is read and ["t"] is refused, although the object
  // {"id":"team"} needs no name.
  EXPECT_EQ(json::from_value<SenderGroupPolicy>(json::Json::parse(R"(["t",null])")).value().id, "t");
  EXPECT_TRUE(json::from_value<SenderGroupPolicy>(json::Json::parse(R"(["t","n",["a"],true])")).value().builtin);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"id":"t","sender_identities":[],"sender_ids":[]})", "duplicate field `sender_identities`"},
      {R"({"name":"x"})", "missing field `id`"},
      {R"(["t"])", "invalid length 1, expected struct SenderGroupPolicy with 4 elements"},
      {R"(["t",null,[],false,1])", "invalid length 5, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct SenderGroupPolicy"},
  };
  for (const auto& k : cases) {
    auto r = json::from_text<SenderGroupPolicy>(k.in);
    ASSERT_FALSE(r) << k.in;
    EXPECT_TRUE(r.error().starts_with(k.want)) << r.error();
  }
  // Object and array forms may be mixed within one list, since the choice is made per element.
  auto list = json::from_value<std::vector<SenderGroupPolicy>>(json::Json::parse(R"([{"id":"a"},["b",null]])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}
