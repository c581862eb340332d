#include <algorithm>

#include "bots/commands.hpp"
#include "bots/lifecycle.hpp"
#include "bots/manager.hpp"
#include "channels/bridge/bridge.hpp"
#include "channels/bridge/sender_policy.hpp"
#include "channels/outbox/outbox.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/agent_tools.hpp"
#include "mcp/tools/internal/gates.hpp"
#include "mcp/tools/internal/setup_records.hpp"
#include "mcp/tools/internal/support.hpp"

namespace vf::mcp {

namespace {

constexpr std::string_view kNoBridge = "the channel bridge is not available";

struct ConnectSpec {
  std::string_view platform;
  std::string_view default_id;
  std::string_view default_name;
  std::string_view display;  // "Discord"
};

constexpr ConnectSpec kDiscord{"discord", "discord-default", "Discord", "Discord"};
constexpr ConnectSpec kTelegram{"telegram", "telegram-default", "Telegram", "Telegram"};
constexpr ConnectSpec kWhatsApp{"whatsapp", "whatsapp-default", "WhatsApp", "WhatsApp"};

std::shared_ptr<channels::ChannelBridge> bridge_of(const ipc::AppHandle& app) {
  return app.state<channels::ChannelBridge>();
}

// The connection a connect or setup tool opens, as it is opened and kept.
ChannelRecord channel_record(const Json& args, const ConnectSpec& spec, std::optional<std::string> token,
                             std::optional<std::string> trigger_word) {
  ChannelRecord c;
  c.id = string_arg_or_empty(args, "id", spec.default_id);
  c.name = string_arg_or_empty(args, "name", spec.default_name);
  c.platform = std::string(spec.platform);
  c.token = std::move(token);
  c.trigger_word = std::move(trigger_word);
  return c;
}

// Opens the connection of a connect or setup tool.
async::Task<Result<channels::ChannelStatus>> open_for(const ipc::AppHandle& app, const ChannelRecord& c) {
  auto bridge = bridge_of(app);
  if (!bridge) co_return fail(std::string(kNoBridge));
  // Named locals: g++ 12 may destroy temporaries of a co_await operand twice.
  std::string id = c.id, name = c.name, platform = c.platform;
  std::optional<std::string> token = c.token, trigger_word = c.trigger_word;
  auto status = co_await bridge->open_channel(std::move(id), std::move(name), std::move(platform), std::move(token),
                                              std::move(trigger_word), true);
  co_return status;
}

// The records as the window keeps them: a connection without a trigger word stores none.
async::Task<Status> save_records(ipc::AppHandle& app, SetupRecords records) {
  if (records.channel && records.channel->trigger_word && records.channel->trigger_word->empty())
    records.channel->trigger_word.reset();
  // Named: g++ 12 may destroy temporaries of a co_await operand twice.
  std::function<Status(db::Connection&)> write = [records = std::move(records)](db::Connection& conn) {
    return store_setup_records(conn, records);
  };
  co_return co_await write_app_rows(app, std::move(write));
}

// A connection opened by a connect tool is kept like one added in the window; a failure to keep
// it leaves it connected for this run.
async::Task<void> keep_connection(ipc::AppHandle& app, ChannelRecord channel) {
  SetupRecords records;
  records.channel = std::move(channel);
  if (auto saved = co_await save_records(app, std::move(records)); !saved) {
    VF_LOG_WARN(kServerLogTarget, "[mcp-server] failed to save the connection: {}", saved.error());
  }
}

async::Task<Json> connect_with_token(Json args, ipc::AppHandle app, const ConnectSpec& spec) {
  const auto token = str_arg(args, "token");
  if (token.empty()) co_return error_tool_result("token is required");
  std::optional<std::string> trigger;
  if (spec.platform == "discord") trigger = str_arg(args, "trigger_word");
  auto channel = channel_record(args, spec, token, std::move(trigger));
  auto status = co_await open_for(app, channel);
  if (!status) co_return error_tool_result("Failed to connect " + std::string(spec.display) + ": " + status.error());
  co_await keep_connection(app, std::move(channel));
  co_return text_tool_result(std::string(spec.display) + " connected as @" + status->bot_name.value_or(""));
}

async::Task<Json> statuses_result(ipc::AppHandle app) {
  auto bridge = bridge_of(app);
  if (!bridge) co_return json_tool_result(Json::array());
  auto statuses = co_await bridge->channel_statuses();
  co_return json_tool_result(statuses);
}

}  // namespace

async::Task<Json> connect_discord_tool(Json args, ipc::AppHandle app) {
  co_return co_await connect_with_token(std::move(args), std::move(app), kDiscord);
}

async::Task<Json> connect_telegram_tool(Json args, ipc::AppHandle app) {
  co_return co_await connect_with_token(std::move(args), std::move(app), kTelegram);
}

async::Task<Json> connect_whatsapp_tool(Json args, ipc::AppHandle app) {
  auto channel = channel_record(args, kWhatsApp, std::nullopt, std::nullopt);
  auto status = co_await open_for(app, channel);
  if (!status) co_return error_tool_result("Failed to start WhatsApp: " + status.error());
  co_await keep_connection(app, std::move(channel));
  co_return text_tool_result(
      "WhatsApp pairing started. A QR code event will be emitted \u2014 scan it with your phone.");
}

async::Task<Json> list_channels_tool(Json, ipc::AppHandle app) { co_return co_await statuses_result(std::move(app)); }

async::Task<Json> disconnect_channel_tool(Json args, ipc::AppHandle app) {
  const auto id = first_string_arg(args, {"id", "channel_id"});
  if (id.empty()) co_return error_tool_result("id is required");
  auto bridge = bridge_of(app);
  if (!bridge) co_return error_tool_result("Failed to disconnect: " + std::string(kNoBridge));
  auto closed = co_await bridge->close_channel(id);
  if (!closed) co_return error_tool_result("Failed to disconnect: " + closed.error());
  co_return text_tool_result("Channel " + id + " disconnected");
}

async::Task<Json> get_channel_status_tool(Json args, ipc::AppHandle app) {
  const auto id = first_string_arg(args, {"id", "channel_id"});
  if (id.empty()) co_return co_await statuses_result(std::move(app));
  auto bridge = bridge_of(app);
  if (!bridge) co_return error_tool_result("Failed to get status: " + std::string(kNoBridge));
  auto status = co_await bridge->channel_status(id);
  if (!status) co_return error_tool_result("Failed to get status: " + status.error());
  co_return json_tool_result(json::to_ordered(*status));
}

async::Task<Json> send_channel_message_tool(Json args, ipc::AppHandle app) {
  const auto channel = str_arg(args, "channel_id");
  const auto chat = str_arg(args, "chat_id");
  const auto message = str_arg(args, "text");
  if (channel.empty() || chat.empty() || message.empty()) {
    co_return error_tool_result("channel_id, chat_id, and text are required");
  }
  std::weak_ptr<sync::SyncRuntimeState> weak_gates = app.state<sync::SyncRuntimeState>();
  if (weak_gates.expired()) co_return error_tool_result("Failed to queue message: the sync gates are not available");
  const auto gate_wait = server_limits(app).gate_wait;
  release_app(app);
  // The queue waits for the database without a bound; wait here with one first.
  if (auto ready = co_await wait_database_ready(weak_gates, gate_wait); !ready) {
    co_return error_tool_result("Failed to queue message: " + ready.error());
  }
  auto gates = weak_gates.lock();
  if (!gates) co_return error_tool_result("Failed to queue message: the sync gates are not available");
  channels::outbox::OutboxEnqueueRequest request;
  request.channel_id = channel;
  request.chat_id = chat;
  request.kind = "message";
  request.content = message;
  auto queued = co_await channels::outbox::enqueue_channel_message(gates, std::move(request));
  if (!queued) co_return error_tool_result("Failed to queue message: " + queued.error());
  co_return text_tool_result("Message queued");
}

async::Task<Json> send_channel_typing_tool(Json args, ipc::AppHandle app) {
  auto channel = str_arg(args, "channel_id");
  auto chat = str_arg(args, "chat_id");
  if (channel.empty() || chat.empty()) co_return error_tool_result("channel_id and chat_id are required");
  auto bridge = bridge_of(app);
  if (!bridge) co_return error_tool_result("Failed to send typing indicator: " + std::string(kNoBridge));
  auto sent = co_await bridge->send_typing(std::move(channel), std::move(chat));
  if (!sent) co_return error_tool_result("Failed to send typing indicator: " + sent.error());
  co_return text_tool_result("Typing indicator sent");
}

// ---- sender groups ----

std::vector<std::string> sender_identities_for_channel(std::string_view platform, std::string_view channel_id,
                                                       const std::vector<std::string>& sender_ids) {
  std::vector<std::string> out;
  for (const auto& sender : sender_ids) {
    auto key = channels::sender_identity_key(platform, channel_id, sender);
    if (key && std::find(out.begin(), out.end(), *key) == out.end()) out.push_back(std::move(*key));
  }
  return out;
}

std::string slugify_group_id(std::string_view name) {
  std::string slug = text::ascii_slug(name);
  return slug.empty() ? "group" : slug;
}

async::Task<void> apply_sender_groups(ipc::AppHandle app, std::vector<policies::SenderGroupPolicy> groups) {
  Json sent = Json::array();
  for (const auto& g : groups) {
    sent.push_back(Json{{"builtin", g.builtin},
                        {"id", g.id},
                        {"name", g.name ? Json(*g.name) : Json(nullptr)},
                        {"sender_identities", g.sender_identities}});
  }
  if (auto policy = app.state<channels::SenderPolicyState>()) co_await policy->replace(std::move(groups));
  app.emit(kSetSenderGroupsEvent, Json{{"groups", std::move(sent)}});
}

async::Task<Json> set_sender_groups_tool(Json args, ipc::AppHandle app) {
  auto policy = app.state<channels::SenderPolicyState>();
  if (!policy) co_return error_tool_result("The sender policy is not available");
  const Json* value = arg_value(args, "groups");
  // Refused rather than read as an empty list, which would drop every custom group.
  if (!value) co_return error_tool_result("groups is required");
  auto groups = json::from_value<std::vector<policies::SenderGroupPolicy>>(*value);
  if (!groups) co_return error_tool_result("Invalid groups: " + groups.error());
  co_await apply_sender_groups(app, std::move(*groups));
  auto current = co_await policy->current();
  const auto custom = std::count_if(current.begin(), current.end(),
                                    [](const auto& g) { return g.id != policies::kAnyoneGroupId; });
  co_return text_tool_result("Sender groups updated. " + std::to_string(custom) + " custom group(s) available.");
}

async::Task<Json> get_sender_groups_tool(Json, ipc::AppHandle app) {
  auto policy = app.state<channels::SenderPolicyState>();
  if (!policy) co_return json_tool_result(std::vector<policies::SenderGroupPolicy>{policies::default_sender_group()});
  auto groups = co_await policy->current();
  co_return json_tool_result(groups);
}

// ---- setup tools ----

namespace {

struct SetupSpec {
  ConnectSpec connect;
  std::string_view given_key;  // channel_id, chat_id, chat_jid
  bool token;
  std::string_view missing;
  std::string_view step1_failure;
  std::string_view prefix;
};

const SetupSpec kSetupDiscord{kDiscord,
                              "channel_id",
                              true,
                              "bot_token, channel_id, and workspace_path are required",
                              "Failed at step 1 (connect Discord): ",
                              "discord:"};
const SetupSpec kSetupTelegram{kTelegram,
                               "chat_id",
                               true,
                               "bot_token, chat_id, and workspace_path are required",
                               "Failed at step 1 (connect Telegram): ",
                               "tg:"};
const SetupSpec kSetupWhatsApp{
    kWhatsApp, "chat_jid", false, "chat_jid and workspace_path are required", "Failed at step 1 (start WhatsApp): ",
    "wa:"};

struct SetupOutcome {
  bots::BotState bot;
  std::optional<policies::SenderGroupPolicy> group;  // made by this setup
  std::string access_line;
};

// The agent (and, with sender ids, its sender group) of a setup tool.
async::Task<Result<SetupOutcome>> run_channel_setup(const Json& args, ipc::AppHandle app, std::string platform,
                                                    std::string display, std::string connection_id,
                                                    std::string prefixed_chat, std::string given_id,
                                                    std::string workspace, std::string runtime,
                                                    std::vector<std::string> sender_ids) {
  SetupOutcome out;
  std::vector<std::string> group_ids;
  auto identities = sender_identities_for_channel(platform, connection_id, sender_ids);
  if (identities.empty()) {
    out.access_line = "3. Access group: Anyone";
    group_ids = {std::string(policies::kAnyoneGroupId)};
  } else {
    auto policy = app.state<channels::SenderPolicyState>();
    std::vector<policies::SenderGroupPolicy> groups;
    if (policy) {
      auto held = co_await policy->current();
      groups = std::move(held);
    }
    policies::SenderGroupPolicy group;
    group.id = slugify_group_id(platform) + "-" + slugify_group_id(given_id) + "-" + ids::uuid_v4().substr(0, 8);
    group.name = display + " " + given_id;
    group.sender_identities = identities;
    out.access_line = "3. Created sender group \"" + *group.name + "\" with " + std::to_string(identities.size()) +
                      " sender identity(s)";
    group_ids = {group.id};
    out.group = group;
    groups.push_back(std::move(group));
    co_await apply_sender_groups(app, std::move(groups));
  }
  bots::ChannelBinding binding{connection_id, platform, prefixed_chat, std::nullopt, group_ids};
  auto params = create_bot_params_from_args(args, workspace, runtime, binding);
  auto bots = app.state<bots::BotManager>();
  if (!bots) co_return fail("The agent registry is not available");
  const auto rt = bots::runtime_services(app);
  auto created = co_await bots::create_managed_bot(*bots, rt, std::move(params));
  if (!created) co_return fail(created.error());
  auto bound = co_await bots->set_bot_channel_binding(created->id, binding);
  (void)bound;  // the agent works unbound; the tool reports the binding it asked for
  out.bot = std::move(*created);
  out.bot.channel_binding = binding;
  co_return out;
}

async::Task<Json> run_setup(Json args, ipc::AppHandle app, const SetupSpec& spec) {
  const auto token = spec.token ? str_arg(args, "bot_token") : std::string();
  const auto given = str_arg(args, spec.given_key);
  const auto workspace = str_arg(args, "workspace_path");
  if ((spec.token && token.empty()) || given.empty() || workspace.empty()) {
    co_return error_tool_result(std::string(spec.missing));
  }
  if (auto checked = check_workspace_path(workspace); !checked) co_return error_tool_result(checked.error());
  const auto runtime = string_arg_or_empty(args, "runtime_id", "host");
  const auto sender_ids = array_arg(args, "sender_ids");
  const auto connection_id = string_arg_or_empty(args, "id", spec.connect.default_id);
  std::optional<std::string> trigger;
  if (spec.connect.platform == "discord") trigger = str_arg(args, "trigger_word");
  std::optional<std::string> token_arg;
  if (spec.token) token_arg = token;
  SetupRecords records;
  records.channel = channel_record(args, spec.connect, std::move(token_arg), std::move(trigger));
  auto status = co_await open_for(app, *records.channel);
  if (!status) co_return error_tool_result(std::string(spec.step1_failure) + status.error());
  std::vector<std::string> lines;
  if (spec.token) {
    lines.push_back("1. " + std::string(spec.connect.display) + " connected as @" + status->bot_name.value_or(""));
  } else {
    lines.push_back("1. WhatsApp pairing started - scan the QR code in the Veldra Fenn app");
  }
  const auto prefixed = strip_required_prefix(given, spec.prefix);
  std::string platform(spec.connect.platform);
  std::string display(spec.connect.display);
  auto setup = co_await run_channel_setup(args, app, std::move(platform), std::move(display), connection_id, prefixed,
                                          given, workspace, runtime, sender_ids);
  if (!setup) {
    // The connection stays, and is kept.
    co_await keep_connection(app, std::move(*records.channel));
    co_return error_tool_result("Failed at step 2 (create agent): " + setup.error());
  }
  // The agent counts as created once its rows are stored: its conversations refer to them. When
  // they cannot be, the live agent goes again, as when the window fails to save one.
  const std::string bot_id = setup->bot.id;
  // The new agent starts without a model, and an agent without one cannot answer: the closing line
  // says so instead of promising answers.
  const bool has_model = setup->bot.model && !text::trim(*setup->bot.model).empty();
  auto bots = app.state<bots::BotManager>();
  const auto rt = bots::runtime_services(app);
  records.group = std::move(setup->group);
  records.bot = std::move(setup->bot);
  if (auto saved = co_await save_records(app, std::move(records)); !saved) {
    // undoing a failed set-up; the set-up's own error is reported
    if (bots) (void)co_await bots::delete_bot(*bots, rt, bot_id, false);
    co_return error_tool_result("Failed at step 2 (create agent): Failed to save the agent: " + saved.error());
  }
  lines.push_back("2. Agent created (" + bot_id + "), bound to " + prefixed + ", runtime: " + runtime);
  lines.push_back(setup->access_line);
  const std::string where = spec.connect.platform == "discord"    ? "Discord channel " + given
                            : spec.connect.platform == "telegram" ? "Telegram chat " + given
                                                                  : std::string();
  if (spec.connect.platform != "whatsapp") {
    lines.push_back(has_model
                        ? "\nSetup complete! The agent will respond to messages in " + where + " for workspace " +
                              workspace + "."
                        : "\nSetup done, but the agent has no model yet: choose one for it in Veldra Fenn on your "
                          "computer, then it will respond to messages in " +
                              where + " for workspace " + workspace + ".");
  } else if (has_model) {
    lines.push_back(
        "\nSetup partially complete. Scan the QR code in Veldra Fenn to finish WhatsApp pairing. Once "
        "connected, the agent will respond to messages from " +
        prefixed + " for workspace " + workspace + ".");
  } else {
    lines.push_back(
        "\nSetup partially complete. Scan the QR code in Veldra Fenn to finish WhatsApp pairing. The agent "
        "has no model yet: choose one for it in Veldra Fenn on your computer, then, once connected, it "
        "will respond to messages from " +
        prefixed + " for workspace " + workspace + ".");
  }
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  co_return text_tool_result(std::move(text));
}

}  // namespace

async::Task<Json> setup_discord_channel_tool(Json args, ipc::AppHandle app) {
  co_return co_await run_setup(std::move(args), std::move(app), kSetupDiscord);
}

async::Task<Json> setup_telegram_channel_tool(Json args, ipc::AppHandle app) {
  co_return co_await run_setup(std::move(args), std::move(app), kSetupTelegram);
}

async::Task<Json> setup_whatsapp_channel_tool(Json args, ipc::AppHandle app) {
  co_return co_await run_setup(std::move(args), std::move(app), kSetupWhatsApp);
}

}  // namespace vf::mcp
