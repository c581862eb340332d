// The one JSON text every agent tool answers with: {"success":..,"output":..[,"metadata":..]}.
// A tool's own failure travels inside it with success false; it is not a command error.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::workspace {

struct AgentToolResult {
  bool success = false;
  std::string output;
  std::optional<nlohmann::json> metadata;  // objects are written with their keys in byte order
};

// Compact text, members in the order success, output, metadata (left out when absent). Fails
// only when the writer does (text that is not UTF-8), with the writer's message.
Result<std::string> tool_result_json(AgentToolResult result);

inline AgentToolResult tool_success(std::string output, std::optional<nlohmann::json> metadata = std::nullopt) {
  return {true, std::move(output), std::move(metadata)};
}
inline AgentToolResult tool_failure(std::string output, std::optional<nlohmann::json> metadata = std::nullopt) {
  return {false, std::move(output), std::move(metadata)};
}

}  // namespace vf::workspace
