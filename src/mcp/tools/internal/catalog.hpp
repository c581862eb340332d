// The tool definitions that tools/list announces, per family, in announcement order.
#pragma once

#include <vector>

#include "core/json/codec.hpp"

namespace vf::mcp {

std::vector<json::Json> agent_tool_definitions();
std::vector<json::Json> channel_tool_definitions();
std::vector<json::Json> data_tool_definitions();
std::vector<json::Json> setup_tool_definitions();

}  // namespace vf::mcp
