#include "mcp/tools/internal/dispatch.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "mcp/tools/internal/agent_tools.hpp"
#include "mcp/tools/internal/catalog.hpp"
#include "mcp/tools/internal/data_tools.hpp"
#include "mcp/tools/internal/support.hpp"

namespace vf::mcp {

namespace {

using Handler = async::Task<Json> (*)(Json, ipc::AppHandle);

struct ToolEntry {
  std::string_view name;
  Handler handler;
};

constexpr std::array<ToolEntry, 29> kTools{{
    {"list_bots", list_bots_tool},
    {"get_bot", get_bot_tool},
    {"create_bot", create_bot_tool},
    {"update_bot", update_bot_tool},
    {"stop_bot", stop_bot_tool},
    {"delete_bot", delete_bot_tool},
    {"enqueue_prompt", enqueue_prompt_tool},
    {"connect_discord", connect_discord_tool},
    {"connect_telegram", connect_telegram_tool},
    {"connect_whatsapp", connect_whatsapp_tool},
    {"list_channels", list_channels_tool},
    {"disconnect_channel", disconnect_channel_tool},
    {"get_channel_status", get_channel_status_tool},
    {"send_channel_message", send_channel_message_tool},
    {"send_channel_typing", send_channel_typing_tool},
    {"list_pending_approvals", list_pending_approvals_tool},
    {"respond_pending_approval", respond_pending_approval_tool},
    {"list_conversations", list_conversations_tool},
    {"read_conversation_messages", read_conversation_messages_tool},
    {"get_session_state", get_session_state_tool},
    {"list_session_activity", list_session_activity_tool},
    {"list_shortcuts", list_shortcuts_tool},
    {"list_providers", list_providers_tool},
    {"configure_provider", configure_provider_tool},
    {"set_sender_groups", set_sender_groups_tool},
    {"get_sender_groups", get_sender_groups_tool},
    {"setup_discord_channel", setup_discord_channel_tool},
    {"setup_telegram_channel", setup_telegram_channel_tool},
    {"setup_whatsapp_channel", setup_whatsapp_channel_tool},
}};

}  // namespace

json::Json list_server_tools() {
  Json tools = Json::array();
  for (auto* build :
       {agent_tool_definitions, channel_tool_definitions, data_tool_definitions, setup_tool_definitions}) {
    for (auto& t : build()) tools.push_back(std::move(t));
  }
  return Json{{"tools", std::move(tools)}};
}

const std::string& server_tools_text() {
  // The catalog never changes while the process runs.
  static const std::string text = list_server_tools().dump();
  return text;
}

async::Task<json::Json> call_server_tool(std::string name, json::Json arguments, ipc::AppHandle app) {
  for (const auto& entry : kTools) {
    if (entry.name == name) co_return co_await entry.handler(std::move(arguments), std::move(app));
  }
  co_return error_tool_result("Unknown tool: " + name);
}

}  // namespace vf::mcp
