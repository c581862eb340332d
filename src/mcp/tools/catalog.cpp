/*
 * Builds the tool descriptions an MCP client sees, each with a name, a text and a JSON Schema for
 * its arguments. Small helpers make single properties, schema() joins them into an object schema
 * and tool() wraps the result; the four public functions push such tools into a vector in a fixed
 * order. Nothing is cached or shared between calls, so each call builds a new list that the caller
 * owns. Defaults and rules that span several fields appear only in description texts, while types,
 * enums, minimums and required lists are what a schema check can act on.
 */
#include "mcp/tools/internal/catalog.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vf::mcp {

namespace {

using json::Json;
using Props = std::vector<std::pair<std::string_view, Json>>;

// An empty description is dropped rather than written as an empty string, so prop("string") gives
// just {"type":"string"}. Both views are copied into the JSON, so a caller may pass a temporary
// string.
Json prop(std::string_view type, std::string_view description = {}) {
  Json p = Json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

// Takes the property by value and hands it back, so helpers can be nested:
// with_enum(prop("string"), {"host", "container"}) keeps the type and adds the two allowed values.
// The type is not touched, so the values have to suit the one already set.
Json with_enum(Json p, std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (auto v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

// The items schema describes a single element and applies to every entry of the list. The outer
// type is not set here, so the caller passes in a property made with type "array".
Json with_items(Json p, Json items) {
  p["items"] = std::move(items);
  return p;
}

// The type becomes a list, for example ["integer","null"], so an explicit null is valid alongside
// a real value. Options that use null for "automatic" or "cleared" need this, because a plain
// prop() type would reject null.
Json nullable(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = Json::array({type, "null"});
  p["description"] = description;
  return p;
}

// Element schema for lists of plain strings, meant as the second argument of with_items().
Json string_items() { return Json{{"type", "string"}}; }

// `required` is left out when the list is empty unless `empty_required` asks for it.
Json schema(const Props& props, std::initializer_list<std::string_view> required, bool empty_required = false) {
  // Names in the required list are not compared with the properties, so a misspelled one would
  // demand an argument that is described nowhere. With no input at all, schema({}, {}) gives
  // {"type":"object","properties":{}}, the form used for tools without arguments.
  Json s = Json::object();
  s["type"] = "object";
  Json p = Json::object();
  // A name that occurs twice ends up once, with the later value. This matters where a caller
  // appends a shared block to its own properties: a clash would silently replace the caller's
  // version.
  for (const auto& [k, v] : props) p[std::string(k)] = v;
  s["properties"] = std::move(p);
  if (required.size() > 0 || empty_required) {
    Json r = Json::array();
    for (auto k : required) r.push_back(k);
    s["required"] = std::move(r);
  }
  return s;
}

// These key spellings, including the camel case of inputSchema, are fixed by the MCP tool format
// and must not be restyled. The name is what a client sends back to call the tool, so changing it
// breaks existing callers.
Json tool(std::string_view name, std::string_view description, Json input_schema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(input_schema);
  return t;
}

// The agent option block; `update` picks the update texts where they differ.
Props agent_options(bool update) {
  // The views returned point to string literals, so they stay valid after the call. Only
  // description texts go through this choice; names, types and enum values are the same for create
  // and update.
  auto pick = [update](std::string_view create, std::string_view upd) { return update ? upd : create; };
  // Schema of one directory_access entry. Both keys are required, so an entry with a path but no
  // access mode does not validate and the caller has to state the mode.
  Json entry = schema({{"path", prop("string")}, {"access", with_enum(prop("string"), {"read_only", "read_write"})}},
                      {"path", "access"});
  // Assembled by hand because nullable() sets only a type and a description, while this object
  // also needs nested properties.
  Json env = Json::object();
  env["type"] = Json::array({"object", "null"});
  env["description"] = pick("Extra packages for the Veldra Fenn image. Do not combine with container_image.",
                            "Extra packages for the Veldra Fenn image. Use null or empty arrays to clear.");
  // No required list is added, so either package list can be sent without the other.
  env["properties"] = Json{
      {"apt_packages", with_items(prop("array", "System package names to install."), string_items())},
      {"python_packages", with_items(prop("array", "Python package names to install with pip."), string_items())}};
  // The block does not say which options are mandatory; that is left to the schema() call that
  // uses it. Conditions between fields, such as needing provider_id and model once a channel is
  // connected, are told in the texts, so a request can pass the schema and still break them.
  return {
      {"local_only",
       prop("boolean", pick("Keep the agent local to Veldra Fenn without any remote chat binding.",
                            "Clear the remote channel binding and keep the agent local to Veldra Fenn."))},
      {"workspace_path", prop("string", "Absolute path to the project workspace")},
      {"directory_access",
       with_items(prop("array", "Additional directories to expose to the agent with read_only or read_write access."),
                  entry)},
      {"runtime_id", with_enum(prop("string", "Use tools on your machine or in a container"), {"host", "container"})},
      {"provider_id", prop("string", pick("Model provider id. Required when creating an agent connected to a channel.",
                                          "Model provider id. Required while the agent is connected to a channel."))},
      {"model", prop("string", pick("Model id. Required when creating an agent connected to a channel.",
                                    "Model id. Required while the agent is connected to a channel."))},
      {"working_style",
       prop("string", pick("Optional working style id for how the agent approaches work. If omitted, it uses the app "
                           "default.",
                           "Optional working style id for how the agent approaches work."))},
      {"approval_mode", with_enum(prop("string", pick("How independently the agent should work. Defaults to balanced.",
                                                      "How independently the agent should work.")),
                                  {"guided", "balanced", "full"})},
      {"shell_access_enabled",
       prop("boolean", pick("Allow terminal commands. Defaults to on for container agents and off for host agents.",
                            "Allow terminal commands."))},
      {"container_network_mode",
       with_enum(prop("string", "Container-only network mode. Use proxy_enforced for Airlock."),
                 {"off", "direct", "proxy_enforced"})},
      {"container_network_enabled",
       prop("boolean", pick("Allow network access for container agents. Defaults to false.",
                            "Allow network access for container agents."))},
      {"web_access_enabled",
       prop("boolean", pick("Allow public web fetch and web search. Defaults to on for online container agents and "
                            "off otherwise.",
                            "Allow public web fetch and web search."))},
      {"container_image",
       nullable("string", pick("Custom container image name. Use null or omit to use the Veldra Fenn image.",
                               "Custom container image name. Use null to return to the Veldra Fenn image."))},
      {"container_environment", env},
      {"container_cpu_limit", nullable("number", pick("Optional CPU core limit. Use null or omit for automatic.",
                                                      "Optional CPU core limit. Use null to clear."))},
      {"container_memory_limit_mb",
       nullable("integer", pick("Optional memory limit in MB. Use null or omit for automatic.",
                                "Optional memory limit in MB. Use null to clear."))},
      {"data_protection_enabled", prop("boolean", "Scrub prompts before this agent sends them to the model.")},
      {"data_protection_tool_outputs_enabled",
       prop("boolean", "Scrub tool results before this agent sends them back to the model.")},
      {"computer_use_enabled", prop("boolean", "Allow this agent to use Computer Use on this computer.")},
      {"search_lens_enabled", prop("boolean", "Show visual previews for web results.")},
      {"channel_id",
       prop("string", "Connected channel instance ID when you have more than one account on the same platform")},
      {"channel_platform", with_enum(prop("string", "Channel to bind this agent to"),
                                     {"discord", "telegram", "whatsapp", "veldra_mobile"})},
      {"channel_chat_id", prop("string", "Channel-specific chat/channel ID (e.g. Discord channel ID)")},
      {"trigger_word", prop("string",
                            "Optional trigger phrase. If set, the agent only responds when that phrase "
                            "appears in the message.")},
      {"sender_group_ids",
       with_items(prop("array", pick("Optional sender groups allowed to trigger this agent. Defaults to the built-in "
                                     "Anyone group.",
                                     "Optional sender groups allowed to trigger this agent. Provide an empty list to "
                                     "reset to Anyone.")),
                  string_items())},
  };
}

}  // namespace

// Tools that act on one existing agent all require bot_id, while listing and creating do not. The
// create and update tools draw on the same option block, so an option added to agent_options()
// shows up in both.
std::vector<Json> agent_tool_definitions() {
  std::vector<Json> out;
  out.push_back(
      tool("list_bots", "List all active agents with their status, workspace, and channel bindings", schema({}, {})));
  out.push_back(tool("get_bot", "Get the full configuration and runtime state for one agent",
                     schema({{"bot_id", prop("string")}}, {"bot_id"})));
  // The final true keeps an explicit empty "required" array in the output. No option is mandatory,
  // so even an empty argument object fits this schema.
  out.push_back(tool("create_bot",
                     "Create a new agent. Omit channel fields or set local_only to keep it private to Veldra Fenn.",
                     schema(agent_options(false), {}, true)));
  // bot_id is put in front of the shared options and is the only required name, which lets a
  // caller send just the fields to change, for example bot_id and model.
  Props update{{"bot_id", prop("string")}};
  // The loop keeps the returned temporary vector alive until it ends, so its elements can be moved
  // out instead of copied.
  for (auto& p : agent_options(true)) update.push_back(std::move(p));
  out.push_back(tool("update_bot",
                     "Update an existing agent. Omitted fields keep their current values. Set local_only to remove the "
                     "remote channel binding.",
                     schema(update, {"bot_id"})));
  out.push_back(tool("stop_bot", "Stop an active agent", schema({{"bot_id", prop("string")}}, {"bot_id"})));
  // delete_container stays out of the required list, so a call with bot_id alone is valid and
  // follows the default given in the text.
  out.push_back(
      tool("delete_bot", "Delete an agent and stop its runtime if needed",
           schema({{"bot_id", prop("string")},
                   {"delete_container", prop("boolean", "Delete the associated container too. Defaults to false.")}},
                  {"bot_id"})));
  out.push_back(tool("enqueue_prompt", "Send a prompt to an active agent",
                     schema({{"bot_id", prop("string")}, {"prompt", prop("string")}}, {"bot_id", "prompt"})));
  return out;
}

// Two kinds of identifier are in play: the channel instance ID picks a connected account, and
// chat_id picks a chat inside it. The status and disconnect tools take the instance ID as "id",
// but the sending tools call it "channel_id", so the keys cannot be swapped between them.
std::vector<Json> channel_tool_definitions() {
  std::vector<Json> out;
  out.push_back(
      tool("connect_discord",
           "Connect a Discord bot. The bot will listen for messages in channels it has access to. Use "
           "trigger_word or @mentions to activate.",
           schema({{"token", prop("string", "Discord bot token from discord.com/developers")},
                   {"trigger_word", prop("string", "Optional word that triggers the agent (e.g. 'hey agent')")}},
                  {"token"})));
  out.push_back(tool("connect_telegram", "Connect a Telegram bot using a token from @BotFather",
                     schema({{"token", prop("string", "Bot token from @BotFather")}}, {"token"})));
  // Takes no arguments, unlike the Discord and Telegram tools, because the link is made by
  // scanning a QR code and not with a token.
  out.push_back(tool("connect_whatsapp",
                     "Start WhatsApp pairing. Returns a QR code that must be scanned with WhatsApp on your phone.",
                     schema({}, {})));
  out.push_back(
      tool("list_channels", "List all connected channels with their status and agent identity", schema({}, {})));
  out.push_back(tool("disconnect_channel", "Disconnect a channel (stops the agent)",
                     schema({{"id", prop("string", "Connected channel instance ID")}}, {"id"})));
  // The id is described but not required, so one tool covers both the full overview and a single
  // channel.
  out.push_back(
      tool("get_channel_status", "Get the connection status of all channels or a specific connected channel",
           schema({{"id", prop("string", "Optional connected channel instance ID \u2014 omit to get all")}}, {})));
  // All three fields are required: the first two give the destination and the third the content.
  // The typing tool below uses the same destination pair without a text.
  out.push_back(tool("send_channel_message", "Queue a message for delivery into a connected channel chat",
                     schema({{"channel_id", prop("string", "Connected channel instance ID")},
                             {"chat_id", prop("string", "Channel-specific chat identifier")},
                             {"text", prop("string", "Message text to send")}},
                            {"channel_id", "chat_id", "text"})));
  out.push_back(tool("send_channel_typing", "Send a typing indicator to a connected channel chat when supported",
                     schema({{"channel_id", prop("string", "Connected channel instance ID")},
                             {"chat_id", prop("string", "Channel-specific chat identifier")}},
                            {"channel_id", "chat_id"})));
  return out;
}

// Nested element schemas are built as local values before the tool that embeds them, to keep the
// deeper calls readable. The filters and limits of the listing tools are left out of the required
// lists, so these can be called without them.
std::vector<Json> data_tool_definitions() {
  std::vector<Json> out;
  // Makes an integer property with a lower bound of 1, so 0 and negative numbers do not validate;
  // there is no upper bound. It lets the tools that take a limit differ only in their description.
  const auto limit = [](std::string_view description) {
    Json p = prop("integer", description);
    p["minimum"] = 1;
    return p;
  };
  // The three names are the keys that pending_approval_matches_filter() reads from its arguments,
  // so a rename has to be made in both places or the filter would look for a key that callers are
  // not told about.
  out.push_back(tool("list_pending_approvals",
                     "List live approvals waiting in Veldra Fenn. You can filter by agent or session.",
                     schema({{"bot_id", prop("string", "Optional agent ID filter")},
                             {"session_id", prop("string", "Optional session ID filter")},
                             {"source", with_enum(prop("string", "Optional source filter"), {"bot", "conversation"})}},
                            {})));
  // Both fields are required, so there is no implied decision: a request that names only the
  // approval does not validate. The enum holds the exact strings to send, not the longer wording
  // of the description.
  out.push_back(tool(
      "respond_pending_approval", "Resolve a pending approval by request ID.",
      schema({{"request_id", prop("string", "Pending approval request ID")},
              {"decision",
               with_enum(prop("string", "Allow once, allow the rest of the session, remember this choice, or deny it"),
                         {"allow", "allow_session", "always_allow", "deny"})}},
             {"request_id", "decision"})));
  out.push_back(tool("list_conversations", "List saved conversations, optionally limited to one agent.",
                     schema({{"bot_id", prop("string", "Optional agent ID filter")},
                             {"limit", limit("Optional maximum number of conversations to return")}},
                            {})));
  out.push_back(tool("read_conversation_messages", "Read messages from a saved conversation.",
                     schema({{"conversation_id", prop("string", "Conversation ID")},
                             {"limit", limit("Optional maximum number of messages to return from the end")}},
                            {"conversation_id"})));
  // Either ID is enough, and a required list can only demand fields together, so neither is
  // marked. A call with no ID therefore passes the schema, and the choice between the two is
  // explained in the text alone.
  out.push_back(tool("get_session_state",
                     "Get the normalized saved state for a session. You can pass a session ID or a conversation ID.",
                     schema({{"session_id", prop("string", "Session ID")},
                             {"conversation_id", prop("string", "Conversation ID to resolve to a session")}},
                            {})));
  // Identifies the session by the same pair of optional IDs as the tool above, and adds a limit
  // that counts from the end, so a limit of 20 asks for the last 20 entries.
  out.push_back(tool("list_session_activity",
                     "List saved activity entries for a session. You can pass a session ID or a conversation ID.",
                     schema({{"session_id", prop("string", "Session ID")},
                             {"conversation_id", prop("string", "Conversation ID to resolve to a session")},
                             {"limit", limit("Optional maximum number of activity entries to return from the end")}},
                            {})));
  // bot_id widens the result and scope narrows it. Both are optional, and the default scope is
  // named only in the description.
  out.push_back(tool("list_shortcuts",
                     "List global shortcuts and, when an agent ID is provided, that agent's shortcuts too.",
                     schema({{"bot_id", prop("string", "Optional agent ID to include agent-specific shortcuts")},
                             {"scope", with_enum(prop("string", "Optional shortcut scope filter. Defaults to all."),
                                                 {"all", "global", "bot"})}},
                            {})));
  out.push_back(
      tool("list_providers", "List configured model providers without exposing raw API keys.", schema({}, {})));
  // Schema of one entry in custom_models. Only model_id is required, so {"model_id":"x"} is a
  // complete entry; the separate id names the row and not the model.
  Json custom_model = schema(
      {{"id", prop("string", "Optional stable custom model row ID.")},
       {"model_id", prop("string", "Provider model identifier.")},
       {"display_name", prop("string", "Optional label shown in the UI.")},
       {"capabilities", with_items(prop("array", "Optional capability tags for the model."), string_items())},
       {"metadata", prop("object", "Optional JSON object with additional provider-specific metadata.")}},
      {"model_id"});
  // One tool serves three actions with different needs, so only action can be required for all of
  // them. That provider_id is needed for update and delete is told in its description, and a
  // schema check alone does not catch its absence.
  out.push_back(tool(
      "configure_provider",
      "Create, update, or delete a configured provider. Updates are partial and keep omitted fields.",
      schema(
          {{"action", with_enum(prop("string"), {"create", "update", "delete"})},
           {"provider_id", prop("string", "Required for update and delete. Optional for create.")},
           {"name", prop("string", "Display name for the provider.")},
           {"type", with_enum(prop("string", "Provider backend type."),
                              {"anthropic", "openai", "openrouter", "ollama", "mlx"})},
           {"api_key", prop("string", "API key for cloud providers. Returned results only include a masked preview.")},
           {"base_url", prop("string", "Base API URL. Defaults to the provider's standard endpoint.")},
           {"custom_models",
            with_items(prop("array", "Optional replacement list of custom model IDs for this provider."),
                       custom_model)}},
          {"action"})));
  // Schema of one sender group. Agents refer to groups by id, so it is required, while the name is
  // just for display. Identities carry the platform and channel in front of the sender, as in
  // telegram:channel_id:sender_id.
  Json group = schema({{"id", prop("string", "Stable internal group ID")},
                       {"name", prop("string", "Optional display name")},
                       {"sender_identities",
                        with_items(prop("array", "Exact sender identities in the format platform:channel_id:sender_id"),
                                   string_items())}},
                      {"id"});
  // The list given is the whole new state, not an addition. To add one group, a caller has to send
  // the existing ones along with it, which get_sender_groups below can supply.
  out.push_back(
      tool("set_sender_groups", "Replace the reusable sender groups used by agents to decide who can message them.",
           schema({{"groups", with_items(prop("array", "Complete list of sender groups to keep available."), group)}},
                  {"groups"})));
  out.push_back(tool("get_sender_groups", "Get the current reusable sender groups.", schema({}, {})));
  return out;
}

namespace {

// Options common to the three setup tools. Each name also exists in agent_options(), but the
// definitions are separate, so a new enum value or a changed default text has to be entered in
// both. None of them is required by the setup tools, and each call returns a fresh vector that the
// caller may empty.
Props shared_setup_block() {
  return {
      {"runtime_id",
       with_enum(prop("string", "Use tools on your machine or in a container (default: host)"), {"host", "container"})},
      {"working_style", prop("string",
                             "Optional working style id for how the agent approaches work. If omitted, it "
                             "uses the app default.")},
      {"approval_mode", with_enum(prop("string", "How independently the agent should work. Defaults to balanced."),
                                  {"guided", "balanced", "full"})},
      {"shell_access_enabled",
       prop("boolean", "Allow terminal commands. Defaults to on for container agents and off for host agents.")},
      {"container_network_mode",
       with_enum(prop("string", "Container-only network mode. Use proxy_enforced for Airlock."),
                 {"off", "direct", "proxy_enforced"})},
      {"container_network_enabled", prop("boolean", "Allow network access for container agents. Defaults to false.")},
      {"web_access_enabled", prop("boolean",
                                  "Allow public web fetch and web search. Defaults to on for online "
                                  "container agents and off otherwise.")},
      {"data_protection_enabled", prop("boolean", "Scrub prompts before this agent sends them to the model.")},
      {"data_protection_tool_outputs_enabled",
       prop("boolean", "Scrub tool results before this agent sends them back to the model.")},
      {"computer_use_enabled", prop("boolean", "Allow this agent to use Computer Use on this computer.")},
      {"search_lens_enabled", prop("boolean", "Show visual previews for web results.")},
  };
}

// The network name only changes the wording, so the schema is the same for each platform. The
// joined string is a temporary, which works because prop() copies it before the expression ends.
Json sender_ids(std::string_view network) {
  return with_items(prop("array", "Exact " + std::string(network) +
                                      " sender IDs that should be allowed to use this agent. Omit to use the built-in "
                                      "Anyone group."),
                    string_items());
}

// Keeps the type and text of workspace_path the same in the setup tools that list it.
Json workspace_prop() { return prop("string", "Absolute path to the project workspace"); }

}  // namespace

// Each tool follows the same steps: list the platform's own properties, append the shared block,
// then name the mandatory ones. Own properties come first, so the shared block must not reuse one
// of their names, or schema() would keep the shared version.
std::vector<Json> setup_tool_definitions() {
  std::vector<Json> out;
  // The bot token, the channel and the workspace are mandatory. Leaving out sender_ids is
  // meaningful, since the built-in Anyone group then applies.
  Props discord{{"bot_token", prop("string", "Discord bot token")},
                {"channel_id", prop("string", "Discord channel ID (right-click channel \u2192 Copy Channel ID)")},
                {"workspace_path", workspace_prop()},
                {"sender_ids", sender_ids("Discord")},
                {"trigger_word", prop("string", "Optional trigger word")}};
  // Elements are moved out of the temporary block, which lives until the loop ends; the other two
  // tools call the function again for their own copy.
  for (auto& p : shared_setup_block()) discord.push_back(std::move(p));
  out.push_back(tool("setup_discord_channel",
                     "End-to-end setup: connect Discord, create an agent bound to a specific channel, and optionally "
                     "create a sender group for the people allowed to message it.",
                     schema(discord, {"bot_token", "channel_id", "workspace_path"})));
  // The target chat is called chat_id here and channel_id for Discord. The required list further
  // down has to use the same spelling, since schema() does not compare the two.
  Props telegram{{"bot_token", prop("string", "Telegram bot token from @BotFather")},
                 {"chat_id", prop("string", "Telegram chat ID (send /chatid to the bot or use @userinfobot)")},
                 {"workspace_path", workspace_prop()},
                 {"sender_ids", sender_ids("Telegram")}};
  for (auto& p : shared_setup_block()) telegram.push_back(std::move(p));
  out.push_back(tool("setup_telegram_channel",
                     "End-to-end setup: connect Telegram, create an agent bound to a specific chat, and optionally "
                     "create a sender group for the people allowed to message it.",
                     schema(telegram, {"bot_token", "chat_id", "workspace_path"})));
  // There is no token property because access comes from pairing, so only the chat JID and the
  // workspace are mandatory.
  Props whatsapp{{"chat_jid", prop("string", "WhatsApp chat JID (e.g. 1234567890@s.whatsapp.net)")},
                 {"workspace_path", workspace_prop()},
                 {"sender_ids", sender_ids("WhatsApp")}};
  for (auto& p : shared_setup_block()) whatsapp.push_back(std::move(p));
  // The description tells the client that a user step remains: the call starts pairing, and the QR
  // code still has to be scanned afterwards.
  out.push_back(tool("setup_whatsapp_channel",
                     "End-to-end setup: start WhatsApp pairing, create an agent bound to a specific chat JID, and "
                     "optionally create a sender group for the people allowed to message it. After calling this, the "
                     "user must scan the QR code in the Veldra Fenn app.",
                     schema(whatsapp, {"chat_jid", "workspace_path"})));
  return out;
}

}  // namespace vf::mcp
