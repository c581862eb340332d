#include "channels/telegram/telegram.hpp"

#include <fmt/format.h>

#include "channels/http.hpp"
#include "channels/split.hpp"
#include "core/log.hpp"

namespace vf::channels::telegram {

using vf::json::Json;
namespace {

constexpr const char* kTarget = "rovodo_zozuv_oro::channels::telegram";
constexpr auto kPollTimeout = std::chrono::seconds(35);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::seconds(5);
constexpr auto kQuickEmptyPoll = std::chrono::seconds(1);
constexpr auto kQuickPollPause = std::chrono::milliseconds(250);

async::Task<Result<HttpResponse>> perform(HttpRequest request, std::string token) {
  auto fn = [request = std::move(request)] { return http_perform(request); };
  auto result = co_await async::run_blocking(std::move(fn));
  if (!result) co_return fail(redact(result.error(), token));
  co_return result;
}

HttpRequest post_json(const TelegramClient& client, std::string_view method, const Json& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = client.method_url(method);
  r.headers = {"Content-Type: application/json"};
  r.body = json::dump_compact(body);
  r.timeout = kRequestTimeout;
  return r;
}

// Reads a reply of a call whose result is not used: ok:false (or an error status without a
// readable envelope) is a refusal.
Status check_reply(const HttpResponse& reply) {
  struct Envelope {
    bool ok = false;
    std::optional<std::string> description;
  };
  auto parsed = Json::parse(reply.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean()) {
    if (parsed["ok"].get<bool>()) return {};
    if (parsed.contains("description") && parsed["description"].is_string())
      return fail(parsed["description"].get<std::string>());
    return fail("Unknown error");
  }
  if (reply.status >= 200 && reply.status < 300) return {};
  return failf("HTTP status {}", reply.status);
}

std::string strip_tg(std::string chat_id) {
  if (chat_id.starts_with("tg:")) chat_id.erase(0, 3);
  return chat_id;
}

}  // namespace

std::string TelegramClient::method_url(std::string_view method) const {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bot" + token + "/" + std::string(method);
}

std::string no_bot_info_error() { return "No bot info returned"; }

std::string bot_display_name(const TelegramBotInfo& info) { return info.username ? *info.username : info.first_name; }

async::Task<Result<TelegramBotInfo>> get_me(std::shared_ptr<const TelegramClient> client) {
  HttpRequest r;
  r.url = client->method_url("getMe");
  r.timeout = kRequestTimeout;
  auto reply = co_await perform(std::move(r), client->token);
  if (!reply) co_return fail("Failed to connect to Telegram: " + reply.error());
  auto decoded = json::from_text<TelegramMeResponse>(reply->body);
  if (!decoded) co_return fail("Invalid Telegram response: " + decoded.error());
  if (!decoded->ok) co_return fail(decoded->description ? *decoded->description : "Unknown error");
  if (!decoded->result) co_return fail(no_bot_info_error());
  co_return std::move(*decoded->result);
}

std::vector<std::string> split_telegram_message(std::string_view text, std::size_t limit) {
  return split_message(text, limit);
}

async::Task<Status> telegram_send_message(std::shared_ptr<const TelegramClient> client, std::string chat_id,
                                          std::string text) {
  const std::string chat = strip_tg(std::move(chat_id));
  for (const auto& piece : split_telegram_message(text, 4096)) {
    auto request = post_json(*client, "sendMessage", Json{{"chat_id", chat}, {"text", piece}, {"parse_mode", "Markdown"}});
    auto reply = co_await perform(std::move(request), client->token);
    if (!reply) co_return fail("Failed to send Telegram message: " + reply.error());
    if (auto ok = check_reply(*reply); !ok) co_return fail("Failed to send Telegram message: " + ok.error());
  }
  co_return Status{};
}

async::Task<void> telegram_send_typing(std::shared_ptr<const TelegramClient> client, std::string chat_id) {
  auto request = post_json(*client, "sendChatAction", Json{{"chat_id", strip_tg(std::move(chat_id))}, {"action", "typing"}});
  auto reply = co_await perform(std::move(request), client->token);
  (void)reply;
}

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
      (void)reply;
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
                                      std::string bot_name, std::shared_ptr<async::Channel<InboundChannelMessage>> inbound,
                                      StopFlag stop) {
  std::optional<std::int64_t> offset;
  for (;;) {
    if (stop->load()) {
      VF_LOG_INFO(kTarget, "[telegram] {} polling stopped", bot_name);
      co_return;
    }
    std::string url = client->method_url("getUpdates") + "?timeout=30";
    if (offset) url += fmt::format("&offset={}", *offset);
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = kPollTimeout;
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await perform(std::move(r), client->token);
    if (!reply) {
      VF_LOG_WARN(kTarget, "[telegram] polling error: {}", reply.error());
      co_await async::sleep_for(kPollPause);
      continue;
    }
    auto decoded = json::from_text<TelegramUpdatesResponse>(reply->body);
    if (!decoded || !decoded->ok || !decoded->result) {
      // A refused or unreadable poll (a revoked token, a conflicting poller) would repeat at
      // once; back off like a transport failure.
      const std::string why = !decoded                  ? "Invalid Telegram response: " + decoded.error()
                              : !decoded->ok            ? decoded->description.value_or("Unknown error")
                                                        : std::string("No updates returned");
      VF_LOG_WARN(kTarget, "[telegram] polling error: {}", redact(why, client->token));
      co_await async::sleep_for(kPollPause);
      continue;
    }
    const bool empty = decoded->result->empty();
    offset = co_await handle_updates(*client, channel_id, std::move(*decoded->result), offset, *inbound);
    // A service that answers an empty poll at once (it does not hold the request) would make this
    // loop spin; pace such polls.
    if (empty && std::chrono::steady_clock::now() - started < kQuickEmptyPoll) co_await async::sleep_for(kQuickPollPause);
  }
}

}  // namespace vf::channels::telegram
