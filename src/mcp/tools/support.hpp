// Tool results and the readers that take typed values out of a tool call's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Readers: arguments that are not an object read as missing for every key.
const Json* arg_value(const Json& args, std::string_view key);
std::string str_arg(const Json& args, std::string_view key);
std::optional<std::string> trimmed_string_arg(const Json& args, std::string_view key);
std::string first_string_arg(const Json& args, std::initializer_list<std::string_view> keys);
std::vector<std::string> array_arg(const Json& args, std::string_view key);
std::optional<std::uint64_t> limit_arg(const Json& args, std::uint64_t cap);
// The string value (even empty), else nothing.
std::optional<std::string> optional_string_arg(const Json& args, std::string_view key);
// The string value (even empty), else the default.
std::string string_arg_or_empty(const Json& args, std::string_view key, std::string_view fallback);
// True only for the JSON value true.
bool true_arg(const Json& args, std::string_view key);

using containers::DirectoryAccessEntry;

std::optional<std::vector<DirectoryAccessEntry>> parse_directory_access_arg(const Json& args);

// JSON stored as text: absent or blank gives null; else one document or
// "Failed to parse {label} JSON: {cause}".
Result<Json> parse_json_string_arg(const std::optional<std::string>& text, std::string_view label);

// An agent's workspace must be given as an absolute path; nothing (or empty) is left to the caller.
// "workspace_path must be an absolute path: {path}".
Status check_workspace_path(const std::optional<std::string>& path);

// The prefix before the id unless it is already there.
std::string strip_required_prefix(std::string_view id, std::string_view prefix);

}  // namespace vf::mcp
