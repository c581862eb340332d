#include "channels/internal/settings.hpp"

#include <cstdlib>

namespace vf::channels {

ChannelSettings ChannelSettings::from_env() {
  ChannelSettings s;
  if (const char* v = std::getenv("VF_TELEGRAM_API_BASE"); v && *v) s.telegram_api_base = v;
  if (const char* v = std::getenv("VF_DISCORD_API_BASE"); v && *v) s.discord_api_base = v;
  if (const char* v = std::getenv("VF_WHATSAPP_WS_URL"); v && *v) s.whatsapp_ws_url = v;
  return s;
}

}  // namespace vf::channels
