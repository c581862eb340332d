/*
 * Calls the policy commands by name through a command table, so argument decoding, normalization
 * and stored state are checked together as JSON. Both tests start from a new App on its own
 * scratch directory, look at the startup value, send one bad argument and one good one, then read
 * the value back to see what was kept.
 */
#include <gtest/gtest.h>

#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

// dir comes first so that it exists before the constructor body uses its path and is destroyed
// last, after app and table.
struct App {
  testkit::ScratchDir dir;
  ipc::AppHandle app;
  ipc::CommandTable table;
  App() {
    policies::register_commands(table);
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), dir / "workspaces"));
  }
  ipc::Reply call(const char* name, Json payload = Json::object()) { return table.call(name, std::move(payload), app); }
};

}  // namespace

TEST(PolicyCommands, NetworkGuardConfig) {
  App a;
  auto start = a.call("get_network_guard_config");
  ASSERT_TRUE(start.ok()) << start.text;
  // The expected prefix is exactly 90 characters long, so it pins key order and compact spacing
  // but leaves the rest of the reply open.
  EXPECT_EQ(start.text.substr(0, 90),
            R"({"enabled":false,"preset_id":"recommended","custom_deny_hosts":[],"custom_allow_hosts":[],)");

  auto bad = a.call(
      "set_network_guard_config",
      {{"config", {{"enabled", true}, {"preset_id", "x"}, {"custom_deny_hosts", Json::array()}, {"note", 1}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.text,
            "invalid args `config` for command `set_network_guard_config`: missing field `custom_allow_hosts`");

  // An array is accepted in place of an object, with its elements taken in field order. The host
  // "B.org." is stored as "b.org".
  auto set = a.call(
      "set_network_guard_config",
      {{"config", Json::array({true, "approved_only", Json::array({"B.org."}), Json::array(), nullptr})}});
  ASSERT_TRUE(set.ok()) << set.text;
  EXPECT_EQ(set.value()["preset_id"], "approved_only");
  EXPECT_EQ(set.value()["custom_deny_hosts"], Json::array({"b.org"}));
  EXPECT_EQ(a.call("get_network_guard_config").text, set.text);
}

TEST(PolicyCommands, MountAllowlist) {
  App a;
  const auto ws = (a.dir / "workspaces").string();
  auto start = a.call("get_mount_allowlist").value();
  EXPECT_EQ(start["allowed_roots"],
            Json::parse(R"([{"path":")" + ws + R"(","read_write":true,"description":"Managed agent workspaces"}])"));
  EXPECT_EQ(start["blocked_patterns"].size(), 8u);

  auto bad = a.call("set_mount_allowlist",
                    {{"allowlist", {{"allowed_roots", {{{"path", "/x"}}}}, {"blocked_patterns", Json::array()}}}});
  EXPECT_EQ(bad.text, "invalid args `allowlist` for command `set_mount_allowlist`: missing field `read_write`");
  EXPECT_EQ(a.call("get_mount_allowlist").value(), start);  // unchanged

  // An empty root list still ends with one root, the managed folder. Of the three patterns the
  // blank one goes and " .env" trims to a duplicate, which leaves one.
  auto set = a.call("set_mount_allowlist",
                    {{"allowlist", {{"allowed_roots", Json::array()}, {"blocked_patterns", {" .env", ".env", ""}}}}});
  ASSERT_TRUE(set.ok()) << set.text;
  EXPECT_EQ(set.text, "null");
  auto now = a.call("get_mount_allowlist").value();
  EXPECT_EQ(now["allowed_roots"].size(), 1u);
  EXPECT_EQ(now["blocked_patterns"], Json::array({".env"}));
}
