// The bridge's table of open channels and the sends through them; the inbound queue's router is in
// inbound.cpp.
#include "channels/bridge/bridge.hpp"

#include "ipc/event_names.hpp"

namespace vf::channels {
namespace {

ChannelStatus closed_status(const std::string& id, const ChannelEntry& entry) {
  return ChannelStatus{id, entry.name, entry.platform, false, std::nullopt, std::nullopt};
}

}  // namespace

std::shared_ptr<ChannelBridge> ChannelBridge::create(const ipc::AppHandle& app, BotHooks bots,
                                                     std::shared_ptr<SenderPolicyState> sender_policy,
                                                     std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                     ChannelSettings settings, ClientRegistry clients) {
  std::shared_ptr<ChannelBridge> bridge(new ChannelBridge());
  bridge->clients_ = std::move(clients);
  bridge->inbound_ = std::make_shared<async::Channel<InboundChannelMessage>>(kInboundQueueCapacity);
  bridge->app_ = ipc::WeakAppHandle(app);
  bridge->bots_ = std::move(bots);
  bridge->sender_policy_ = std::move(sender_policy);
  bridge->sync_state_ = std::move(sync_state);
  bridge->settings_ = std::move(settings);
  // The router holds the queue, not the bridge: a bridge that goes away closes the queue and the
  // router ends, so neither keeps the other alive.
  async::spawn_detached(run_inbound_loop(bridge, bridge->inbound_), "channel-inbound");
  return bridge;
}

// close() throws only if locking its mutex or posting a waker fails (std::system_error, std::bad_alloc), which leaves
// nothing a destructor could mend.
// NOLINTNEXTLINE(bugprone-exception-escape): only a failed lock or allocation can throw
ChannelBridge::~ChannelBridge() {
  if (inbound_) inbound_->close();
}

async::Task<Result<ChannelStatus>> ChannelBridge::open_channel(std::string id, std::string name, std::string platform,
                                                               std::optional<std::string> token,
                                                               std::optional<std::string> trigger_word,
                                                               bool allow_pairing) {
  (void)trigger_word;  // the trigger word is applied by the agent's binding, not the channel
  auto closed = co_await close_channel(id);
  (void)closed;  // the closed status is replaced by the one the new channel reports
  const ClientFactory* factory = clients_.find(platform);
  if (!factory && platform != "veldra_mobile") co_return fail("Unknown platform: " + platform);
  if (!factory) co_return ChannelStatus{id, name, platform, true, std::nullopt, std::nullopt};
  ClientStart start{id, std::move(token), settings_, inbound_, allow_pairing, name, {}, sync_state_};
  start.emit = [weak = app_](std::string_view event, const json::OrderedJson& payload) {
    if (const auto app = weak.lock()) app->emit(event, payload);
  };
  auto client = (*factory)(std::move(start));
  VF_CO_TRY_VOID(co_await client->connect());
  if (client->declined()) co_return ChannelStatus{id, name, platform, false, std::nullopt, std::nullopt};
  ChannelStatus status = co_await client->status();
  status.id = id;
  status.name = name;
  if (platform != "whatsapp") status.connected = true;
  std::optional<ChannelEntry> replaced;
  {
    auto guard = co_await table_mu_.lock();
    auto it = table_.find(id);
    if (it != table_.end()) {
      replaced = std::move(it->second);
      table_.erase(it);
    }
    table_.emplace(id, ChannelEntry{std::move(client), name, platform});
  }
  // An open of the same id that finished in between: its connection is stopped, not leaked.
  if (replaced) co_await replaced->client->stop();
  emit_event(ipc::events::kChannelStatus, json::to_ordered(status));
  co_return status;
}

async::Task<Status> ChannelBridge::close_channel(std::string id) {
  auto guard = co_await table_mu_.lock();
  auto it = table_.find(id);
  if (it == table_.end()) co_return fail("No channel with id: " + id);
  ChannelEntry entry = std::move(it->second);
  table_.erase(it);
  co_await entry.client->stop();
  emit_event(ipc::events::kChannelStatus, json::to_ordered(closed_status(id, entry)));
  co_return Status{};
}

async::Task<std::vector<ChannelStatus>> ChannelBridge::channel_statuses() {
  std::vector<ChannelStatus> out;
  auto guard = co_await table_mu_.lock();
  for (const auto& [id, entry] : table_) {
    ChannelStatus s = co_await entry.client->status();
    s.id = id;
    s.name = entry.name;
    out.push_back(std::move(s));
  }
  co_return out;
}

async::Task<Result<ChannelStatus>> ChannelBridge::channel_status(std::string id) {
  auto guard = co_await table_mu_.lock();
  auto it = table_.find(id);
  if (it == table_.end()) co_return fail("No channel with id: " + id);
  ChannelStatus s = co_await it->second.client->status();
  s.id = id;
  s.name = it->second.name;
  co_return s;
}

async::Task<std::shared_ptr<ChannelClient>> ChannelBridge::connected_client(const std::string& channel_id) {
  auto guard = co_await table_mu_.lock();
  auto it = table_.find(channel_id);
  if (it == table_.end()) co_return nullptr;
  co_return it->second.client;
}

// The platform calls run outside the table lock, so a slow chat service never holds up the
// other channels.
async::Task<SendResult> ChannelBridge::send_message(std::string channel_id, std::string chat_id, std::string text) {
  auto client = co_await connected_client(channel_id);
  if (!client) co_return unconnected_failure("No connected channel with id " + channel_id);
  co_return co_await client->send_message(std::move(chat_id), std::move(text));
}

async::Task<SendResult> ChannelBridge::send_approval_request(std::string channel_id, std::string chat_id,
                                                             ChannelApprovalRequest request) {
  auto client = co_await connected_client(channel_id);
  if (!client) co_return unconnected_failure("No connected channel with id " + channel_id);
  co_return co_await client->send_approval(std::move(chat_id), std::move(request));
}

async::Task<Status> ChannelBridge::send_typing(std::string channel_id, std::string chat_id) {
  auto client = co_await connected_client(channel_id);
  if (!client) co_return fail("No connected channel with id " + channel_id);
  co_return co_await client->send_typing(std::move(chat_id));
}

}  // namespace vf::channels
