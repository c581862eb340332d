// Base addresses of the chat services (settings, so tests can point them at loopback).
#pragma once

#include <string>

namespace vf::channels {

struct ChannelSettings {
  std::string telegram_api_base = "https://api.telegram.org";
  std::string discord_api_base = "https://discord.com/api/v10";

  // Defaults, replaced by VF_TELEGRAM_API_BASE and VF_DISCORD_API_BASE when set.
  static ChannelSettings from_env();
};

}  // namespace vf::channels
