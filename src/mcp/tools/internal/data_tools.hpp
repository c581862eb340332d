// Tool handlers: conversations, sessions, shortcuts, approvals, sender groups and providers.
#pragma once

#include <string>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "ipc/call.hpp"

namespace vf::mcp {

using json::Json;

// One row of "SELECT * FROM conversations" / "SELECT * FROM shortcuts" as the tools show it.
Json conversation_row_to_json(const db::Statement& row);
Json shortcut_row_to_json(const db::Statement& row);

// session_id (trimmed) or the session of conversation_id. Blocking.
Result<std::string> resolve_session_id(const Json& args);

async::Task<Json> list_conversations_tool(Json args, ipc::AppHandle app);
async::Task<Json> read_conversation_messages_tool(Json args, ipc::AppHandle app);
async::Task<Json> get_session_state_tool(Json args, ipc::AppHandle app);
async::Task<Json> list_session_activity_tool(Json args, ipc::AppHandle app);
async::Task<Json> list_shortcuts_tool(Json args, ipc::AppHandle app);

async::Task<Json> list_pending_approvals_tool(Json args, ipc::AppHandle app);
async::Task<Json> respond_pending_approval_tool(Json args, ipc::AppHandle app);
async::Task<Json> list_providers_tool(Json args, ipc::AppHandle app);
async::Task<Json> configure_provider_tool(Json args, ipc::AppHandle app);

}  // namespace vf::mcp
