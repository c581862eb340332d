#include "mcp/server/internal/jsonrpc.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "mcp/server/internal/deadline.hpp"
#include "mcp/server/internal/gate.hpp"
#include "mcp/tools/internal/dispatch.hpp"
#include "mcp/tools/internal/support.hpp"

namespace vf::mcp {

namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Finds the literal text of the top-level "id" member when it is a number the parser could only
// keep as a double.
class IdLiteralFinder final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> literal;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1 && id_key_) {
      literal = text;
      return false;  // found: stop here
    }
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    ++depth_;
    id_key_ = false;
    return true;
  }
  bool key(string_t& k) override {
    id_key_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    ++depth_;
    id_key_ = false;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    id_key_ = false;
    return true;
  }
  bool close() {
    --depth_;
    id_key_ = false;
    return true;
  }
  int depth_ = 0;
  bool id_key_ = false;
};

bool is_integer_literal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string jsonrpc_id_text(const std::optional<Json>& id, std::string_view body) {
  if (!id) return std::string(kNullId);
  if (id->is_number_float()) {
    IdLiteralFinder finder;
    Json::sax_parse(body, &finder, nlohmann::detail::input_format_t::json, false);
    if (finder.literal && is_integer_literal(*finder.literal)) return *finder.literal;
  }
  return dump(*id);
}

std::string jsonrpc_result_from_text(std::string_view id, std::string_view result_text) {
  std::string out;
  out.reserve(result_text.size() + id.size() + 32);
  out.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)").append(result_text).push_back('}');
  return out;
}

std::string jsonrpc_result_text(std::string_view id, const Json& result) {
  return jsonrpc_result_from_text(id, dump(result));
}

std::string jsonrpc_error_text(std::string_view id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":)" + dump(error) + "}";
}

Json initialize_result(const std::optional<Json>& params) {
  std::string requested;
  if (params && params->is_object()) {
    auto it = params->find("protocolVersion");
    if (it != params->end() && it->is_string()) requested = std::string(text::trim(it->get_ref<const std::string&>()));
  }
  std::string version(kSupportedHttpProtocolVersions[0]);
  for (auto v : kSupportedHttpProtocolVersions) {
    if (requested == v) version = std::string(v);
  }
  Json result = Json::object();
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["protocolVersion"] = version;
  result["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
  return result;
}

async::Task<DispatchAnswer> dispatch_jsonrpc_request(JsonRpcRequest request, ipc::AppHandle app, std::string id,
                                                     std::chrono::milliseconds tool_deadline) {
  const std::string& method = request.method;
  if (method == "initialize") co_return DispatchAnswer{jsonrpc_result_text(id, initialize_result(request.params))};
  // Every peer answers a ping with an empty result.
  if (method == "ping") co_return DispatchAnswer{jsonrpc_result_text(id, Json::object())};
  if (method == "tools/list") co_return DispatchAnswer{jsonrpc_result_from_text(id, server_tools_text())};
  if (method == "tools/call") {
    std::string name;
    Json arguments = Json::object();
    if (request.params && request.params->is_object()) {
      auto& params = *request.params;
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);
    }
    auto call = call_server_tool(name, std::move(arguments), std::move(app));
    auto result = co_await within(tool_deadline, std::move(call), "local-mcp-tool");
    if (!result) {
      co_return DispatchAnswer{jsonrpc_result_text(id, error_tool_result("Tool " + name + " " + result.error()))};
    }
    co_return DispatchAnswer{jsonrpc_result_text(id, *result)};
  }
  if (method.starts_with("notifications/")) co_return DispatchAnswer{};
  co_return DispatchAnswer{jsonrpc_error_text(id, kMethodNotFoundCode, "Method not found: " + method)};
}

}  // namespace vf::mcp
