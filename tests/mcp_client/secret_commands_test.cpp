// The per-server secret commands against the session's gnome-keyring, under a storage profile of
// the test's own.
#include <gtest/gtest.h>

#include "ipc/table.hpp"
#include "mcp_client/commands.hpp"
#include "mcp_client/settings.hpp"
#include "testkit/scratch.hpp"
#include "../secrets/harness.hpp"

using namespace vf;
using json::Json;

namespace {

class SecretCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets::testing::session_bus_present()) << "run under the test command (a session bus with a keyring)";
    mcp_client::client_settings().secret_store = &keyring->store;
    mcp_client::register_commands(table);
  }
  ipc::Reply call(const char* name, Json args) { return table.call(name, std::move(args), app); }
  std::string lookup(const std::string& account) {
    return testkit::run_capture("secret-tool lookup service '" + keyring->service() + "' account '" + account + "'");
  }

  std::unique_ptr<secrets::testing::Harness> keyring = secrets::testing::Harness::keyring_store();
  ipc::AppHandle app{std::make_shared<ipc::RecordingEventSink>()};
  ipc::CommandTable table;
};

TEST_F(SecretCommands, HeadersAndEnvironmentAreSeparateEntries) {
  ASSERT_TRUE(call("mcp_save_server_secrets", Json{{"serverId", " srv "}, {"headers", {{"Authorization", "Bearer h"}}}}).ok());
  ASSERT_TRUE(call("mcp_save_server_env_secrets", Json{{"serverId", "srv"}, {"env", {{"TOKEN", "e"}, {"B", ""}}}}).ok());
  EXPECT_EQ(Json::parse(lookup("srv")), Json({{"Authorization", "Bearer h"}}));
  EXPECT_EQ(Json::parse(lookup("srv:env")), Json({{"TOKEN", "e"}, {"B", ""}}));
  EXPECT_EQ(call("mcp_load_server_env_secrets", Json{{"serverId", "srv"}}).value(), Json({{"TOKEN", "e"}, {"B", ""}}));

  ASSERT_TRUE(call("mcp_delete_server_secrets", Json{{"serverId", "srv"}}).ok());
  EXPECT_EQ(call("mcp_load_server_secrets", Json{{"serverId", "srv"}}).value(), Json::object());
  EXPECT_EQ(call("mcp_load_server_env_secrets", Json{{"serverId", "srv "}}).value()["TOKEN"], "e");

  // Saving an empty map removes the entry; deleting nothing is fine.
  EXPECT_EQ(call("mcp_save_server_env_secrets", Json{{"serverId", "srv"}, {"env", Json::object()}}).text, "null");
  EXPECT_TRUE(lookup("srv:env").empty());
  EXPECT_TRUE(call("mcp_delete_server_env_secrets", Json{{"serverId", "srv"}}).ok());
}

TEST_F(SecretCommands, RefusalsTouchNothing) {
  auto blank = call("mcp_load_server_secrets", Json{{"serverId", "   "}});
  EXPECT_EQ(blank.text, "MCP server id is required");
  EXPECT_FALSE(call("mcp_save_server_secrets", Json{{"serverId", "x"}, {"headers", {{"A", 1}}}}).ok());
  EXPECT_TRUE(lookup("x").empty());
  ASSERT_TRUE(keyring->store.save_secret(secrets::SecureStorageKind::Mcp, "bad", "[1,2]"));
  EXPECT_TRUE(call("mcp_load_server_secrets", Json{{"serverId", "bad"}}).text.starts_with("Failed to parse stored MCP headers: "));
  EXPECT_TRUE(call("mcp_delete_server_secrets", Json{{"serverId", "bad"}}).ok());
}

}  // namespace
