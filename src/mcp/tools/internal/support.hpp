// Tool results and the readers that take typed values out of a tool call's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/tool_args.hpp"
#include "containers/records.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::mcp {

using json::Json;

// {"content":[{"text":..., "type":"text"}]}
Json text_tool_result(std::string text);
// The same with "isError": true.
Json error_tool_result(std::string message);
// The value written as two-space indented JSON; the empty text when it cannot be written.
Json json_tool_result(const Json& value);
Json json_tool_result(const nlohmann::ordered_json& value);
template <class T>
Json json_tool_result(const std::vector<T>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(json::to_ordered(r));
  return json_tool_result(list);
}

// Pretty JSON text as the tool results write it; nullopt when the value cannot be written
// (invalid UTF-8 in a string).
std::optional<std::string> pretty_json(const Json& value);

// The text of a result (tests and logs).
std::string tool_result_text(const Json& result);
bool tool_result_is_error(const Json& result);

// The argument readers, shared with the agent tools of `bots`.
using bots::arg_value;
using bots::array_arg;
using bots::bool_arg;
using bots::check_workspace_path;
using bots::first_string_arg;
using bots::limit_arg;
using bots::optional_string_arg;
using bots::str_arg;
using bots::string_arg_or_empty;
using bots::trimmed_string_arg;
using bots::true_arg;

using containers::DirectoryAccessEntry;

std::optional<std::vector<DirectoryAccessEntry>> parse_directory_access_arg(const Json& args);

// JSON stored as text: absent or blank gives null; else one document or
// "Failed to parse {label} JSON: {cause}".
Result<Json> parse_json_string_arg(const std::optional<std::string>& text, std::string_view label);

// The prefix before the id unless it is already there.
std::string strip_required_prefix(std::string_view id, std::string_view prefix);

}  // namespace vf::mcp
