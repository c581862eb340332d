// The body of the local MCP server's agent tool `update_bot`: changes the settings an outside
// client names, keeps the others, and binds or unbinds the agent's chat.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bots/lifecycle.hpp"
#include "core/json/codec.hpp"

namespace vf::bots {

// A tool result: one text item, marked as an error or not.
struct BotToolResult {
  std::string text;
  bool is_error = false;
  bool operator==(const BotToolResult&) const = default;
};

// The id of the first connected channel of a platform, in the channel bridge's order.
using ChannelIdResolver = std::function<async::Task<std::optional<std::string>>(std::string platform)>;

async::Task<BotToolResult> apply_bot_update(BotManager& bots, const BotRuntimeServices& rt,
                                            const ChannelIdResolver& channels, json::Json args);

}  // namespace vf::bots
