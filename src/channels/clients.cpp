// The chat services of this build: one registration per client folder.
#include "channels/client.hpp"
#include "channels/discord/discord.hpp"
#include "channels/telegram/telegram.hpp"

namespace vf::channels {
namespace {

// A platform the front-end may name whose client is not part of this build: connecting fails.
class UnavailableClient final : public ChannelClient {
 public:
  UnavailableClient(std::string platform, std::string why) : platform_(std::move(platform)), why_(std::move(why)) {}
  async::Task<Status> connect() override { co_return fail(why_); }
  async::Task<void> stop() override { co_return; }
  async::Task<ChannelStatus> status() override { co_return ChannelStatus{{}, {}, platform_, false, {}, {}}; }
  async::Task<SendResult> send_message(std::string, std::string) override { co_return final_failure(why_); }
  async::Task<SendResult> send_approval(std::string, ChannelApprovalRequest) override { co_return final_failure(why_); }
  async::Task<Status> send_typing(std::string) override { co_return fail(why_); }

 private:
  std::string platform_;
  std::string why_;
};

}  // namespace

ClientRegistry builtin_channel_clients() {
  ClientRegistry registry;
  registry.add("telegram", telegram::make_telegram_client);
  registry.add("discord", discord::make_discord_client);
  registry.add("whatsapp", [](ClientStart) -> std::shared_ptr<ChannelClient> {
    return std::make_shared<UnavailableClient>("whatsapp", "WhatsApp channels are not available in this build");
  });
  return registry;
}

}  // namespace vf::channels
