// Discord connector: a small REST client (libcurl) and gateway client (WebSocket over Beast,
// TLS for wss://), the event handler that turns gateway events into inbound messages, and the
// pure routing helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

namespace vf::channels::discord {

using vf::json::Json;

// GUILD_MESSAGES | DIRECT_MESSAGES | MESSAGE_CONTENT.
inline constexpr std::uint64_t kIntents = (1u << 9) | (1u << 12) | (1u << 15);

struct DiscordUser {
  std::string id;
  std::string username;
  bool bot = false;
};

// REST interface bound to one bot token. Requests carry time limits; 429 answers are retried
// after the advised wait (bounded).
class Rest {
 public:
  Rest(std::string api_base, std::string token) : api_base_(std::move(api_base)), token_(std::move(token)) {}
  const std::string& token() const { return token_; }

  // The JSON body of a 2xx answer (null when empty), or an error text without the token.
  async::Task<Result<Json>> request(std::string method, std::string path, std::optional<Json> body);
  // The same with the failure's class: transport errors, 408, 429 (after the retries) and 5xx
  // are transient.
  async::Task<std::expected<Json, SendFailure>> call(std::string method, std::string path, std::optional<Json> body);

  async::Task<Result<DiscordUser>> current_user();
  async::Task<Result<std::string>> gateway_url();
  async::Task<SendResult> create_message(std::uint64_t channel_id, Json body);
  async::Task<Status> trigger_typing(std::uint64_t channel_id);
  async::Task<Status> interaction_response(std::string interaction_id, std::string interaction_token, Json body);
  async::Task<Status> edit_message(std::string channel_id, std::string message_id, Json body);

 private:
  std::string api_base_;
  std::string token_;
  std::shared_ptr<http::ConnectionCache> connections_ = std::make_shared<http::ConnectionCache>();  // kept alive
};

// State shared by the event callbacks of one connection.
class EventHandler {
 public:
  EventHandler(std::string channel_id, std::shared_ptr<async::Channel<InboundChannelMessage>> inbound,
               std::shared_ptr<Rest> rest)
      : channel_id_(std::move(channel_id)), inbound_(std::move(inbound)), rest_(std::move(rest)) {}

  async::Task<void> on_ready(const Json& data);
  async::Task<void> on_message(const Json& data);
  async::Task<void> on_interaction(const Json& data);
  // Dispatches one gateway event by its name.
  async::Task<void> on_dispatch(std::string_view name, const Json& data);

 private:
  std::string channel_id_;
  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound_;
  std::shared_ptr<Rest> rest_;
  async::AsyncMutex bot_user_mu_;
  std::optional<std::string> bot_user_id_;
  async::AsyncMutex seen_mu_;
  std::deque<std::string> seen_message_ids_;
};

// The gateway connection (one shard): hello, identify or resume, heartbeats, dispatch, and
// reconnection. shutdown() closes with code 1000 and waits at most 5 seconds.
class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  Gateway(std::shared_ptr<Rest> rest, std::shared_ptr<EventHandler> handler, std::uint64_t intents);
  ~Gateway();
  // Runs until shut down or a fatal close; an error text for a fatal end.
  async::Task<Status> run();
  async::Task<void> shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs the gateway until it ends or `shutdown` fires.
async::Task<void> run_discord_client(std::shared_ptr<Gateway> gateway, std::shared_ptr<async::Signal> shutdown);

// Pure helpers.
bool should_forward_discord_message(bool author_is_bot, std::string_view content);
std::string approval_button_id(std::string_view action, std::string_view code, std::string_view requester_id);
struct ButtonId {
  std::string action;
  std::string code;
  std::string requester_id;
};
std::optional<ButtonId> parse_approval_button_id(std::string_view custom_id);
std::string discord_approval_text(const ChannelApprovalRequest& request);
Result<std::uint64_t> parse_discord_channel_id(std::string_view chat_id);
// Trims, removes user mention tokens (<@123>, <@!123>) and trims again.
std::string clean_discord_content(std::string_view content);
// The approval message body: text and one row of three buttons.
Json approval_message_body(const ChannelApprovalRequest& request);
// The edit that switches off every button of a message, from the message's components as an
// interaction carries them; nothing when it has no button.
std::optional<Json> disabled_buttons_edit(const Json& message);

// The Discord channel client: the current user on connect, then the gateway task until stopped.
std::shared_ptr<ChannelClient> make_discord_client(ClientStart start);

}  // namespace vf::channels::discord
