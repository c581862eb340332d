/*
 * Merges a tool call's JSON arguments over an agent's stored settings and hands the complete set
 * to update_managed_bot. The chat binding is worked out first and apart from the rest, because it
 * may need to ask for a connected channel, and is put into the merged settings just before the
 * update. Each check that fails before that call ends in an error result with the agent unchanged.
 */
#include "bots/mcp_update.hpp"

#include "bots/tool_args.hpp"
#include "core/text.hpp"

namespace vf::bots {
namespace {

using json::Json;

BotToolResult tool_error(std::string text) { return {std::move(text), true}; }

template <class T>
std::optional<T> or_current(std::optional<T> given, const std::optional<T>& current) {
  return given ? given : current;
}

// The outer Result tells of arguments that cannot be resolved; a successful but empty optional
// means that the agent is to have no chat, which is what local_only asks for, whatever other
// channel arguments say.
async::Task<Result<std::optional<ChannelBinding>>> resolve_binding(const Json& args, const BotState& bot,
                                                                   const ChannelIdResolver& channels) {
  if (bool_arg(args, "local_only") == true) co_return std::optional<ChannelBinding>{};
  const auto& current = bot.channel_binding;
  const auto platform_arg = trimmed_string_arg(args, "channel_platform");
  const auto chat_arg = trimmed_string_arg(args, "channel_chat_id");

  // Platform and chat fall back separately: an agent bound to chat 1 that is given only
  // channel_chat_id 2 keeps its platform and channel id and moves to chat 2.
  ChannelBinding b;
  if (platform_arg) b.platform = *platform_arg;
  else if (current) b.platform = current->platform;
  else co_return fail("channel_platform is required when the agent is not already bound.");
  if (chat_arg) b.chat_id = *chat_arg;
  else if (current) b.chat_id = current->chat_id;
  else co_return fail("channel_chat_id is required when the agent is not already bound.");

  // An explicit id wins. Otherwise naming a platform triggers a lookup, even if it is the current
  // one, since the stored channel id might belong to another platform.
  if (const auto named = first_string_arg(args, {"channel_id", "id"}); !named.empty()) {
    b.channel_id = std::string(text::trim(named));
  } else if (platform_arg) {
    std::optional<std::string> resolved;
    // Without a resolver the result stays empty and ends in the same error as a platform with no
    // connected channel.
    if (channels) resolved = co_await channels(*platform_arg);
    if (!resolved) co_return fail("Connect the requested channel before updating the agent");
    b.channel_id = *resolved;
  } else {
    // Only reachable with a current binding: without one the platform check failed above.
    b.channel_id = current->channel_id;
  }

  // The key's presence decides: a value that is not a string, such as null, leaves the new binding
  // without the stored word, while a missing key keeps it.
  if (const Json* v = arg_value(args, "trigger_word")) {
    if (v->is_string()) b.trigger_word = v->get<std::string>();
  } else if (current) {
    b.trigger_word = current->trigger_word;
  }
  if (arg_value(args, "sender_group_ids")) {
    b.sender_group_ids = array_arg(args, "sender_group_ids");
  } else if (current) {
    b.sender_group_ids = current->sender_group_ids;
  }
  // Covers both a given and an inherited empty list, so a binding leaves here with at least one
  // group.
  if (b.sender_group_ids.empty()) b.sender_group_ids = {"anyone"};
  co_return std::optional<ChannelBinding>(std::move(b));
}

// Starts from the full current settings, so whatever the arguments do not name is passed on as it
// stands. Most fields are overwritten only when a readable value is given.
CreateBotParams map_arguments(const Json& args, const BotState& bot) {
  CreateBotParams p = params_from_state(bot);
  p.provider_id = or_current(trimmed_string_arg(args, "provider_id"), bot.provider_id);
  p.model = or_current(trimmed_string_arg(args, "model"), bot.model);
  p.workspace_path = or_current(optional_string_arg(args, "workspace_path"), bot.workspace_path);
  // A readable array replaces the whole list and is not merged with it; anything else keeps the
  // current entries.
  if (const Json* v = arg_value(args, "directory_access"); v && v->is_array()) {
    if (auto entries = json::from_value<std::vector<DirectoryAccessEntry>>(*v))
      p.directory_access = std::move(*entries);
  }
  p.working_style = or_current(optional_string_arg(args, "working_style"), bot.working_style);
  if (auto v = optional_string_arg(args, "runtime_id")) p.runtime_id = v;
  if (auto v = optional_string_arg(args, "approval_mode")) p.approval_mode = v;
  if (auto v = bool_arg(args, "shell_access_enabled")) p.shell_access_enabled = v;
  if (auto v = optional_string_arg(args, "container_network_mode")) p.container_network_mode = v;
  if (auto v = bool_arg(args, "container_network_enabled")) p.container_network_enabled = v;
  if (auto v = bool_arg(args, "web_access_enabled")) p.web_access_enabled = v;
  // Tests for the key and not for a usable value, so an argument that yields no image overwrites
  // the copied one with none.
  if (arg_value(args, "container_image")) p.container_image = trimmed_string_arg(args, "container_image");
  if (const Json* v = arg_value(args, "container_environment")) {
    // An unreadable value counts as not given: the apply step keeps the current environment.
    p.container_environment = v->is_null() ? std::optional<ContainerEnvironmentSpec>(ContainerEnvironmentSpec{})
                                           : parse_container_environment_spec(args);
  }
  if (const Json* v = arg_value(args, "container_cpu_limit"))
    p.container_cpu_limit = v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
  // The sign is checked before the unsigned read, as a negative number would wrap to a huge limit.
  // 512 is passed on as 512; -1, 512.5 and "512" become none.
  if (const Json* v = arg_value(args, "container_memory_limit_mb"))
    p.container_memory_limit_mb = v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)
                                      ? std::optional<std::uint64_t>(v->get<std::uint64_t>())
                                      : std::nullopt;
  // Turning protection on also covers tool outputs unless their own argument says otherwise: true
  // with tool outputs false stays false. Turning it off leaves the tool output setting as it was.
  const auto protection = bool_arg(args, "data_protection_enabled");
  if (protection) p.data_protection_enabled = protection;
  if (auto v = bool_arg(args, "data_protection_tool_outputs_enabled")) p.data_protection_tool_outputs_enabled = v;
  else if (protection == true) p.data_protection_tool_outputs_enabled = true;
  if (auto v = bool_arg(args, "computer_use_enabled")) p.computer_use_enabled = v;
  if (auto v = bool_arg(args, "search_lens_enabled")) p.search_lens_enabled = v;
  return p;
}

}  // namespace

async::Task<BotToolResult> apply_bot_update(BotManager& bots, const BotRuntimeServices& rt,
                                            const ChannelIdResolver& channels, json::Json args) {
  if (!args.is_object()) co_return tool_error("bot_id is required");
  const Json* id_value = arg_value(args, "bot_id");
  // The type is tested first because get_ref throws on a value that is not a string.
  if (!id_value || !id_value->is_string() || id_value->get_ref<const std::string&>().empty())
    co_return tool_error("bot_id is required");
  const std::string bot_id = id_value->get<std::string>();
  auto bot = co_await bots.get_bot_state(bot_id);
  if (!bot) co_return tool_error("Agent " + bot_id + " not found");
  auto binding = co_await resolve_binding(args, *bot, channels);
  if (!binding) co_return tool_error(binding.error());
  CreateBotParams params = map_arguments(args, *bot);
  // Checks the path from the arguments, not the merged one, so a path that is merely inherited is
  // not judged here.
  if (auto checked = check_workspace_path(optional_string_arg(args, "workspace_path")); !checked)
    co_return tool_error(checked.error());
  // The merged settings still hold the old binding, so this assignment is needed even when the new
  // one is empty; without it local_only would not unbind the chat.
  params.channel_binding = std::move(*binding);
  // Tested after the merge, so a provider or model already stored on the agent satisfies it.
  if (params.channel_binding && (!params.provider_id || !params.model))
    co_return tool_error("provider_id and model are required while an agent is connected to a channel");
  auto updated = co_await update_managed_bot(bots, rt, bot_id, std::move(params));
  if (!updated) co_return tool_error("Failed to update agent: " + updated.error());
  co_return BotToolResult{json::to_text_pretty(*updated), false};
}

}  // namespace vf::bots
