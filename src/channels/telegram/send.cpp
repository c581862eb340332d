#include "channels/telegram/internal/telegram.hpp"

#include <fmt/format.h>

#include "channels/internal/split.hpp"
#include "channels/telegram/internal/api.hpp"
#include "core/log.hpp"

namespace vf::channels::telegram {

using vf::json::Json;
namespace {

// Reads the reply of a send: ok:false (or an error status without a readable envelope) is a
// refusal, classed by the envelope's error_code, else by the HTTP status.
SendResult check_send_reply(const http::Response& reply) {
  auto parsed = Json::parse(reply.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean()) {
    if (parsed["ok"].get<bool>()) return {};
    long code = reply.status;
    if (parsed.contains("error_code") && parsed["error_code"].is_number_integer())
      code = parsed["error_code"].get<long>();
    std::string why = parsed.contains("description") && parsed["description"].is_string()
                          ? parsed["description"].get<std::string>()
                          : std::string("Unknown error");
    return std::unexpected(SendFailure{http_failure_class(code), std::move(why)});
  }
  if (reply.status >= 200 && reply.status < 300) return {};
  return std::unexpected(SendFailure{http_failure_class(reply.status), fmt::format("HTTP status {}", reply.status)});
}

std::string strip_tg(std::string chat_id) {
  if (chat_id.starts_with("tg:")) chat_id.erase(0, 3);
  return chat_id;
}

// Telegram's answer to Markdown it cannot parse (an unbalanced `*`, `_`, backtick or `[`).
bool markdown_refused(const SendFailure& failure) {
  return failure.message.starts_with("Bad Request: can't parse entities");
}

// One sendMessage call and its reply.
async::Task<SendResult> send_piece(const TelegramClient& client, const std::string& chat, std::string_view piece,
                                   bool markdown) {
  Json body{{"chat_id", chat}, {"text", std::string(piece)}};
  if (markdown) body["parse_mode"] = "Markdown";
  // Named locals: g++ 12 destroys temporaries inside a co_await operand twice.
  auto request = post_json(client, "sendMessage", body);
  auto reply = co_await perform_request(std::move(request), client.token);
  if (!reply)
    co_return std::unexpected(
        SendFailure{transport_failure_class(reply.error().response_started), std::move(reply.error().text)});
  co_return check_send_reply(*reply);
}

}  // namespace

async::Task<SendResult> telegram_send_message(std::shared_ptr<const TelegramClient> client, std::string chat_id,
                                              std::string text) {
  const std::string chat = strip_tg(std::move(chat_id));
  for (const std::string_view piece : split_message_views(text, 4096)) {
    auto sent = co_await send_piece(*client, chat, piece, true);
    if (!sent && markdown_refused(sent.error())) {
      VF_LOG_INFO(kTarget, "[telegram] Markdown refused ({}); sending the piece as plain text", sent.error().message);
      sent = co_await send_piece(*client, chat, piece, false);
    }
    if (!sent) co_return partly_sent(with_context(std::move(sent), "Failed to send Telegram message: "), text, piece);
  }
  co_return SendResult{};
}

async::Task<void> telegram_send_typing(std::shared_ptr<const TelegramClient> client, std::string chat_id) {
  auto request = post_json(*client, "sendChatAction",
                           Json{{"chat_id", strip_tg(std::move(chat_id))}, {"action", "typing"}});
  auto reply = co_await perform(std::move(request), client->token);
  (void)reply;  // typing is a hint; a failed one is not worth reporting
}

}  // namespace vf::channels::telegram
