// Base addresses of the chat services (settings, so tests can point them at loopback).
#pragma once

#include <optional>
#include <string>

namespace vf::channels {

struct ChannelSettings {
  std::string telegram_api_base = "https://api.telegram.org";
  std::string discord_api_base = "https://discord.com/api/v10";
  std::optional<std::string> whatsapp_ws_url;  // the WhatsApp client library's own address when absent

  // Defaults, replaced by VF_TELEGRAM_API_BASE, VF_DISCORD_API_BASE and VF_WHATSAPP_WS_URL when set.
  static ChannelSettings from_env();
};

}  // namespace vf::channels
