// The per-server secret commands against the session's gnome-keyring, under a storage profile of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "ipc/table.hpp"
#include "mcp_client/commands.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/secrets_testkit.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

// Runs each command by name through a command table, as its callers would, with the client
// settings pointed at a keyring store this fixture owns. Tests then look at the keyring directly
// to see what was really stored.
class SecretCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus no keyring can be reached. A fatal failure in SetUp keeps the test
    // body from running.
    ASSERT_TRUE(secrets::testkit::session_bus_present()) << "run under the test command (a session bus with a keyring)";
    mcp_client::client_settings().secret_store = &keyring->store;
    mcp_client::register_commands(table);
  }
  ipc::Reply call(const char* name, Json args) { return table.call(name, std::move(args), app); }
  // Reads the entry with a separate program, so a fault shared by the store's own save and load
  // cannot hide. The output is empty when there is no such entry.
  std::string lookup(const std::string& account) {
    return testkit::run_capture("secret-tool lookup service '" + keyring->service() + "' account '" + account + "'");
  }

  // Declared before app and table, so it is built first and destroyed last, and the store outlives
  // the table whose commands use it.
  std::unique_ptr<secrets::testkit::Harness> keyring = secrets::testkit::Harness::keyring_store();
  ipc::AppHandle app{std::make_shared<ipc::RecordingEventSink>()};
  ipc::CommandTable table;
};

TEST_F(SecretCommands, HeadersAndEnvironmentAreSeparateEntries) {
  // The id is saved with spaces around it and found below under plain "srv", so ids are trimmed
  // before they become account names.
  ASSERT_TRUE(
      call("mcp_save_server_secrets", Json{{"serverId", " srv "}, {"headers", {{"Authorization", "Bearer h"}}}}).ok());
  ASSERT_TRUE(
      call("mcp_save_server_env_secrets", Json{{"serverId", "srv"}, {"env", {{"TOKEN", "e"}, {"B", ""}}}}).ok());
  // Headers are stored under the id itself and the environment under the id with ":env" added. The
  // empty value of B is kept and not taken as missing.
  EXPECT_EQ(Json::parse(lookup("srv")), Json({{"Authorization", "Bearer h"}}));
  EXPECT_EQ(Json::parse(lookup("srv:env")), Json({{"TOKEN", "e"}, {"B", ""}}));
  EXPECT_EQ(call("mcp_load_server_env_secrets", Json{{"serverId", "srv"}}).value(), Json({{"TOKEN", "e"}, {"B", ""}}));

  ASSERT_TRUE(call("mcp_delete_server_secrets", Json{{"serverId", "srv"}}).ok());
  // Loading an entry that does not exist gives an empty object, not an error. The environment
  // entry checked next has survived the deletion of the headers.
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
  // The number is refused while the arguments are read, so nothing is written, as the lookup below
  // confirms.
  EXPECT_FALSE(call("mcp_save_server_secrets", Json{{"serverId", "x"}, {"headers", {{"A", 1}}}}).ok());
  EXPECT_TRUE(lookup("x").empty());
  // Goes round the commands to store valid JSON of the wrong shape, a list where a map is
  // expected.
  ASSERT_TRUE(keyring->store.save_secret(secrets::SecureStorageKind::Mcp, "bad", "[1,2]"));
  EXPECT_TRUE(call("mcp_load_server_secrets", Json{{"serverId", "bad"}})
                  .text.starts_with("Failed to parse stored MCP headers: "));
  // Deleting works on an entry that cannot be read, so a damaged one can still be removed.
  EXPECT_TRUE(call("mcp_delete_server_secrets", Json{{"serverId", "bad"}}).ok());
}

}  // namespace

namespace {

// Adds live connections to the secret commands, so that stored values can be followed into a child
// process or an HTTP request.
class ConnectCommand : public SecretCommands {
 protected:
  void SetUp() override {
    // The base step must run too, as it sets the store and registers the commands used here.
    SecretCommands::SetUp();
    mcp_client::install_mcp_client_states(app);
  }
  void TearDown() override {
    // Ends any stub process before the members are destroyed. The reply is dropped because a test
    // may not have connected either id.
    for (const char* id : {"envsrv", "envsrv2"}) (void)call("mcp_disconnect", Json{{"serverId", id}});
  }
  // Only the names of secret variables go into the config; their values have to come from the
  // keyring. No transport is set, so the default, stdio, applies.
  static Json stub_server(const std::string& id, Json env_keys) {
    return Json{{"id", id},
                {"name", "Env server"},
                {"command", "python3"},
                {"args", {std::string(VF_MCP_CLIENT_TEST_DIR) + "/stdio_stub.py", "version", "2025-11-25"}},
                {"env_keys", std::move(env_keys)}};
  }
};

TEST_F(ConnectCommand, StdioEnvironmentComesFromTheKeyringAndMissingValuesRefuse) {
  ASSERT_TRUE(
      call("mcp_save_server_env_secrets", Json{{"serverId", "envsrv"}, {"env", {{"TOKEN", "from-keyring"}}}}).ok());
  // The key is listed with spaces and still finds the stored TOKEN, so names are trimmed before
  // the lookup.
  auto tools = call("mcp_connect", Json{{"config", stub_server("envsrv", {" TOKEN "})}});
  ASSERT_TRUE(tools.ok()) << tools.text;
  EXPECT_EQ(tools.value(), Json::parse(R"([{"name":"echo","description":"","input_schema":{"type":"object"}}])"));
  // The stub's echo tool answers with the value of the named variable as its own process sees it,
  // which proves that the secret reached the child.
  auto value = call("mcp_call_tool",
                    Json{{"serverId", "envsrv"}, {"toolName", "echo"}, {"arguments", {{"env", "TOKEN"}}}});
  EXPECT_EQ(value.value()["content"][0]["text"], "from-keyring");
  // The stored value never reaches the listing.
  EXPECT_EQ(call("mcp_list_servers", Json::object()).text.find("from-keyring"), std::string::npos);

  // A value given in `env` wins over the stored one.
  auto given = stub_server("envsrv2", {"TOKEN"});
  given["env"] = {{"TOKEN", "given"}};
  // The id is set back to envsrv because that is where a stored TOKEN exists to compete with the
  // given one. It is also still connected, so this connect replaces a live connection.
  given["id"] = "envsrv";
  ASSERT_TRUE(call("mcp_connect", Json{{"config", given}}).ok());
  value = call("mcp_call_tool", Json{{"serverId", "envsrv"}, {"toolName", "echo"}, {"arguments", {{"env", "TOKEN"}}}});
  EXPECT_EQ(value.value()["content"][0]["text"], "given");

  // Nothing is stored under envsrv2, and the TOKEN saved for envsrv does not count for it. The
  // message lists the names sorted, not in the order given.
  EXPECT_EQ(call("mcp_connect", Json{{"config", stub_server("envsrv2", {"TOKEN", "OTHER", "A_KEY"})}}).text,
            "Missing secure env values for MCP server 'Env server': A_KEY, OTHER, TOKEN");
  EXPECT_EQ(
      call("mcp_connect", Json{{"config", stub_server("envsrv2", {"BAD-NAME"})}}).text,
      "Invalid MCP env var name 'BAD-NAME'. Use letters, numbers, and underscores, starting with a letter or underscore.");
  // The key list is empty here, yet with has_secure_env set the blank id is still refused.
  auto blank = stub_server(" ", Json::array());
  blank["has_secure_env"] = true;
  EXPECT_EQ(call("mcp_connect", Json{{"config", blank}}).text, "MCP server id is required");
}

TEST_F(ConnectCommand, HttpHeadersComeFromTheKeyringOnlyWhenNoneAreGiven) {
  testkit::ScratchDir folder;
  testkit::LoopbackScript peer(VF_FAKES_DIR "/github_fake.py", {folder.path().string()});
  ASSERT_TRUE(
      call("mcp_save_server_secrets", Json{{"serverId", "httpsrv"}, {"headers", {{"X-Api-Key", "stored"}}}}).ok());
  Json config{{"id", "httpsrv"},
              {"name", "Http"},
              {"transport", "http"},
              {"url", peer.url("/mcp")},
              {"has_secure_headers", true}};
  // The fake has no MCP route: the connect fails, but its request shows the header sent.
  EXPECT_FALSE(call("mcp_connect", Json{{"config", config}}).ok());
  // The same stored entry is still there, but the header given in the config is the one sent.
  config["headers"] = {{"X-Api-Key", "given"}};
  EXPECT_FALSE(call("mcp_connect", Json{{"config", config}}).ok());
  config["headers"] = Json::object();
  // With no headers given and auth_type "none", the stored header must stay out of the request
  // even though has_secure_headers is still true.
  config["auth_type"] = "none";
  EXPECT_FALSE(call("mcp_connect", Json{{"config", config}}).ok());
  auto seen = Json::parse(testkit::run_capture("curl -s " + peer.url("/_fake/requests")));
  std::vector<std::string> keys;
  for (const auto& r : seen)
    if (r["method"] == "POST") keys.push_back(r["headers"].value("x-api-key", "<none>"));
  // One connect may send more than one POST, so the checks look at the first, at any and at the
  // last entry, not at fixed positions.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "stored");
  EXPECT_NE(std::find(keys.begin(), keys.end(), "given"), keys.end());
  EXPECT_EQ(keys.back(), "<none>");
}

}  // namespace
