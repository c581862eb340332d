// Telegram Bot API connector: the connect check and channel client (telegram.cpp), the long-poll
// task (updates.cpp), sends and typing signals (send.cpp), over the requests of api.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/internal/client.hpp"
#include "channels/internal/records.hpp"
#include "core/async/async.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::channels::telegram {

struct TelegramBotInfo {
  std::string first_name;
  std::optional<std::string> username;
};
VF_JSON_RECORD(TelegramBotInfo, VF_FIELD(first_name), VF_OPTIONAL(username));

struct TelegramUser {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::optional<std::string> username;
};
VF_JSON_RECORD(TelegramUser, VF_FIELD(id), VF_FIELD(is_bot), VF_FIELD(first_name), VF_OPTIONAL(username));

struct TelegramChat {
  std::int64_t id = 0;
};
VF_JSON_RECORD(TelegramChat, VF_FIELD(id));

struct TelegramMessage {
  std::optional<std::string> text;
  std::optional<std::string> caption;
  TelegramChat chat;
  std::optional<TelegramUser> from;
};
VF_JSON_RECORD(TelegramMessage, VF_OPTIONAL(text), VF_OPTIONAL(caption), VF_FIELD(chat), VF_OPTIONAL(from));

struct TelegramUpdate {
  std::int64_t update_id = 0;
  std::optional<TelegramMessage> message;
};
VF_JSON_RECORD(TelegramUpdate, VF_FIELD(update_id), VF_OPTIONAL(message));

struct TelegramMeResponse {
  bool ok = false;
  std::optional<std::string> description;
  std::optional<TelegramBotInfo> result;
};
VF_JSON_RECORD(TelegramMeResponse, VF_FIELD(ok), VF_OPTIONAL(description), VF_OPTIONAL(result));

struct TelegramUpdatesResponse {
  bool ok = false;
  std::optional<std::string> description;
  std::optional<std::vector<TelegramUpdate>> result;
};
VF_JSON_RECORD(TelegramUpdatesResponse, VF_FIELD(ok), VF_OPTIONAL(description), VF_OPTIONAL(result));

// The bot's connection: base address and token, shared by the adapter and its poll task, and the
// kept-alive connection its sends go over (the long poll has its own).
struct TelegramClient {
  std::string api_base;
  std::string token;
  std::shared_ptr<http::ConnectionCache> connections = std::make_shared<http::ConnectionCache>();
  std::string method_url(std::string_view method) const;
};

std::string no_bot_info_error();
std::string bot_display_name(const TelegramBotInfo& info);

// getMe: the bot's identity, or the connect error texts.
async::Task<Result<TelegramBotInfo>> get_me(std::shared_ptr<const TelegramClient> client);

// One-shot stop signal of a poll task.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Told after each poll: the outage text while polls fail, nothing once one works again.
using PollReport = std::function<void(std::optional<std::string> outage)>;

// Long-polls getUpdates until `stop` is set, answering "/chatid" and forwarding messages.
async::Task<void> run_telegram_polling(std::shared_ptr<const TelegramClient> client, std::string channel_id,
                                       std::string bot_name,
                                       std::shared_ptr<async::Channel<InboundChannelMessage>> inbound, StopFlag stop,
                                       PollReport report);

// Applies one batch of updates; returns the next offset (tests drive it directly).
async::Task<std::optional<std::int64_t>> handle_updates(const TelegramClient& client, const std::string& channel_id,
                                                        std::vector<TelegramUpdate> updates,
                                                        std::optional<std::int64_t> offset,
                                                        async::Channel<InboundChannelMessage>& inbound);

// Sends the text in pieces of at most 4096 bytes, as Markdown; a piece whose Markdown Telegram
// cannot parse goes once more as plain text. A failure keeps its class and, after earlier pieces
// went out, carries the part not yet sent.
async::Task<SendResult> telegram_send_message(std::shared_ptr<const TelegramClient> client, std::string chat_id,
                                              std::string text);
// Never fails: the outcome of sendChatAction is not examined.
async::Task<void> telegram_send_typing(std::shared_ptr<const TelegramClient> client, std::string chat_id);

// The Telegram channel client: getMe on connect, then the long-poll task until stopped.
std::shared_ptr<ChannelClient> make_telegram_client(ClientStart start);

}  // namespace vf::channels::telegram
