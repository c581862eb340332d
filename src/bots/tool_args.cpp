/*
 * Reads typed values out of tool call arguments, with arg_value as the single lookup that the
 * typed readers build on. Each reader checks the JSON type before it converts, so a wrong type
 * yields its "not given" result. check_workspace_path stands apart and judges a path that was
 * already read.
 */
#include "bots/tool_args.hpp"

#include <algorithm>
#include <filesystem>

#include "core/text.hpp"

namespace vf::bots {

using json::Json;

// The pointer refers into args and is valid only while args lives unchanged. A key holding JSON
// null still gives a pointer, which the typed readers then reject by type.
const Json* arg_value(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string str_arg(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> trimmed_string_arg(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return text::trimmed_or_none(v->get_ref<const std::string&>());
}

// The order of the keys is their priority. Values are not trimmed, so a string of spaces counts as
// non-empty and is returned as it is.
std::string first_string_arg(const Json& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = arg_value(args, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return {};
}

std::vector<std::string> array_arg(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = arg_value(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (!item.is_string()) continue;
    auto t = text::trim(item.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<std::uint64_t> limit_arg(const Json& args, std::uint64_t cap) {
  const Json* v = arg_value(args, "limit");
  // The sign is checked before the unsigned conversion, which would turn -1 into a huge number.
  // With a cap of 100, 250 gives 100 and 0 stays 0, while -1 and 5.0 give nothing.
  if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))) {
    return std::nullopt;
  }
  return std::min(v->get<std::uint64_t>(), cap);
}

std::optional<std::string> optional_string_arg(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string string_arg_or_empty(const Json& args, std::string_view key, std::string_view fallback) {
  return optional_string_arg(args, key).value_or(std::string(fallback));
}

// There is no coercion: the string "true" and the number 1 both read as nothing.
std::optional<bool> bool_arg(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool true_arg(const Json& args, std::string_view key) { return bool_arg(args, key) == true; }

Status check_workspace_path(const std::optional<std::string>& path) {
  // What counts as absolute follows the platform's path rules.
  if (!path || path->empty() || std::filesystem::path(*path).is_absolute()) return {};
  return fail("workspace_path must be an absolute path: " + *path);
}

}  // namespace vf::bots
