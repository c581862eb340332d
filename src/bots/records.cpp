/*
 * Converts restore parameters and live records into the common configuration form and supplies
 * small helpers for statuses, goal prompts and error texts. Both conversions share one macro as
 * their field list, so a setting added there reaches both. The network mode is left out of it and
 * set by hand in each, because a record's mode has to be turned into text first.
 */
#include "bots/records.hpp"

#include <fmt/format.h>

namespace vf::bots {

// These names reach users in refusals such as "Agent is Stopped". The return after the switch
// answers for a value outside the listed ones.
std::string_view status_name(BotStatus status) {
  switch (status) {
    case BotStatus::starting: return "Starting";
    case BotStatus::ready: return "Ready";
    case BotStatus::processing: return "Processing";
    case BotStatus::resumable: return "Resumable";
    case BotStatus::stopped: return "Stopped";
    case BotStatus::error: return "Error";
  }
  return "Ready";
}

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are always two named records.
#define VF_BOT_CONFIG_COPY(dst, src)                                                   \
  dst.workspace_path = src.workspace_path;                                             \
  dst.directory_access = src.directory_access;                                         \
  dst.custom_instructions = src.custom_instructions;                                   \
  dst.provider_id = src.provider_id;                                                   \
  dst.model = src.model;                                                               \
  dst.working_style = src.working_style;                                               \
  dst.runtime_id = src.runtime_id;                                                     \
  dst.approval_mode = src.approval_mode;                                               \
  dst.shell_access_enabled = src.shell_access_enabled;                                 \
  dst.container_network_enabled = src.container_network_enabled;                       \
  dst.web_access_enabled = src.web_access_enabled;                                     \
  dst.container_image = src.container_image;                                           \
  dst.container_environment = src.container_environment;                               \
  dst.container_cpu_limit = src.container_cpu_limit;                                   \
  dst.container_memory_limit_mb = src.container_memory_limit_mb;                       \
  dst.data_protection_enabled = src.data_protection_enabled;                           \
  dst.data_protection_tool_outputs_enabled = src.data_protection_tool_outputs_enabled; \
  dst.computer_use_enabled = src.computer_use_enabled;                                 \
  dst.search_lens_enabled = src.search_lens_enabled;                                   \
  dst.channel_binding = src.channel_binding
// NOLINTEND(bugprone-macro-parentheses)

CreateBotParams RestoreBotParams::config() const {
  CreateBotParams out;
  // The parentheses around the dereference are needed: the macro appends a member access, which
  // binds tighter than the star.
  VF_BOT_CONFIG_COPY(out, (*this));
  out.container_network_mode = container_network_mode;
  return out;
}

// The copy includes the chat binding, so a caller that changes a few fields and applies the result
// keeps the chat unless it replaces the binding too.
CreateBotParams params_from_state(const BotState& bot) {
  CreateBotParams out;
  VF_BOT_CONFIG_COPY(out, bot);
  out.container_network_mode = std::string(json::enum_text(bot.container_network_mode));
  return out;
}

#undef VF_BOT_CONFIG_COPY

// A prompt without metadata counts as a user prompt. A true answer also proves that the metadata
// is set, which purge_goal_prompts relies on.
bool is_goal_prompt(const QueuedBotPrompt& p) { return p.metadata && p.metadata->kind == "goal"; }

std::string agent_not_found(std::string_view bot_id) { return fmt::format("Agent '{}' not found", bot_id); }

}  // namespace vf::bots
