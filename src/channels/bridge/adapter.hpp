// The live connection of one channel: a record of shared slots that the bridge keeps, and the
// detached connector task that feeds the inbound queue. Dropping an adapter never stops its
// task; only stop_channel_adapter does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "channels/bridge/records.hpp"
#include "channels/discord/discord.hpp"
#include "channels/settings.hpp"
#include "channels/telegram/telegram.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"

namespace vf::channels {

// A value behind its own task lock, shared by the adapter and its connector task.
template <class T>
struct Slot {
  async::AsyncMutex mu;
  T value{};
};
template <class T>
using SlotPtr = std::shared_ptr<Slot<T>>;

template <class T>
async::Task<T> read_slot(const SlotPtr<T>& slot) {
  auto guard = co_await slot->mu.lock();
  co_return slot->value;
}
template <class T>
async::Task<void> write_slot(const SlotPtr<T>& slot, T value) {
  auto guard = co_await slot->mu.lock();
  slot->value = std::move(value);
}

struct TelegramAdapter {
  std::shared_ptr<const telegram::TelegramClient> client;  // token and base address
  SlotPtr<std::optional<telegram::TelegramBotInfo>> bot_info = std::make_shared<Slot<std::optional<telegram::TelegramBotInfo>>>();
  SlotPtr<telegram::StopFlag> shutdown_tx = std::make_shared<Slot<telegram::StopFlag>>();
};

struct DiscordAdapter {
  SlotPtr<std::shared_ptr<discord::Gateway>> shard_manager = std::make_shared<Slot<std::shared_ptr<discord::Gateway>>>();
  SlotPtr<std::shared_ptr<discord::Rest>> http = std::make_shared<Slot<std::shared_ptr<discord::Rest>>>();
  SlotPtr<std::optional<std::string>> bot_name = std::make_shared<Slot<std::optional<std::string>>>();
  std::shared_ptr<async::Signal> shutdown = std::make_shared<async::Signal>();
};

// WhatsApp joins this variant when its connector exists.
using ChannelAdapter = std::variant<TelegramAdapter, DiscordAdapter>;

// Connects one channel; an error text, or an adapter whose task already runs.
async::Task<Result<std::optional<ChannelAdapter>>> start_channel_adapter(
    const ChannelSettings& settings, std::string channel_id, std::string platform, std::optional<std::string> token,
    std::shared_ptr<async::Channel<InboundChannelMessage>> inbound, bool allow_pairing);

// Signals the connector task to end and clears the slots; never fails.
async::Task<void> stop_channel_adapter(ChannelAdapter& adapter);

// Live status (id and name empty).
async::Task<ChannelStatus> adapter_status(const ChannelAdapter& adapter);

async::Task<Status> adapter_send_message(const ChannelAdapter& adapter, std::string chat_id, std::string text);
async::Task<Status> adapter_send_approval(const ChannelAdapter& adapter, std::string chat_id,
                                          ChannelApprovalRequest request);
async::Task<Status> adapter_send_typing(const ChannelAdapter& adapter, std::string chat_id);

// Discord outbound operations through the adapter's REST slot.
async::Task<Status> send_discord_message(const DiscordAdapter& adapter, std::string chat_id, std::string text);
async::Task<Status> send_discord_approval_request(const DiscordAdapter& adapter, std::string chat_id,
                                                  ChannelApprovalRequest request);
async::Task<Status> send_discord_typing(const DiscordAdapter& adapter, std::string chat_id);

}  // namespace vf::channels
