#include "channels/bridge/bridge.hpp"

#include <fmt/format.h>

#include "bots/approval_reply.hpp"
#include "channels/bot_prompt.hpp"
#include "channels/internal/prompt.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "db/pool.hpp"
#include "ipc/event_names.hpp"
#include "policies/sender.hpp"

namespace vf::channels {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::bridge";
constexpr std::string_view kContextTarget = "rovodo_zozuv_oro::channels::bridge::context";

ChannelStatus closed_status(const std::string& id, const ChannelEntry& entry) {
  return ChannelStatus{id, entry.name, entry.platform, false, std::nullopt, std::nullopt};
}

constexpr std::string_view kContextQuery =
    "SELECT context_conversation_id FROM outbound_channel_messages\n"
    "WHERE channel_id = ?1\n"
    "AND chat_id = ?2\n"
    "AND status = 'sent'\n"
    "AND context_conversation_id IS NOT NULL\n"
    "AND trim(context_conversation_id) != ''\n"
    "AND COALESCE(sent_at, updated_at, created_at) >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?3)\n"
    "AND (bot_id = ?4 OR (?5 = 1 AND bot_id = ?6))\n"
    "ORDER BY CASE WHEN bot_id = ?4 THEN 0 ELSE 1 END,\n"
    "COALESCE(sent_at, updated_at, created_at) DESC,\n"
    "created_at DESC\n"
    "LIMIT 1";

}  // namespace

void ChannelBridge::emit_event(std::string_view event, const json::OrderedJson& payload) const {
  if (const auto app = app_.lock()) app->emit(event, payload);
}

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

async::Task<void> ChannelBridge::run_inbound_loop(std::weak_ptr<ChannelBridge> bridge,
                                                  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound) {
  for (;;) {
    auto message = co_await inbound->recv();
    if (!message) co_return;
    auto self = bridge.lock();
    if (!self) co_return;
    co_await self->handle_inbound_message(std::move(*message));
  }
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

async::Task<void> ChannelBridge::handle_inbound_message(InboundChannelMessage message) {
  VF_LOG_INFO(kTarget, "[bridge] inbound: platform={} sender={} prompt={}", message.platform, message.sender_name,
              text::truncate_utf8(message.prompt, 50));
  if (message.channel_id.empty()) {
    auto guard = co_await table_mu_.lock();
    for (const auto& [id, entry] : table_) {
      if (entry.platform == message.platform) {
        message.channel_id = id;
        break;
      }
    }
  }
  if (message.platform == "whatsapp" && !message.is_self_chat) {
    VF_LOG_INFO(kTarget, "[bridge] ignored WhatsApp message outside the paired account's own chat: {}",
                message.chat_id);
    co_return;
  }
  // Every report of the message carries its reading as an approval reply, so the page never
  // parses the text.
  message.approval_reply = bots::parse_approval_reply(message.prompt);
  std::vector<BotView> bound;
  if (bots_.list_bots) {
    auto bots = co_await bots_.list_bots();
    for (auto& bot : bots) {
      if (!bot.channel_binding) continue;
      const auto& b = *bot.channel_binding;
      policies::BindingTarget target{b.channel_id, b.platform, b.chat_id};
      policies::MessageOrigin origin{message.channel_id, message.platform, message.chat_id, message.is_self_chat};
      if (policies::channel_binding_matches(target, origin)) bound.push_back(std::move(bot));
    }
  }
  const bool whatsapp = message.platform == "whatsapp";
  if (bound.empty()) {
    if (whatsapp) emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
    co_return;
  }
  std::vector<const BotView*> admitted;
  for (const auto& bot : bound) {
    auto groups = bot.channel_binding->sender_group_ids;
    const bool allowed = co_await is_sender_allowed(*sender_policy_, std::move(groups), message.platform,
                                                    message.channel_id, message.sender);
    if (allowed) {
      admitted.push_back(&bot);
    } else {
      VF_LOG_INFO(kTarget, "[bridge] sender {} denied for bot {} in chat {}", message.sender, bot.id, message.chat_id);
    }
  }
  // An approval reply is reported, not prompted, and only when a bot of this chat admits the
  // sender: whoever may not talk to the bots may not approve or deny their actions either.
  if (message.approval_reply) {
    if (!admitted.empty() || whatsapp) emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
    co_return;
  }
  const bool single_bot = admitted.size() == 1;
  struct Entry {
    std::string bot_id;
    std::string prompt;
    std::optional<std::string> conversation_id;
  };
  std::vector<Entry> entries;
  for (const BotView* bot : admitted) {
    auto context = co_await lookup_reply_context(sync_state_, message.channel_id, message.chat_id, bot->id, single_bot);
    auto prompt = build_bot_prompt(message.platform, message.prompt, bot->channel_binding->trigger_word,
                                   message.mentioned_bot, context.has_value());
    if (!prompt) continue;
    entries.push_back(Entry{bot->id, std::move(*prompt), std::move(context)});
  }
  if (entries.empty()) {
    if (whatsapp) emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
    co_return;
  }
  emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
  for (auto& e : entries)
    emit_event(ipc::events::kBotPrompt,
               json::to_ordered(BotPromptEvent{e.bot_id, e.prompt, message.sender, message.sender_name, message.chat_id,
                                               message.channel_id, e.conversation_id}));
}

async::Task<std::optional<std::string>> lookup_reply_context(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                             std::string channel_id, std::string chat_id,
                                                             std::string bot_id, bool single_bot) {
  std::string channel(text::trim(channel_id)), chat(text::trim(chat_id)), bot(text::trim(bot_id));
  if (channel.empty() || chat.empty() || bot.empty()) co_return std::nullopt;
  if (sync_state) co_await sync_state->wait_for_background_work_enabled();
  auto lookup = [channel, chat, bot, single_bot]() -> std::optional<std::string> {
    auto conn = db::pooled_app_connection();
    if (!conn) return std::nullopt;
    auto st = (*conn)->prepare(kContextQuery);
    if (!st) {
      VF_LOG_DEBUG(kContextTarget, "[bridge] channel context lookup skipped: {}", st.error());
      return std::nullopt;
    }
    const std::string window = fmt::format("-{} seconds", 21600);
    st->bind(1, channel).bind(2, chat).bind(3, window).bind(4, bot).bind(5, single_bot ? 1 : 0).bind(6, kSystemBotId);
    auto row = st->step();
    if (!row) {
      VF_LOG_DEBUG(kContextTarget, "[bridge] channel context lookup skipped: {}", row.error());
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    if (st->column_type(0) != db::ValueType::Text) {
      VF_LOG_DEBUG(kContextTarget, "[bridge] channel context lookup skipped: {}", "column is not text");
      return std::nullopt;
    }
    return st->column_string(0);
  };
  co_return co_await async::run_blocking(std::move(lookup));
}

}  // namespace vf::channels
