// The bridge's inbound end: the router of the inbound queue, each message matched to the agents
// bound to its chat, passed through their sender policies and reported to the page.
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

// Finds the conversation an agent last wrote from in this chat. A row's time is sent_at, else
// updated_at, else created_at, and it is compared as text with an ISO UTC cutoff. The bot's own
// rows sort ahead of the system bot's whatever their age: an own row five hours old beats a system
// row one minute old. Parameter 5 switches the system rows on or off.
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

// Messages are handled strictly one after another: the next is not received until the current one
// has been through every lookup, so the reports reach the page in queue order.
async::Task<void> ChannelBridge::run_inbound_loop(std::weak_ptr<ChannelBridge> bridge,
                                                  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound) {
  for (;;) {
    auto message = co_await inbound->recv();
    if (!message) co_return;
    // The strong reference is taken per message and dropped at the end of the turn, so the bridge
    // stays whole during handling yet can still be destroyed while the router waits. A message
    // received after the bridge has gone is dropped.
    auto self = bridge.lock();
    if (!self) co_return;
    co_await self->handle_inbound_message(std::move(*message));
  }
}

// Narrows the bots in stages: bound to the chat, then admitting the sender, then having a prompt
// to run. When a stage leaves none, only a WhatsApp message is still reported to the page; on
// other platforms it ends there.
async::Task<void> ChannelBridge::handle_inbound_message(InboundChannelMessage message) {
  VF_LOG_INFO(kTarget, "[bridge] inbound: platform={} sender={} prompt={}", message.platform, message.sender_name,
              text::truncate_utf8(message.prompt, 50));
  // The id has to be filled in before the matching below, because both the binding match and the
  // sender's identity key use it. It stays empty when no open channel has this platform. The lock
  // ends with this block, so the later lookups do not hold up the table.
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
  // The hook is empty when there is no bot manager; the message then counts as bound to no bot.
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
  // These pointers lead into `bound`, which must not grow or shrink from here on.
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
  // Counts the admitted bots, not the bound ones: with three bound and one admitted it is true,
  // and the lookup may then also use a context left by the system bot. With two admitted, such a
  // row could belong to either.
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
    // No prompt means this message is not for this bot; the others are still tried.
    if (!prompt) continue;
    entries.push_back(Entry{bot->id, std::move(*prompt), std::move(context)});
  }
  if (entries.empty()) {
    if (whatsapp) emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
    co_return;
  }
  // One report for the message, then one prompt per entry: two entries give three events, with the
  // message first.
  emit_event(ipc::events::kChannelMessage, json::to_ordered(message));
  for (auto& e : entries)
    emit_event(ipc::events::kBotPrompt,
               json::to_ordered(BotPromptEvent{e.bot_id, e.prompt, message.sender, message.sender_name, message.chat_id,
                                               message.channel_id, e.conversation_id}));
}

// Every failure gives no context rather than an error, so a database problem costs the agent its
// earlier conversation but never the message itself.
async::Task<std::optional<std::string>> lookup_reply_context(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                             std::string channel_id, std::string chat_id,
                                                             std::string bot_id, bool single_bot) {
  std::string channel(text::trim(channel_id)), chat(text::trim(chat_id)), bot(text::trim(bot_id));
  if (channel.empty() || chat.empty() || bot.empty()) co_return std::nullopt;
  if (sync_state) co_await sync_state->wait_for_background_work_enabled();
  // Captures copies, since the query runs through run_blocking and not in this coroutine's own
  // body.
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
    // A step that succeeds without a row is the ordinary case of no recent conversation, so it is
    // not logged.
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
