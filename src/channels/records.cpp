#include "channels/records.hpp"

namespace vf::channels {

std::string channel_status_pretty(const ChannelStatus& status) { return json::to_text_pretty(status); }

std::string channel_statuses_pretty(const std::vector<ChannelStatus>& statuses) {
  if (statuses.empty()) return "[]";
  return json::to_text_pretty(statuses);
}

}  // namespace vf::channels
