/*
 * Carries out the front end's MCP commands: connecting, calling and listing tools, signing in, and
 * storing secrets for each server. A handler in register_commands reads its arguments, fetches the
 * shared McpClientManager if it needs one, and hands over to a function above it. Work on a live
 * connection takes that slot's lock first, so calls and listings for one server wait for each
 * other. Secret maps are read and written through run_secure_storage_task, and connecting loads
 * them before the server is contacted.
 */
#include "mcp_client/commands.hpp"

#include "core/log.hpp"
#include "mcp_client/internal/credentials.hpp"
#include "mcp_client/internal/sign_in_slot.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/mcp_env.hpp"

namespace vf::mcp_client {

namespace {

// Tells a server's two secret maps apart: the label goes into task names and storage calls, the
// suffix into the account. The views must point at static text, because the work lambdas copy only
// the views; the constexpr constants below guarantee that.
struct SecretKind {
  std::string_view label;
  std::string_view suffix;
};
constexpr SecretKind kHeaders{secrets::kHeadersLabel, ""};
constexpr SecretKind kEnv{secrets::kEnvLabel, secrets::kEnvSuffix};

std::string task_label(SecretKind kind) { return "MCP server " + std::string(kind.label); }

// Returns the map as a JSON object of names to values, so the front end and mcp_connect can share
// it. The work lambda owns copies of its inputs and does not depend on this frame. An error in
// naming the account or in loading comes back as the task's error.
async::Task<Result<json::Json>> load_secrets(std::string server_id, SecretKind kind) {
  std::function<Result<json::Json>()> work = [server_id, kind]() -> Result<json::Json> {
    VF_TRY(auto account, secrets::mcp_secret_account(server_id, kind.suffix));
    VF_TRY(auto map, secrets::load_mcp_secret_map(account, kind.label, mcp_secret_store()));
    json::Json out = json::Json::object();
    for (auto& [k, v] : map) out[k] = v;
    return out;
  };
  std::string label = task_label(kind);
  co_return co_await secrets::run_secure_storage_task(std::move(label), std::move(work));
}

// Works like load_secrets, with the map copied into the work. Success is answered with JSON null,
// not with the saved map.
async::Task<Result<json::Json>> save_secrets(std::string server_id, secrets::SecretMap map, SecretKind kind) {
  std::function<Result<json::Json>()> work = [server_id, map, kind]() -> Result<json::Json> {
    VF_TRY(auto account, secrets::mcp_secret_account(server_id, kind.suffix));
    VF_TRY_VOID(secrets::save_mcp_secret_map(account, map, kind.label, mcp_secret_store()));
    return json::Json();
  };
  std::string label = task_label(kind);
  co_return co_await secrets::run_secure_storage_task(std::move(label), std::move(work));
}

// Must derive the account from the same id and kind as the save did, or it would address another
// entry. Success is JSON null here too.
async::Task<Result<json::Json>> delete_secrets(std::string server_id, SecretKind kind) {
  std::function<Result<json::Json>()> work = [server_id, kind]() -> Result<json::Json> {
    VF_TRY(auto account, secrets::mcp_secret_account(server_id, kind.suffix));
    VF_TRY_VOID(secrets::delete_mcp_secret_map(account, kind.label, mcp_secret_store()));
    return json::Json();
  };
  std::string label = task_label(kind);
  co_return co_await secrets::run_secure_storage_task(std::move(label), std::move(work));
}

}  // namespace

json::OrderedJson server_list_entry(const McpConnection& connection) {
  // Redaction comes first, since the entry goes to the front end and the configuration can carry
  // secrets.
  auto entry = json::to_ordered(secrets::redact_mcp_server_config(connection.config));
  // A connection without a negotiated version is shown with the latest one, and the tier and
  // warning below follow from that same value.
  std::string version = connection.protocol_version().value_or(std::string(kLatestProtocolVersion));
  entry["negotiated_protocol_version"] = version;
  entry["compatibility_tier"] = std::string(tier_name(compatibility_tier_for(version)));
  // The key is left out when there is no warning, so readers must test for its presence.
  if (auto warning = compatibility_warning_for(version)) entry["compatibility_warning"] = *warning;
  entry["tool_count"] = static_cast<std::uint64_t>(connection.tools.size());
  return entry;
}

// Failures come in three kinds: server not connected, request failed, and answer not readable as a
// tool result. The stop token is handed only to the request, after the slot's lock has been
// obtained.
async::Task<Result<json::OrderedJson>> call_tool(McpClientManager& manager, std::string server_id,
                                                 std::string tool_name, json::Json arguments, std::stop_token stop) {
  auto slot = co_await manager.find(server_id);
  if (!slot) co_return fail("MCP server '" + server_id + "' not connected");
  // Held across the whole request, so a second call to this server waits until the first has its
  // answer, while calls to other servers use their own locks. The slot is declared before the lock
  // holder and therefore outlives it.
  auto held = co_await slot->lock.lock();
  json::Json params{{"name", tool_name}, {"arguments", std::move(arguments)}};
  std::string method = "tools/call";
  auto outcome = co_await send_mcp_request(slot->connection, std::move(method), std::move(params), stop);
  // Released before the answer is read, because the rest needs only local data and the next caller
  // need not wait for it.
  held.unlock();
  if (!outcome) co_return fail(std::move(outcome.error()));
  // The request can succeed and still carry no value; that is answered with a regular tool result,
  // not an error.
  if (!*outcome) co_return serialize_tool_result(no_result_tool_result());
  auto result = read_tool_result(std::move(**outcome));
  if (!result)
    co_return fail("Failed to parse tool result: " + result.error() + " \u2014 raw: " + json::dump_compact(**outcome));
  co_return serialize_tool_result(*result);
}

async::Task<Result<json::OrderedJson>> call_tool(McpClientManager& manager, std::string server_id,
                                                 std::string tool_name, json::Json arguments) {
  // A default-made token has no stop source, so it never reports a stop and the call runs until it
  // is answered or fails.
  std::stop_token never;
  co_return co_await call_tool(manager, std::move(server_id), std::move(tool_name), std::move(arguments), never);
}

async::Task<Result<json::OrderedJson>> call_tool_as(McpClientManager& manager, std::string call_id,
                                                    std::string server_id, std::string tool_name,
                                                    json::Json arguments) {
  // Ends the registration however the call ends, dropped half-way included.
  struct Registered {
    StoppableCalls& calls;
    std::string id;
    // Runs when the coroutine frame is destroyed, also if that happens during the await. The
    // manager is held by reference and must outlive this frame.
    ~Registered() { calls.end(id); }
  } registered{manager.calls, call_id};
  // Begun after the guard exists, so that an exception from here on still ends the registration.
  // The token is what a stop under this id fires.
  auto stop = manager.calls.begin(call_id);
  co_return co_await call_tool(manager, std::move(server_id), std::move(tool_name), std::move(arguments), stop);
}

// Walks a snapshot and locks one slot at a time, so a long call on one server delays the listing
// until it ends. The list is flat: each entry is a pair of server id and tool, and a server with
// three tools adds three pairs.
async::Task<json::OrderedJson> list_tools(McpClientManager& manager) {
  auto copy = co_await manager.snapshot();
  json::OrderedJson out = json::OrderedJson::array();
  for (auto& [id, slot] : copy) {
    auto held = co_await slot->lock.lock();
    for (const auto& tool : slot->connection.tools)
      out.push_back(json::OrderedJson::array({id, serialize_tool_def(tool)}));
  }
  co_return out;
}

async::Task<json::OrderedJson> list_servers(McpClientManager& manager) {
  auto copy = co_await manager.snapshot();
  json::OrderedJson out = json::OrderedJson::array();
  for (auto& [id, slot] : copy) {
    // The lock lasts for one turn of the loop. Version and tools are read under it, so an entry
    // does not mix two states of the connection.
    auto held = co_await slot->lock.lock();
    out.push_back(server_list_entry(slot->connection));
  }
  co_return out;
}

async::Task<Result<json::OrderedJson>> mcp_connect(McpClientManager& manager, McpServerConfig config) {
  if (config.transport == records::McpTransport::http) {
    // Stored headers are loaded only if none came with the request; given headers win and the
    // store is not asked. An HTTP server with another kind of authentication skips this step.
    if (config.auth_type == records::McpHttpAuth::headers && config.headers.empty() && config.has_secure_headers) {
      VF_CO_TRY(auto loaded, co_await load_secrets(config.id, kHeaders));
      config.headers = loaded.get<secrets::SecretMap>();
    }
  } else if (!config.env_keys.empty() || config.has_secure_env) {
    // Reached by transports other than HTTP, when the record names environment keys or is marked
    // as having stored values. A failed load or a failed check of the values returns before any
    // connection is tried.
    VF_CO_TRY(auto loaded, co_await load_secrets(config.id, kEnv));
    VF_CO_TRY_VOID(secrets::require_secure_env_values(config, loaded.get<secrets::SecretMap>()));
  }
  // Must come after the secrets are in place, since the configuration is moved away here.
  VF_CO_TRY(auto tools, co_await connect_mcp_server(manager, std::move(config)));
  co_return serialize_tool_defs(tools);
}

async::Task<Result<json::OrderedJson>> mcp_oauth_authorize(McpClientManager& manager, McpServerConfig config) {
  config.has_oauth_credentials = true;
  // The claim lives in this frame: it is released when the sign-in ends, and also when the
  // command's task is dropped half-way.
  VF_CO_TRY(auto started, oauth_start_error_message(config.id));
  SignInGuard claim = std::move(started.guard);
  // The cancel part goes to the sign-in while the claim stays here, so the slot remains taken for
  // the whole await. The configuration is moved, so its id had to be read before this point.
  VF_CO_TRY(auto tools, co_await authorize_mcp_server(std::move(config), manager, std::move(started.cancel)));
  co_return serialize_tool_defs(tools);
}

// Answers from the credential store alone and contacts no server. A stored record without a token
// response counts as no credentials, and a failed load is an error, not false.
async::Task<Result<bool>> oauth_has_credentials(McpServerConfig config) {
  VF_CO_TRY(auto store, new_mcp_oauth_credential_store(config));
  auto loaded = co_await store.load();
  if (!loaded) co_return fail(sign_in_error_text(loaded.error()));
  co_return loaded->has_value() && (*loaded)->token_response.has_value();
}

// One manager is shared by the commands: handlers ask for it by this type, so the type here and in
// a.state must match.
void install_mcp_client_states(const ipc::AppHandle& app) { app.manage(std::make_shared<McpClientManager>()); }

// Binds command names and argument keys, which the front end must spell exactly as here. The
// handlers read what they need from the argument object before their first co_await and move the
// values on, so nothing after a suspension goes back to it.
void register_commands(ipc::CommandTable& table) {
  table.runtime("mcp_call_tool", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    VF_CO_TRY(auto tool_name, a.arg<std::string>("toolName"));
    VF_CO_TRY(auto arguments, a.arg<json::Json>("arguments"));
    VF_CO_TRY(auto call_id, a.opt<std::string>("callId"));
    // Without a call id the call runs unregistered, and mcp_cancel_tool_call has nothing by which
    // to reach it.
    if (call_id)
      co_return co_await call_tool_as(*manager, std::move(*call_id), std::move(server_id), std::move(tool_name),
                                      std::move(arguments));
    co_return co_await call_tool(*manager, std::move(server_id), std::move(tool_name), std::move(arguments));
  });
  // Stops the running tool call the page started under `callId` (or the one it is about to start);
  // the server is told with `notifications/cancelled`. An unknown id is no error.
  table.runtime("mcp_cancel_tool_call", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto call_id, a.arg<std::string>("callId"));
    manager->calls.stop(call_id);
    co_return Status{};
  });
  table.runtime("mcp_list_tools", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    co_return co_await list_tools(*manager);
  });
  table.runtime("mcp_connect", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto config, a.arg<McpServerConfig>("config"));
    co_return co_await mcp_connect(*manager, std::move(config));
  });
  table.runtime("mcp_oauth_authorize", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto config, a.arg<McpServerConfig>("config"));
    co_return co_await mcp_oauth_authorize(*manager, std::move(config));
  });
  table.runtime("mcp_list_servers", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    co_return co_await list_servers(*manager);
  });
  table.runtime("mcp_disconnect", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_await disconnect_mcp_server(*manager, std::move(server_id));
    co_return Status{};
  });
  table.runtime("mcp_oauth_disconnect", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto manager, a.state<McpClientManager>("state"));
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    // Credentials go first: if clearing them fails, the error is returned and the connection stays
    // up. The id is copied here because the disconnect below still needs it.
    VF_CO_TRY_VOID(co_await clear_oauth_credentials(server_id));
    co_await disconnect_mcp_server(*manager, std::move(server_id));
    co_return Status{};
  });
  // Removes the stored sign-in only; a live connection is left as it is, unlike in
  // mcp_oauth_disconnect.
  table.runtime("mcp_oauth_clear_credentials", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_return co_await clear_oauth_credentials(std::move(server_id));
  });
  table.runtime("mcp_oauth_has_credentials", [](ipc::Args& a) -> async::Task<Result<bool>> {
    VF_CO_TRY(auto config, a.arg<McpServerConfig>("config"));
    co_return co_await oauth_has_credentials(std::move(config));
  });
  // Runs directly on the calling thread and not as a coroutine, hence VF_TRY and a plain return.
  // It needs only the server id, not the manager.
  table.calling_thread("mcp_oauth_cancel_authorization", [](ipc::Args& a) -> Result<bool> {
    VF_TRY(auto server_id, a.arg<std::string>("serverId"));
    return cancel_pending_sign_in(server_id);
  });

  // The three commands from here on handle the header map, and the three after them the
  // environment map of the same server. The kind passed must agree within each group, or a save
  // and a later load would use different accounts.
  table.runtime("mcp_load_server_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_return co_await load_secrets(std::move(server_id), kHeaders);
  });
  table.runtime("mcp_save_server_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    VF_CO_TRY(auto map, a.arg<secrets::SecretMap>("headers"));
    co_return co_await save_secrets(std::move(server_id), std::move(map), kHeaders);
  });
  table.runtime("mcp_delete_server_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_return co_await delete_secrets(std::move(server_id), kHeaders);
  });
  table.runtime("mcp_load_server_env_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_return co_await load_secrets(std::move(server_id), kEnv);
  });
  table.runtime("mcp_save_server_env_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    // The map arrives under "env" here but under "headers" in the header command.
    VF_CO_TRY(auto map, a.arg<secrets::SecretMap>("env"));
    co_return co_await save_secrets(std::move(server_id), std::move(map), kEnv);
  });
  table.runtime("mcp_delete_server_env_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto server_id, a.arg<std::string>("serverId"));
    co_return co_await delete_secrets(std::move(server_id), kEnv);
  });
}

}  // namespace vf::mcp_client
