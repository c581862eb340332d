#include "channels/telegram/internal/telegram.hpp"

#include <fmt/format.h>

#include <mutex>

#include "channels/internal/prompt.hpp"
#include "channels/internal/split.hpp"
#include "core/http/client.hpp"
#include "core/log.hpp"
#include "ipc/event_names.hpp"

namespace vf::channels::telegram {

using vf::json::Json;
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::telegram";
constexpr auto kPollTimeout = std::chrono::seconds(35);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::seconds(5);
constexpr auto kQuickEmptyPoll = std::chrono::seconds(1);
constexpr auto kQuickPollPause = std::chrono::milliseconds(250);

// The answer, or the transfer's error with its text cleared of the token.
async::Task<http::Outcome<http::Response>> perform_request(http::Request request, std::string token) {
  auto fn = [request = std::move(request)] { return http::perform(request); };
  auto result = co_await async::run_blocking(std::move(fn));
  if (!result) result.error().text = http::redact(std::move(result.error().text), token);
  co_return result;
}

async::Task<Result<http::Response>> perform(http::Request request, std::string token) {
  auto result = co_await perform_request(std::move(request), std::move(token));
  if (!result) co_return fail(std::move(result.error().text));
  co_return std::move(*result);
}

http::Request post_json(const TelegramClient& client, std::string_view method, const Json& body) {
  http::Request r;
  r.method = "POST";
  r.url = client.method_url(method);
  r.headers = {"Content-Type: application/json"};
  r.body = json::dump_compact(body);
  r.limits.total = kRequestTimeout;
  r.connections = client.connections;
  return r;
}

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

std::string TelegramClient::method_url(std::string_view method) const {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bot" + token + "/" + std::string(method);
}

std::string no_bot_info_error() { return "No bot info returned"; }

std::string bot_display_name(const TelegramBotInfo& info) { return info.username ? *info.username : info.first_name; }

async::Task<Result<TelegramBotInfo>> get_me(std::shared_ptr<const TelegramClient> client) {
  http::Request r;
  r.url = client->method_url("getMe");
  r.limits.total = kRequestTimeout;
  auto reply = co_await perform(std::move(r), client->token);
  if (!reply) co_return fail("Failed to connect to Telegram: " + reply.error());
  auto decoded = json::from_text<TelegramMeResponse>(reply->body);
  if (!decoded) co_return fail("Invalid Telegram response: " + decoded.error());
  if (!decoded->ok) co_return fail(decoded->description ? *decoded->description : "Unknown error");
  if (!decoded->result) co_return fail(no_bot_info_error());
  co_return std::move(*decoded->result);
}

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

namespace {

// Whether the channel's polls reach the service: while they fail its status is not connected and
// carries the outage, and each change is announced.
class PollHealth {
 public:
  explicit PollHealth(const ClientStart& start) : id_(start.channel_id), name_(start.name), emit_(start.emit) {}
  std::string bot_name;  // set before the poll task starts

  std::optional<std::string> outage() {
    std::lock_guard lock(mu_);
    return outage_;
  }

  void report(std::optional<std::string> outage) {
    {
      std::lock_guard lock(mu_);
      if (outage_ == outage) return;
      outage_ = outage;
    }
    if (outage) VF_LOG_WARN(kTarget, "[telegram] channel {} is down: {}", id_, *outage);
    else VF_LOG_INFO(kTarget, "[telegram] channel {} polls again", id_);
    if (!emit_) return;
    ChannelStatus s{id_, name_, "telegram", !outage, bot_name, std::move(outage)};
    emit_(ipc::events::kChannelStatus, json::to_ordered(s));
  }

 private:
  std::string id_, name_;
  std::function<void(std::string_view, const json::OrderedJson&)> emit_;
  std::mutex mu_;
  std::optional<std::string> outage_;
};

class TelegramChannel final : public ChannelClient {
 public:
  explicit TelegramChannel(ClientStart start)
      : start_(std::move(start)), health_(std::make_shared<PollHealth>(start_)) {}

  async::Task<Status> connect() override {
    if (!start_.token) co_return fail("Telegram requires a bot token");
    auto client = std::make_shared<const TelegramClient>(
        TelegramClient{start_.settings.telegram_api_base, *start_.token});
    VF_CO_TRY(auto info, co_await get_me(client));
    const std::string display = bot_display_name(info);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mu_);
      client_ = client;
      bot_name_ = display;
      stop_ = stop;
    }
    health_->bot_name = display;
    PollReport report = [health = health_](std::optional<std::string> outage) { health->report(std::move(outage)); };
    async::spawn_detached(
        run_telegram_polling(client, start_.channel_id, display, start_.inbound, stop, std::move(report)),
        "telegram-poll");
    co_return Status{};
  }

  async::Task<void> stop() override {
    std::lock_guard lock(mu_);
    if (auto stop = std::exchange(stop_, nullptr)) stop->store(true);
    client_.reset();
    co_return;
  }

  async::Task<ChannelStatus> status() override {
    std::optional<std::string> name;
    {
      std::lock_guard lock(mu_);
      name = bot_name_;
    }
    ChannelStatus s = client_status("telegram", std::move(name));
    if (auto outage = health_->outage()) {
      s.connected = false;
      s.error = std::move(outage);
    }
    co_return s;
  }

  async::Task<SendResult> send_message(std::string chat_id, std::string text) override {
    auto client = live();
    if (!client) co_return unconnected_failure("Telegram not connected");
    co_return co_await telegram_send_message(std::move(client), std::move(chat_id), std::move(text));
  }

  async::Task<SendResult> send_approval(std::string chat_id, ChannelApprovalRequest request) override {
    auto client = live();
    if (!client) co_return unconnected_failure("Telegram not connected");
    auto text = approval_message_text(request);
    co_return co_await telegram_send_message(std::move(client), std::move(chat_id), std::move(text));
  }

  async::Task<Status> send_typing(std::string chat_id) override {
    auto client = live();
    if (!client) co_return fail("Telegram not connected");
    co_await telegram_send_typing(std::move(client), std::move(chat_id));
    co_return Status{};
  }

 private:
  std::shared_ptr<const TelegramClient> live() {
    std::lock_guard lock(mu_);
    return client_;
  }

  ClientStart start_;
  std::mutex mu_;
  std::shared_ptr<const TelegramClient> client_;
  std::optional<std::string> bot_name_;
  StopFlag stop_;
  std::shared_ptr<PollHealth> health_;
};

}  // namespace

std::shared_ptr<ChannelClient> make_telegram_client(ClientStart start) {
  return std::make_shared<TelegramChannel>(std::move(start));
}

}  // namespace vf::channels::telegram
