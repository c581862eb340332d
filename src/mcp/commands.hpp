// Front-end commands of the local MCP server and its start-up state.
#pragma once

#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::mcp {

// Registers the server settings (fresh token, port 6274) and the pending-approval registry.
void install_mcp_states(const ipc::AppHandle& app);

// mcp_get_local_server_info, mcp_upsert_pending_approval, mcp_remove_pending_approval.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::mcp
