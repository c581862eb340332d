// The channel commands and the start-up wiring of the channel area.
#pragma once

#include <memory>

#include "channels/bridge/bridge.hpp"
#include "ipc/call.hpp"

namespace vf::ipc {
class CommandTable;
}
namespace vf::bots {
class BotManager;
}

namespace vf::channels {

// connect_channel, disconnect_channel, list_channels, send_channel_message,
// send_channel_approval_request, send_channel_typing, queue_channel_outbox_message,
// get_sender_group_policy,
// set_sender_group_policy.
void register_commands(ipc::CommandTable& table);

// The bridge's and the outbox's view of the bot manager.
BotHooks bot_hooks(const std::shared_ptr<bots::BotManager>& manager);

// Registers SenderPolicyState (when missing), builds and registers the ChannelBridge and starts
// the outbox. Needs the registered SyncRuntimeState.
std::shared_ptr<ChannelBridge> install_channel_bridge(const ipc::AppHandle& app, BotHooks bots);

}  // namespace vf::channels
