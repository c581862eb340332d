#include "mcp/tools/dispatch.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "mcp/tools/catalog.hpp"
#include "mcp/tools/data_tools.hpp"
#include "mcp/tools/support.hpp"

namespace vf::mcp {

namespace {

using Handler = async::Task<Json> (*)(Json, ipc::AppHandle);

// Tools whose subsystem this build does not hold answer their own failure text.
template <const char* Text>
async::Task<Json> unavailable(Json, ipc::AppHandle) {
  co_return error_tool_result(Text);
}

constexpr char kNoAgents[] = "Failed to reach agents: the agent registry is not available";
constexpr char kNoChannels[] = "Failed to reach channels: the channel bridge is not available";
constexpr char kNoSenderPolicy[] = "Failed to reach sender groups: the sender policy is not available";
constexpr char kNoSetup[] = "Failed at step 1 (connect): the channel bridge is not available";

struct ToolEntry {
  std::string_view name;
  Handler handler;
};

constexpr std::array<ToolEntry, 29> kTools{{
    {"list_bots", unavailable<kNoAgents>},
    {"get_bot", unavailable<kNoAgents>},
    {"create_bot", unavailable<kNoAgents>},
    {"update_bot", unavailable<kNoAgents>},
    {"stop_bot", unavailable<kNoAgents>},
    {"delete_bot", unavailable<kNoAgents>},
    {"enqueue_prompt", unavailable<kNoAgents>},
    {"connect_discord", unavailable<kNoChannels>},
    {"connect_telegram", unavailable<kNoChannels>},
    {"connect_whatsapp", unavailable<kNoChannels>},
    {"list_channels", unavailable<kNoChannels>},
    {"disconnect_channel", unavailable<kNoChannels>},
    {"get_channel_status", unavailable<kNoChannels>},
    {"send_channel_message", unavailable<kNoChannels>},
    {"send_channel_typing", unavailable<kNoChannels>},
    {"list_pending_approvals", list_pending_approvals_tool},
    {"respond_pending_approval", respond_pending_approval_tool},
    {"list_conversations", list_conversations_tool},
    {"read_conversation_messages", read_conversation_messages_tool},
    {"get_session_state", get_session_state_tool},
    {"list_session_activity", list_session_activity_tool},
    {"list_shortcuts", list_shortcuts_tool},
    {"list_providers", list_providers_tool},
    {"configure_provider", configure_provider_tool},
    {"set_sender_groups", unavailable<kNoSenderPolicy>},
    {"get_sender_groups", unavailable<kNoSenderPolicy>},
    {"setup_discord_channel", unavailable<kNoSetup>},
    {"setup_telegram_channel", unavailable<kNoSetup>},
    {"setup_whatsapp_channel", unavailable<kNoSetup>},
}};

}  // namespace

json::Json list_server_tools() {
  Json tools = Json::array();
  for (auto* build : {agent_tool_definitions, channel_tool_definitions, data_tool_definitions, setup_tool_definitions}) {
    for (auto& t : build()) tools.push_back(std::move(t));
  }
  return Json{{"tools", std::move(tools)}};
}

async::Task<json::Json> call_server_tool(std::string name, json::Json arguments, ipc::AppHandle app) {
  for (const auto& entry : kTools) {
    if (entry.name == name) co_return co_await entry.handler(std::move(arguments), std::move(app));
  }
  co_return error_tool_result("Unknown tool: " + name);
}

}  // namespace vf::mcp
