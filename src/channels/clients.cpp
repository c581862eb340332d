// The chat services of this build: one registration per client folder.
#include "channels/discord/internal/discord.hpp"
#include "channels/internal/client.hpp"
#include "channels/telegram/internal/telegram.hpp"
#include "channels/whatsapp/internal/whatsapp.hpp"

namespace vf::channels {

ClientRegistry builtin_channel_clients() {
  ClientRegistry registry;
  registry.add("telegram", telegram::make_telegram_client);
  registry.add("discord", discord::make_discord_client);
  // The multi-device client library runs in a Node helper per connected channel.
  registry.add("whatsapp", whatsapp::whatsapp_client_factory());
  return registry;
}

}  // namespace vf::channels
