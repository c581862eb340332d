// Front-end commands of the MCP client: tool listing and calls, the server listing, disconnects,
// sign-in credentials and the per-server secret maps.
#pragma once

#include "core/json/codec.hpp"
#include "ipc/args.hpp"
#include "ipc/table.hpp"
#include "mcp_client/internal/connection.hpp"

namespace vf::mcp_client {

// Registers the McpClientManager.
void install_mcp_client_states(const ipc::AppHandle& app);
void register_commands(ipc::CommandTable& table);

// One listing entry: the redacted settings followed by the connection's state.
json::OrderedJson server_list_entry(const McpConnection& connection);
// The command bodies, for callers that hold the manager themselves.
async::Task<Result<json::OrderedJson>> call_tool(McpClientManager& manager, std::string server_id,
                                                 std::string tool_name, json::Json arguments);
// The same, given up when `stop` fires (the server is told with `notifications/cancelled`).
async::Task<Result<json::OrderedJson>> call_tool(McpClientManager& manager, std::string server_id,
                                                 std::string tool_name, json::Json arguments, std::stop_token stop);
// The same under a call id of the page's, which `mcp_cancel_tool_call` stops.
async::Task<Result<json::OrderedJson>> call_tool_as(McpClientManager& manager, std::string call_id,
                                                    std::string server_id, std::string tool_name, json::Json arguments);
async::Task<json::OrderedJson> list_tools(McpClientManager& manager);
async::Task<json::OrderedJson> list_servers(McpClientManager& manager);
async::Task<Result<bool>> oauth_has_credentials(McpServerConfig config);
// Completes the record's secrets from the credential store (stored headers of an HTTP server with
// header auth and no headers given; stored environment values of a stdio server that names some),
// connects it and answers its tool list.
async::Task<Result<json::OrderedJson>> mcp_connect(McpClientManager& manager, McpServerConfig config);
// Claims the one sign-in slot ("Another MCP server sign-in is already in progress."), signs in with
// `has_oauth_credentials` set, connects and answers the tool list; the slot is freed however it ends.
async::Task<Result<json::OrderedJson>> mcp_oauth_authorize(McpClientManager& manager, McpServerConfig config);

}  // namespace vf::mcp_client
