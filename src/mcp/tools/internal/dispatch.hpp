// The seam between tools/list, tools/call and the tool handlers.
#pragma once

#include <string>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"

namespace vf::mcp {

// {"tools":[...29 definitions...]}
json::Json list_server_tools();
// The same written once as compact JSON (keys in ascending order), for tools/list answers.
const std::string& server_tools_text();
// Routes by exact name; "Unknown tool: {name}" otherwise. Never fails at the protocol level.
async::Task<json::Json> call_server_tool(std::string name, json::Json arguments, ipc::AppHandle app);

}  // namespace vf::mcp
