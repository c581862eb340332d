/*
 * Starts, stops and queries the live connection of a chat channel, and sends through it. Starting
 * confirms the token with the platform, fills the adapter's slots and only then launches a
 * detached connector task, which feeds the inbound queue. The slots and stop signals are shared
 * pointers, so the adapter and the code using it see the same state. Stopping empties the Discord
 * slots, which makes later sends report that Discord is not connected. The adapter_ functions
 * choose the platform by the variant's current type.
 */
#include "channels/bridge/adapter.hpp"

#include <cassert>

#include "channels/bridge/prompt.hpp"
#include "core/log.hpp"

namespace vf::channels {
namespace {

async::Task<Result<std::optional<ChannelAdapter>>> start_telegram(const ChannelSettings& settings,
                                                                  std::string channel_id,
                                                                  std::optional<std::string> token,
                                                                  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound) {
  if (!token) co_return fail("Telegram requires a bot token");
  TelegramAdapter adapter;
  adapter.client = std::make_shared<telegram::TelegramClient>(telegram::TelegramClient{settings.telegram_api_base, *token});
  // The token is tried here first, so a refused one comes back as an error before any task exists.
  VF_CO_TRY(auto info, co_await telegram::get_me(adapter.client));
  // The display name must be taken before info is moved into the slot on the next lines.
  const std::string display = telegram::bot_display_name(info);
  std::optional<telegram::TelegramBotInfo> filled(std::move(info));
  co_await write_slot(adapter.bot_info, std::move(filled));
  // One flag has two holders: the slot, through which stop_channel_adapter sets it, and the
  // polling task that receives it below. It is stored before the task starts, so a running task
  // can be stopped.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  co_await write_slot(adapter.shutdown_tx, stop);
  async::spawn_detached(telegram::run_telegram_polling(adapter.client, channel_id, display, std::move(inbound), stop),
                        "telegram-poll");
  co_return std::optional<ChannelAdapter>(std::move(adapter));
}

async::Task<Result<std::optional<ChannelAdapter>>> start_discord(const ChannelSettings& settings,
                                                                 std::string channel_id,
                                                                 std::optional<std::string> token,
                                                                 std::shared_ptr<async::Channel<InboundChannelMessage>> inbound) {
  if (!token) co_return fail("Discord requires a bot token");
  DiscordAdapter adapter;
  auto rest = std::make_shared<discord::Rest>(settings.discord_api_base, *token);
  // The handler takes over the inbound queue and shares the REST client, the same one that later
  // goes into the http slot for outbound messages.
  auto handler = std::make_shared<discord::EventHandler>(channel_id, std::move(inbound), rest);
  auto gateway = std::make_shared<discord::Gateway>(rest, handler, discord::kIntents);
  // This request comes before the slots are filled and the task is spawned, so a failure leaves
  // nothing running.
  auto me = co_await rest->current_user();
  if (!me) co_return fail("Failed to get bot info: " + me.error());
  std::optional<std::string> name(me->username);
  co_await write_slot(adapter.bot_name, std::move(name));
  co_await write_slot(adapter.shard_manager, gateway);
  co_await write_slot(adapter.http, rest);
  // The task gets the same shutdown signal the adapter keeps; stop_channel_adapter notifies it.
  async::spawn_detached(discord::run_discord_client(gateway, adapter.shutdown), "discord-client");
  co_return std::optional<ChannelAdapter>(std::move(adapter));
}

}  // namespace

// On success the optional holds an adapter on both working paths; failures travel as error text.
// The settings are held by reference, so the caller must keep them alive until the task has
// finished.
async::Task<Result<std::optional<ChannelAdapter>>> start_channel_adapter(
    const ChannelSettings& settings, std::string channel_id, std::string platform, std::optional<std::string> token,
    std::shared_ptr<async::Channel<InboundChannelMessage>> inbound, bool allow_pairing) {
  (void)allow_pairing;
  if (platform == "discord") co_return co_await start_discord(settings, channel_id, std::move(token), std::move(inbound));
  if (platform == "telegram") co_return co_await start_telegram(settings, channel_id, std::move(token), std::move(inbound));
  if (platform == "whatsapp") co_return fail("WhatsApp channels are not available in this build");
  // Debug builds stop here on an unknown platform; with NDEBUG the assert vanishes and the error
  // below is returned instead.
  assert(false && "platform already validated");
  co_return fail("platform already validated");
}

async::Task<void> stop_channel_adapter(ChannelAdapter& adapter) {
  if (auto* t = std::get_if<TelegramAdapter>(&adapter)) {
    auto guard = co_await t->shutdown_tx->mu.lock();
    // Taking the flag out of the slot makes a second stop a no-op. The call only raises the flag
    // and does not wait for the polling task to end.
    if (auto stop = std::exchange(t->shutdown_tx->value, nullptr)) stop->store(true);
    co_return;
  }
  // The inner block frees the gateway lock before the signal and the other slots are dealt with.
  // Two stops at once are fine: the second waits for the lock and then finds the slot empty.
  auto& d = std::get<DiscordAdapter>(adapter);
  {
    auto guard = co_await d.shard_manager->mu.lock();
    if (auto gateway = std::exchange(d.shard_manager->value, nullptr)) co_await gateway->shutdown();
  }
  // The signal comes after the gateway's own shutdown has been awaited.
  d.shutdown->notify();
  std::optional<std::string> no_name;
  // adapter_status derives "connected" from this name, so clearing it makes the channel show as
  // disconnected.
  co_await write_slot(d.bot_name, std::move(no_name));
  std::shared_ptr<discord::Rest> no_rest;
  // A send holds this lock until its requests are done, so stopping waits here for a send in
  // progress.
  co_await write_slot(d.http, std::move(no_rest));
}

// Reads only the slots and makes no network request: a channel counts as connected while its bot
// identity is stored.
async::Task<ChannelStatus> adapter_status(const ChannelAdapter& adapter) {
  ChannelStatus s;
  if (auto* t = std::get_if<TelegramAdapter>(&adapter)) {
    s.platform = "telegram";
    auto info = co_await read_slot(t->bot_info);
    s.connected = info.has_value();
    if (info) s.bot_name = telegram::bot_display_name(*info);
    co_return s;
  }
  const auto& d = std::get<DiscordAdapter>(adapter);
  s.platform = "discord";
  s.bot_name = co_await read_slot(d.bot_name);
  s.connected = s.bot_name.has_value();
  co_return s;
}

async::Task<Status> send_discord_message(const DiscordAdapter& adapter, std::string chat_id, std::string text) {
  // The lock is held for the whole send, so the chunks of two long messages cannot mix, and the
  // client cannot be cleared halfway through.
  auto guard = co_await adapter.http->mu.lock();
  auto rest = adapter.http->value;
  if (!rest) co_return fail("Discord not connected");
  VF_CO_TRY(auto channel, discord::parse_discord_channel_id(chat_id));
  // Discord limits a message's content to 2000 characters, so a text of 4500 needs at least three
  // messages. They go out in order, and the first failure ends the loop with the earlier chunks
  // already posted.
  for (const auto& chunk : discord::split_discord_message(text, 2000)) {
    discord::Json body{{"content", chunk}};
    auto sent = co_await rest->create_message(channel, std::move(body));
    if (!sent) co_return fail("Failed to send Discord message: " + sent.error());
  }
  co_return Status{};
}

async::Task<Status> send_discord_approval_request(const DiscordAdapter& adapter, std::string chat_id,
                                                  ChannelApprovalRequest request) {
  auto guard = co_await adapter.http->mu.lock();
  auto rest = adapter.http->value;
  if (!rest) co_return fail("Discord not connected");
  VF_CO_TRY(auto channel, discord::parse_discord_channel_id(chat_id));
  // The request is turned into a Discord message body rather than plain text, so it goes out as
  // one message without the splitting above.
  auto body = discord::approval_message_body(request);
  auto sent = co_await rest->create_message(channel, std::move(body));
  if (!sent) co_return fail("Failed to send Discord approval request: " + sent.error());
  co_return Status{};
}

async::Task<Status> send_discord_typing(const DiscordAdapter& adapter, std::string chat_id) {
  auto guard = co_await adapter.http->mu.lock();
  auto rest = adapter.http->value;
  if (!rest) co_return fail("Discord not connected");
  VF_CO_TRY(auto channel, discord::parse_discord_channel_id(chat_id));
  // The typing hint is best effort: a failed request is ignored, while a missing connection or an
  // unreadable chat id is still reported.
  auto sent = co_await rest->trigger_typing(channel);
  (void)sent;
  co_return Status{};
}

// Whatever is not Telegram is taken to be Discord. A third type in the variant would make std::get
// throw here, so it needs its own branch in each function of this kind. The adapter is held by
// reference and must outlive the task.
async::Task<Status> adapter_send_message(const ChannelAdapter& adapter, std::string chat_id, std::string text) {
  if (auto* t = std::get_if<TelegramAdapter>(&adapter))
    co_return co_await telegram::telegram_send_message(t->client, std::move(chat_id), std::move(text));
  co_return co_await send_discord_message(std::get<DiscordAdapter>(adapter), std::move(chat_id), std::move(text));
}

async::Task<Status> adapter_send_approval(const ChannelAdapter& adapter, std::string chat_id,
                                          ChannelApprovalRequest request) {
  // Telegram receives the approval request as ordinary text, while Discord gets the structured
  // body.
  if (auto* t = std::get_if<TelegramAdapter>(&adapter)) {
    auto text = approval_message_text(request);
    co_return co_await telegram::telegram_send_message(t->client, std::move(chat_id), std::move(text));
  }
  co_return co_await send_discord_approval_request(std::get<DiscordAdapter>(adapter), std::move(chat_id),
                                                   std::move(request));
}

async::Task<Status> adapter_send_typing(const ChannelAdapter& adapter, std::string chat_id) {
  if (auto* t = std::get_if<TelegramAdapter>(&adapter)) {
    // Telegram's typing call reports nothing back to the caller, so this branch always returns
    // success.
    co_await telegram::telegram_send_typing(t->client, std::move(chat_id));
    co_return Status{};
  }
  co_return co_await send_discord_typing(std::get<DiscordAdapter>(adapter), std::move(chat_id));
}

}  // namespace vf::channels
