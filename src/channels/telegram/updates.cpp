#include "channels/telegram/internal/telegram.hpp"

#include <fmt/format.h>

#include "channels/telegram/internal/api.hpp"
#include "core/log.hpp"

namespace vf::channels::telegram {

using vf::json::Json;
namespace {

constexpr auto kPollTimeout = std::chrono::seconds(35);
constexpr auto kPollPause = std::chrono::seconds(5);
constexpr auto kQuickEmptyPoll = std::chrono::seconds(1);
constexpr auto kQuickPollPause = std::chrono::milliseconds(250);

}  // namespace

async::Task<std::optional<std::int64_t>> handle_updates(const TelegramClient& client, const std::string& channel_id,
                                                        std::vector<TelegramUpdate> updates,
                                                        std::optional<std::int64_t> offset,
                                                        async::Channel<InboundChannelMessage>& inbound) {
  for (auto& update : updates) {
    offset = update.update_id + 1;
    if (!update.message) continue;
    auto& m = *update.message;
    if (m.from && m.from->is_bot) continue;
    const std::optional<std::string>& chosen = m.text ? m.text : m.caption;
    if (!chosen || chosen->empty()) continue;
    if (chosen->starts_with("/chatid")) {
      const Json body{{"chat_id", m.chat.id},
                      {"text", fmt::format("Chat ID: `{}`\nUse this ID to bind an agent to this chat.", m.chat.id)},
                      {"parse_mode", "Markdown"}};
      auto request = post_json(client, "sendMessage", body);
      auto reply = co_await perform(std::move(request), client.token);
      (void)reply;  // a notice the user may miss; the update is handled either way
      continue;
    }
    InboundChannelMessage msg;
    msg.channel_id = channel_id;
    msg.platform = "telegram";
    msg.chat_id = fmt::format("tg:{}", m.chat.id);
    msg.sender = m.from ? fmt::format("{}", m.from->id) : std::string();
    msg.sender_name = m.from ? (m.from->username ? *m.from->username : m.from->first_name) : std::string("Unknown");
    msg.prompt = *chosen;
    co_await inbound.send(std::move(msg));
  }
  co_return offset;
}

async::Task<void> run_telegram_polling(std::shared_ptr<const TelegramClient> client, std::string channel_id,
                                       std::string bot_name,
                                       std::shared_ptr<async::Channel<InboundChannelMessage>> inbound, StopFlag stop,
                                       PollReport report) {
  std::optional<std::int64_t> offset;
  auto tell = [&](std::optional<std::string> outage) {
    if (report && !stop->load()) report(std::move(outage));
  };
  for (;;) {
    if (stop->load()) {
      VF_LOG_INFO(kTarget, "[telegram] {} polling stopped", bot_name);
      co_return;
    }
    std::string url = client->method_url("getUpdates") + "?timeout=30";
    if (offset) url += fmt::format("&offset={}", *offset);
    http::Request r;
    r.url = std::move(url);
    r.limits.total = kPollTimeout;
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await perform(std::move(r), client->token);
    if (!reply) {
      VF_LOG_WARN(kTarget, "[telegram] polling error: {}", reply.error());
      tell("Cannot reach Telegram: " + reply.error());
      co_await async::sleep_for(kPollPause);
      continue;
    }
    auto decoded = json::from_text<TelegramUpdatesResponse>(reply->body);
    if (!decoded || !decoded->ok || !decoded->result) {
      // A refused or unreadable poll (a revoked token, a conflicting poller) would repeat at
      // once; back off like a transport failure.
      const std::string why = !decoded       ? "Invalid Telegram response: " + decoded.error()
                              : !decoded->ok ? decoded->description.value_or("Unknown error")
                                             : std::string("No updates returned");
      VF_LOG_WARN(kTarget, "[telegram] polling error: {}", http::redact(why, client->token));
      tell("Telegram refused to deliver updates: " + http::redact(why, client->token));
      co_await async::sleep_for(kPollPause);
      continue;
    }
    tell(std::nullopt);
    const bool empty = decoded->result->empty();
    offset = co_await handle_updates(*client, channel_id, std::move(*decoded->result), offset, *inbound);
    // A service that answers an empty poll at once (it does not hold the request) would make this
    // loop spin; pace such polls.
    if (empty && std::chrono::steady_clock::now() - started < kQuickEmptyPoll)
      co_await async::sleep_for(kQuickPollPause);
  }
}

}  // namespace vf::channels::telegram
