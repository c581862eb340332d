#include "mcp/tools/internal/agent_tools.hpp"

#include "bots/commands.hpp"
#include "bots/lifecycle.hpp"
#include "bots/manager.hpp"
#include "bots/mcp_update.hpp"
#include "channels/bot_prompt.hpp"
#include "channels/bridge/bridge.hpp"
#include "core/text.hpp"
#include "mcp/tools/internal/setup_records.hpp"
#include "mcp/tools/internal/support.hpp"

namespace vf::mcp {

namespace {

constexpr std::string_view kNoAgentRegistry = "The agent registry is not available";

Json to_json(const auto& record) { return Json::parse(json::to_text(record)); }

bots::ChannelBinding binding_from_args(const Json& args, std::string channel_id, std::string platform,
                                       std::string chat) {
  bots::ChannelBinding b;
  b.channel_id = std::move(channel_id);
  b.platform = std::move(platform);
  b.chat_id = std::move(chat);
  b.trigger_word = optional_string_arg(args, "trigger_word");
  b.sender_group_ids = array_arg(args, "sender_group_ids");
  if (b.sender_group_ids.empty()) b.sender_group_ids.emplace_back("anyone");
  return b;
}

// The window's row of the agent follows each change made here. The tool has let go of the
// application afterwards.
async::Task<Status> store_agent(ipc::AppHandle& app, bots::BotState bot, std::string workspace_mode) {
  SetupRecords records;
  records.bot = std::move(bot);
  records.workspace_mode = std::move(workspace_mode);
  // Named: g++ 12 may destroy temporaries of a co_await operand twice.
  std::function<Status(db::Connection&)> write = [records = std::move(records)](db::Connection& conn) {
    return store_setup_records(conn, records);
  };
  co_return co_await write_app_rows(app, std::move(write));
}

std::string created_text(const bots::BotState& bot) {
  return "Agent created: " + bot.id + "\nWorkspace: " + bot.workspace_path.value_or("none") +
         "\nStatus: " + std::string(bots::status_name(bot.status));
}

}  // namespace

bots::CreateBotParams create_bot_params_from_args(const Json& args, std::string workspace_path, std::string runtime_id,
                                                  std::optional<bots::ChannelBinding> binding) {
  bots::CreateBotParams p;
  p.workspace_path = std::move(workspace_path);
  p.runtime_id = std::move(runtime_id);
  p.channel_binding = std::move(binding);
  p.working_style = optional_string_arg(args, "working_style");
  p.approval_mode = optional_string_arg(args, "approval_mode");
  p.shell_access_enabled = bool_arg(args, "shell_access_enabled");
  p.container_network_mode = optional_string_arg(args, "container_network_mode");
  p.container_network_enabled = bool_arg(args, "container_network_enabled");
  p.web_access_enabled = bool_arg(args, "web_access_enabled");
  p.container_image = trimmed_string_arg(args, "container_image");
  p.container_environment = bots::parse_container_environment_spec(args);
  if (const Json* cpu = arg_value(args, "container_cpu_limit"); cpu && cpu->is_number()) {
    p.container_cpu_limit = cpu->get<double>();
  }
  if (const Json* mem = arg_value(args, "container_memory_limit_mb");
      mem && (mem->is_number_unsigned() || (mem->is_number_integer() && mem->get<std::int64_t>() >= 0))) {
    p.container_memory_limit_mb = mem->get<std::uint64_t>();
  }
  p.data_protection_enabled = bool_arg(args, "data_protection_enabled");
  p.data_protection_tool_outputs_enabled = bool_arg(args, "data_protection_tool_outputs_enabled");
  p.computer_use_enabled = bool_arg(args, "computer_use_enabled");
  p.search_lens_enabled = bool_arg(args, "search_lens_enabled");
  return p;
}

async::Task<std::optional<std::string>> channel_id_for_platform(ipc::AppHandle app, std::string platform,
                                                                std::string channel_id) {
  auto trimmed = text::trim(channel_id);
  if (!trimmed.empty()) co_return std::string(trimmed);
  auto bridge = app.state<channels::ChannelBridge>();
  if (!bridge) co_return std::nullopt;
  auto statuses = co_await bridge->channel_statuses();
  for (auto& status : statuses) {
    if (status.platform == platform) co_return status.id;
  }
  co_return std::nullopt;
}

async::Task<Json> list_bots_tool(Json, ipc::AppHandle app) {
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  Json list = Json::array();
  auto states = co_await bots->list_bot_states();
  for (const auto& bot : states) {
    Json s = Json::object();
    s["id"] = bot.id;
    s["status"] = to_json(bot.status);
    s["workspace_path"] = bot.workspace_path ? Json(*bot.workspace_path) : Json(nullptr);
    s["container_network_mode"] = to_json(bot.container_network_mode);
    s["queue_length"] = bot.queue_length;
    s["channel_binding"] = bot.channel_binding ? to_json(*bot.channel_binding) : Json(nullptr);
    list.push_back(std::move(s));
  }
  co_return json_tool_result(list);
}

async::Task<Json> get_bot_tool(Json args, ipc::AppHandle app) {
  const auto id = str_arg(args, "bot_id");
  if (id.empty()) co_return error_tool_result("bot_id is required");
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  auto bot = co_await bots->get_bot_state(id);
  if (!bot) co_return error_tool_result("Agent " + id + " not found");
  co_return json_tool_result(json::to_ordered(*bot));
}

async::Task<Json> create_bot_tool(Json args, ipc::AppHandle app) {
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  const auto platform = str_arg(args, "channel_platform");
  const auto chat = str_arg(args, "channel_chat_id");
  const bool bind = !true_arg(args, "local_only") && !platform.empty() && !chat.empty();
  std::optional<bots::ChannelBinding> binding;
  if (bind) {
    auto given = str_arg(args, "channel_id");
    auto channel = co_await channel_id_for_platform(app, platform, std::move(given));
    if (!channel) co_return error_tool_result("Connect the channel before creating an agent");
    binding = binding_from_args(args, *channel, platform, chat);
  }
  auto provider = trimmed_string_arg(args, "provider_id");
  auto model = trimmed_string_arg(args, "model");
  if (bind && (!provider || !model)) {
    co_return error_tool_result("provider_id and model are required when creating an agent connected to a channel");
  }
  auto workspace = optional_string_arg(args, "workspace_path");
  if (auto checked = check_workspace_path(workspace); !checked) {
    co_return error_tool_result("Failed to create agent: " + checked.error());
  }
  auto params = create_bot_params_from_args(args, "", "", binding);
  params.workspace_path = std::move(workspace);
  params.runtime_id = optional_string_arg(args, "runtime_id");
  params.directory_access = parse_directory_access_arg(args).value_or(std::vector<DirectoryAccessEntry>{});
  params.provider_id = std::move(provider);
  params.model = std::move(model);
  const auto rt = bots::runtime_services(app);
  const bool custom_folder = params.workspace_path.has_value();
  auto created = co_await bots::create_managed_bot(*bots, rt, std::move(params));
  if (!created) co_return error_tool_result("Failed to create agent: " + created.error());
  if (binding) {
    auto bound = co_await bots->set_bot_channel_binding(created->id, binding);
    (void)bound;  // the binding also travelled in the parameters
    created->channel_binding = binding;
  }
  // As in the window: an agent whose row cannot be saved is not kept.
  bots::BotState record = *created;
  std::string mode = custom_folder ? "custom" : "managed";
  auto stored = co_await store_agent(app, std::move(record), std::move(mode));
  if (!stored) {
    // undoing a failed set-up; the set-up's own error is reported
    (void)co_await bots::delete_bot(*bots, rt, created->id, false);
    co_return error_tool_result("Failed to create agent: Failed to save the agent: " + stored.error());
  }
  co_return text_tool_result(created_text(*created));
}

async::Task<Json> update_bot_tool(Json args, ipc::AppHandle app) {
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  bots::ChannelIdResolver resolver = [app](std::string platform) {
    return channel_id_for_platform(app, std::move(platform), "");
  };
  const auto rt = bots::runtime_services(app);
  const auto id = str_arg(args, "bot_id");
  auto result = co_await bots::apply_bot_update(*bots, rt, resolver, std::move(args));
  if (result.is_error) co_return error_tool_result(std::move(result.text));
  if (auto bot = co_await bots->get_bot_state(id)) {
    std::string mode = "custom";  // for a row not there yet; one there keeps its own
    if (auto stored = co_await store_agent(app, std::move(*bot), std::move(mode)); !stored) {
      co_return error_tool_result("The agent was updated but not saved: " + stored.error());
    }
  }
  co_return text_tool_result(std::move(result.text));
}

async::Task<Json> stop_bot_tool(Json args, ipc::AppHandle app) {
  const auto id = str_arg(args, "bot_id");
  if (id.empty()) co_return error_tool_result("bot_id is required");
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  const auto rt = bots::runtime_services(app);
  auto stopped = co_await bots::stop_bot(*bots, rt, id);
  if (!stopped) co_return error_tool_result("Failed to stop agent: " + stopped.error());
  std::function<Status(db::Connection&)> write = [id](db::Connection& conn) { return store_agent_stopped(conn, id); };
  auto stored = co_await write_app_rows(app, std::move(write));
  if (!stored) co_return error_tool_result("Agent " + id + " stopped but not saved: " + stored.error());
  co_return text_tool_result("Agent " + id + " stopped");
}

async::Task<Json> delete_bot_tool(Json args, ipc::AppHandle app) {
  const auto id = str_arg(args, "bot_id");
  if (id.empty()) co_return error_tool_result("bot_id is required");
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  const auto rt = bots::runtime_services(app);
  auto deleted = co_await bots::delete_bot(*bots, rt, id, true_arg(args, "delete_container"));
  if (!deleted) co_return error_tool_result("Failed to delete agent: " + deleted.error());
  std::function<Status(db::Connection&)> write = [id](db::Connection& conn) { return remove_agent_rows(conn, id); };
  auto stored = co_await write_app_rows(app, std::move(write));
  if (!stored) co_return error_tool_result("Agent " + id + " deleted but its saved record stays: " + stored.error());
  co_return text_tool_result("Agent " + id + " deleted");
}

async::Task<Json> enqueue_prompt_tool(Json args, ipc::AppHandle app) {
  const auto id = str_arg(args, "bot_id");
  const auto prompt = str_arg(args, "prompt");
  if (id.empty() || prompt.empty()) co_return error_tool_result("bot_id and prompt are required");
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return error_tool_result(std::string(kNoAgentRegistry));
  auto bot = co_await bots->get_bot_state(id);
  if (!bot) co_return error_tool_result("Agent " + id + " not found");
  if (!app.events()) co_return error_tool_result("Failed to dispatch prompt: no event sink");
  channels::emit_bot_prompt(app, channels::BotPromptEvent{id, prompt, "mcp", "MCP Client", "mcp"});
  co_return text_tool_result("Prompt dispatched");
}

}  // namespace vf::mcp
