/*
 * Builds the JSON result objects that tools answer with, reads them back, and takes typed values
 * out of stored or passed JSON. Text, JSON and error results share one shape, because they all go
 * through text_tool_result. Failures to write or parse JSON are caught here and turned into an
 * empty text, nullopt or an error Result.
 */
#include "mcp/tools/internal/support.hpp"

#include <filesystem>

#include "core/text.hpp"

namespace vf::mcp {

Json text_tool_result(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  return result;
}

Json error_tool_result(std::string message) {
  Json result = text_tool_result(std::move(message));
  result["isError"] = true;
  return result;
}

std::optional<std::string> pretty_json(const Json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Json json_tool_result(const Json& value) { return text_tool_result(pretty_json(value).value_or("")); }

// Dumps the ordered value itself, so the keys are written in insertion order.
Json json_tool_result(const nlohmann::ordered_json& value) {
  try {
    return text_tool_result(value.dump(2));
  } catch (const nlohmann::json::exception&) {
    return text_tool_result("");
  }
}

// Reads only the first content item; an empty answer means either empty text or another shape.
std::string tool_result_text(const Json& result) {
  const auto* content = result.is_object() && result.contains("content") ? &result["content"] : nullptr;
  if (!content || !content->is_array() || content->empty()) return {};
  const auto& item = (*content)[0];
  if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) return {};
  return item["text"].get<std::string>();
}

// Compares with the JSON value true, so the string "true" or the number 1 is not an error mark.
bool tool_result_is_error(const Json& result) {
  return result.is_object() && result.contains("isError") && result["isError"] == true;
}

// Takes {"path":"/a","access":"read"} or the pair ["/a","read"], mixed freely. One malformed entry
// rejects the whole list, while an empty array gives an empty list, not nullopt.
std::optional<std::vector<DirectoryAccessEntry>> parse_directory_access_arg(const Json& args) {
  const Json* v = arg_value(args, "directory_access");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<DirectoryAccessEntry> out;
  for (const auto& item : *v) {
    if (item.is_object()) {
      auto p = item.find("path");
      auto a = item.find("access");
      if (p == item.end() || a == item.end() || !p->is_string() || !a->is_string()) return std::nullopt;
      out.push_back({p->get<std::string>(), a->get<std::string>()});
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<Json> parse_json_string_arg(const std::optional<std::string>& text, std::string_view label) {
  if (!text || text::trim(*text).empty()) return Json(nullptr);
  try {
    return Json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return failf("Failed to parse {} JSON: {}", label, e.what());
  }
}

// Adds the prefix when it is missing and removes nothing: with prefix "x-", both "7" and "x-7"
// give "x-7".
std::string strip_required_prefix(std::string_view id, std::string_view prefix) {
  if (id.starts_with(prefix)) return std::string(id);
  return std::string(prefix) + std::string(id);
}

}  // namespace vf::mcp
