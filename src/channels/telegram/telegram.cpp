#include "channels/telegram/internal/telegram.hpp"

#include <mutex>

#include "channels/internal/prompt.hpp"
#include "channels/telegram/internal/api.hpp"
#include "core/log.hpp"
#include "ipc/event_names.hpp"

namespace vf::channels::telegram {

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
