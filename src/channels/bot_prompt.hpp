// The prompt event a bot's turn loop consumes: one builder for every producer (the channel
// router and the local MCP server's enqueue tool).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::channels {

// channel_id and conversation_id are null for a prompt that did not come from a chat channel,
// and conversation_id is null when the chat has no recent conversation.
struct BotPromptEvent {
  std::string bot_id;
  std::string prompt;
  std::string sender;
  std::string sender_name;
  std::string chat_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> conversation_id;
};
VF_JSON_RECORD(BotPromptEvent, VF_FIELD(bot_id), VF_FIELD(prompt), VF_FIELD(sender), VF_FIELD(sender_name),
               VF_FIELD(chat_id), VF_OPTIONAL(channel_id), VF_OPTIONAL(conversation_id));

inline void emit_bot_prompt(const ipc::AppHandle& app, const BotPromptEvent& event) {
  app.emit(ipc::events::kBotPrompt, json::to_ordered(event));
}

}  // namespace vf::channels
