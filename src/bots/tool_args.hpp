// Readers that take typed values out of an MCP tool call's arguments. They never fail: arguments
// that are not an object, a missing key and a value of another type all read as "not given".
// The agent tools here and the MCP server's tools read their arguments through these.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::bots {

const json::Json* arg_value(const json::Json& args, std::string_view key);
// The string value, else "".
std::string str_arg(const json::Json& args, std::string_view key);
// The string value trimmed, else nothing (also when blank).
std::optional<std::string> trimmed_string_arg(const json::Json& args, std::string_view key);
// The first of the keys whose value is a non-empty string, else "".
std::string first_string_arg(const json::Json& args, std::initializer_list<std::string_view> keys);
// The strings of an array, trimmed, blanks and other values left out.
std::vector<std::string> array_arg(const json::Json& args, std::string_view key);
// "limit" as a non-negative integer capped at `cap`, else nothing.
std::optional<std::uint64_t> limit_arg(const json::Json& args, std::uint64_t cap);
// The string value (even empty), else nothing.
std::optional<std::string> optional_string_arg(const json::Json& args, std::string_view key);
// The string value (even empty), else the default.
std::string string_arg_or_empty(const json::Json& args, std::string_view key, std::string_view fallback);
// The boolean value, else nothing.
std::optional<bool> bool_arg(const json::Json& args, std::string_view key);
// True only for the JSON value true.
bool true_arg(const json::Json& args, std::string_view key);
// An agent's workspace must be given as an absolute path; nothing (or empty) is left to the caller.
// "workspace_path must be an absolute path: {path}".
Status check_workspace_path(const std::optional<std::string>& path);

}  // namespace vf::bots
