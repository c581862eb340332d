// Real MCP clients (the SDK's client and the inspector's CLI, installed from node/package-lock.json)
// against the running server.
#include <gtest/gtest.h>

#include "ipc/table.hpp"
#include "mcp/commands.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"
#include "mcp/tools/internal/catalog.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = mcp::new_local_mcp_server_config(0);
    app_.manage(config_);
    app_.manage(approvals_);
    mcp::McpPendingApprovalRecord r;
    r.id = "req-1";
    r.source = "bot";
    r.toolName = "shell";
    r.title = "Run make";
    r.description = "d";
    r.allowLabel = "Allow";
    r.rememberLabel = "Remember";
    r.denyLabel = "Deny";
    r.createdAt = 5;
    async::block_on(approvals_->upsert(r));
    auto info = async::block_on(mcp::ensure_local_mcp_server(app_));
    ASSERT_TRUE(info && info->running);
    url_ = info->url;
  }

  std::string run(const std::string& command) {
    int status = 0;
    auto out = testkit::run_capture(command + " '" + url_ + "' '" + config_->token + "'", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  static std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (auto* build : {mcp::agent_tool_definitions, mcp::channel_tool_definitions, mcp::data_tool_definitions,
                        mcp::setup_tool_definitions}) {
      for (auto& t : build()) names.push_back(t["name"]);
    }
    return names;
  }

  std::shared_ptr<mcp::LocalMcpServerConfig> config_;
  std::shared_ptr<mcp::McpPendingApprovalsState> approvals_ = std::make_shared<mcp::McpPendingApprovalsState>();
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
  std::string url_;
};

}  // namespace

TEST_F(RealClients, SdkClientInitializesPingsListsAndCallsTools) {
  auto out = run("node " VF_MCP_NODE_DIR "/sdk_client.mjs");
  auto summary = Json::parse(out.substr(out.rfind('{', out.find("\"server\""))), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << out;
  EXPECT_EQ(summary["server"], Json({{"name", "Veldra Fenn"}, {"version", "0.14.1"}}));
  EXPECT_EQ(summary["ping"], Json::object());
  std::vector<std::string> tools = summary["tools"];
  EXPECT_EQ(tools, all_names());
  EXPECT_EQ(tools.size(), 29u);
  EXPECT_NE(summary["pending"].get<std::string>().find("\"id\": \"req-1\""), std::string::npos);
  EXPECT_EQ(summary["decided"],
            Json({{"isError", false}, {"text", "Resolved pending approval 'Run make' with allow."}}));
  EXPECT_EQ(summary["again"], Json({{"isError", true}, {"text", "Pending approval req-1 not found"}}));
  EXPECT_EQ(events_->count(mcp::kResolvePendingApprovalEvent), 1u);
}

TEST_F(RealClients, InspectorCliListsTheTools) {
  auto out = run(VF_MCP_NODE_DIR "/inspector_list.sh");
  auto listed = Json::parse(out.substr(out.find('{')), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << out;
  std::vector<std::string> names;
  for (auto& t : listed["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, all_names());
}
