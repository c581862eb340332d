// The channel bridge: the table of live channel connections and the sends through them
// (bridge.cpp), the inbound queue and its router (inbound.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels/bridge/sender_policy.hpp"
#include "channels/internal/client.hpp"
#include "channels/internal/records.hpp"
#include "channels/internal/settings.hpp"
#include "core/async/async.hpp"
#include "ipc/call.hpp"
#include "sync/gates.hpp"

namespace vf::channels {

inline constexpr std::size_t kInboundQueueCapacity = 100;
inline constexpr std::string_view kSystemBotId = "__channel_system__";

// A bot's chat binding as the bridge reads it.
struct ChannelBindingView {
  std::string channel_id;
  std::string platform;
  std::string chat_id;
  std::optional<std::string> trigger_word;
  std::vector<std::string> sender_group_ids;
};

// One registered bot as the inbound router sees it.
struct BotView {
  std::string id;
  std::optional<ChannelBindingView> channel_binding;
};

// What the bridge and the outbox use of the bot registry; start-up connects it to the bot manager.
struct BotHooks {
  std::function<async::Task<std::vector<BotView>>()> list_bots;
  std::function<async::Task<void>(std::string bot_id)> complete_processing;
  std::function<async::Task<void>(std::string bot_id, std::string error)> set_last_error;
};

struct ChannelEntry {
  std::shared_ptr<ChannelClient> client;
  std::string name;
  std::string platform;
};

class ChannelBridge : public std::enable_shared_from_this<ChannelBridge> {
 public:
  // Builds the bridge and starts its inbound router task. `clients` are the chat services it can
  // open (the build's own by default).
  static std::shared_ptr<ChannelBridge> create(const ipc::AppHandle& app, BotHooks bots,
                                               std::shared_ptr<SenderPolicyState> sender_policy,
                                               std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                               ChannelSettings settings = ChannelSettings::from_env(),
                                               ClientRegistry clients = builtin_channel_clients());

  async::Task<Result<ChannelStatus>> open_channel(std::string id, std::string name, std::string platform,
                                                  std::optional<std::string> token,
                                                  std::optional<std::string> trigger_word, bool allow_pairing);
  async::Task<Status> close_channel(std::string id);
  async::Task<std::vector<ChannelStatus>> channel_statuses();
  async::Task<Result<ChannelStatus>> channel_status(std::string id);
  // A channel that is not open is a transient failure (it may be reconnecting).
  async::Task<SendResult> send_message(std::string channel_id, std::string chat_id, std::string text);
  async::Task<SendResult> send_approval_request(std::string channel_id, std::string chat_id,
                                                ChannelApprovalRequest request);
  async::Task<Status> send_typing(std::string channel_id, std::string chat_id);

  // The sending side of the inbound queue (connectors and tests).
  const std::shared_ptr<async::Channel<InboundChannelMessage>>& inbound() const { return inbound_; }
  // The application, while it exists (the bridge lives in its registry and does not keep it).
  std::optional<ipc::AppHandle> app() const { return app_.lock(); }
  const BotHooks& bots() const { return bots_; }
  const ChannelSettings& settings() const { return settings_; }

  // Handles one message to the end (the router's body; tests call it directly).
  async::Task<void> handle_inbound_message(InboundChannelMessage message);

  // Closes the inbound queue, which ends the router.
  ~ChannelBridge();  // NOLINT(bugprone-exception-escape): only a failed lock or allocation can throw

 private:
  ChannelBridge() = default;
  // The router: takes each queued message to the bridge while the bridge exists.
  static async::Task<void> run_inbound_loop(std::weak_ptr<ChannelBridge> bridge,
                                            std::shared_ptr<async::Channel<InboundChannelMessage>> inbound);
  // The client of `channel_id`, or none when it is not open.
  async::Task<std::shared_ptr<ChannelClient>> connected_client(const std::string& channel_id);

  // Sends an event to the application's front-end; nothing once the application is gone.
  void emit_event(std::string_view event, const json::OrderedJson& payload) const {
    if (const auto app = app_.lock()) app->emit(event, payload);
  }

  ipc::WeakAppHandle app_;
  BotHooks bots_;
  std::shared_ptr<SenderPolicyState> sender_policy_;
  std::shared_ptr<sync::SyncRuntimeState> sync_state_;
  ChannelSettings settings_;
  ClientRegistry clients_;
  async::AsyncMutex table_mu_;
  std::unordered_map<std::string, ChannelEntry> table_;
  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound_;
};

// The recent conversation of a bot in a chat (delivered outbox rows of the last six hours).
async::Task<std::optional<std::string>> lookup_reply_context(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                             std::string channel_id, std::string chat_id,
                                                             std::string bot_id, bool single_bot);

}  // namespace vf::channels
