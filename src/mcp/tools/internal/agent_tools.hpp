// Tool handlers of the agent, channel, sender-group and setup tools, and their shared support.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bots/records.hpp"
#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"
#include "policies/sender.hpp"

namespace vf::mcp {

using json::Json;

inline constexpr std::string_view kSetSenderGroupsEvent = ipc::events::kSetSenderGroups;

// The new agent's parameters from a tool's arguments: the fourteen agent options, the given
// workspace, runtime and binding; nothing else set.
bots::CreateBotParams create_bot_params_from_args(const Json& args, std::string workspace_path, std::string runtime_id,
                                                  std::optional<bots::ChannelBinding> binding);
// "platform:channel:sender" for every non-blank sender, each once.
std::vector<std::string> sender_identities_for_channel(std::string_view platform, std::string_view channel_id,
                                                       const std::vector<std::string>& sender_ids);
std::string slugify_group_id(std::string_view name);
// Replaces the held sender groups and tells the front-end.
async::Task<void> apply_sender_groups(ipc::AppHandle app, std::vector<policies::SenderGroupPolicy> groups);
// The trimmed channel id, else the first live channel of the platform (exact match).
async::Task<std::optional<std::string>> channel_id_for_platform(ipc::AppHandle app, std::string platform,
                                                                std::string channel_id);

async::Task<Json> list_bots_tool(Json args, ipc::AppHandle app);
async::Task<Json> get_bot_tool(Json args, ipc::AppHandle app);
async::Task<Json> create_bot_tool(Json args, ipc::AppHandle app);
async::Task<Json> update_bot_tool(Json args, ipc::AppHandle app);
async::Task<Json> stop_bot_tool(Json args, ipc::AppHandle app);
async::Task<Json> delete_bot_tool(Json args, ipc::AppHandle app);
async::Task<Json> enqueue_prompt_tool(Json args, ipc::AppHandle app);

async::Task<Json> connect_discord_tool(Json args, ipc::AppHandle app);
async::Task<Json> connect_telegram_tool(Json args, ipc::AppHandle app);
async::Task<Json> connect_whatsapp_tool(Json args, ipc::AppHandle app);
async::Task<Json> list_channels_tool(Json args, ipc::AppHandle app);
async::Task<Json> disconnect_channel_tool(Json args, ipc::AppHandle app);
async::Task<Json> get_channel_status_tool(Json args, ipc::AppHandle app);
async::Task<Json> send_channel_message_tool(Json args, ipc::AppHandle app);
async::Task<Json> send_channel_typing_tool(Json args, ipc::AppHandle app);

async::Task<Json> set_sender_groups_tool(Json args, ipc::AppHandle app);
async::Task<Json> get_sender_groups_tool(Json args, ipc::AppHandle app);

async::Task<Json> setup_discord_channel_tool(Json args, ipc::AppHandle app);
async::Task<Json> setup_telegram_channel_tool(Json args, ipc::AppHandle app);
async::Task<Json> setup_whatsapp_channel_tool(Json args, ipc::AppHandle app);

}  // namespace vf::mcp
