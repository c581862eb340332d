#include "channels/internal/records.hpp"

namespace vf::channels {

std::string channel_statuses_pretty(const std::vector<ChannelStatus>& statuses) {
  if (statuses.empty()) return "[]";
  return json::to_text_pretty(statuses);
}

}  // namespace vf::channels
