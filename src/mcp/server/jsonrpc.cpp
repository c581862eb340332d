#include "mcp/server/jsonrpc.hpp"

#include "core/text.hpp"
#include "mcp/server/gate.hpp"
#include "mcp/tools/dispatch.hpp"

namespace vf::mcp {

namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string jsonrpc_result_text(const Json& id, const Json& result) {
  return R"({"jsonrpc":"2.0","id":)" + dump(id) + R"(,"result":)" + dump(result) + "}";
}

std::string jsonrpc_error_text(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  return R"({"jsonrpc":"2.0","id":)" + dump(id) + R"(,"error":)" + dump(error) + "}";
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

async::Task<DispatchAnswer> dispatch_jsonrpc_request(JsonRpcRequest request, ipc::AppHandle app, Json id) {
  const std::string& method = request.method;
  if (method == "initialize") co_return DispatchAnswer{jsonrpc_result_text(id, initialize_result(request.params))};
  if (method == "tools/list") co_return DispatchAnswer{jsonrpc_result_text(id, list_server_tools())};
  if (method == "tools/call") {
    std::string name;
    Json arguments = Json::object();
    if (request.params && request.params->is_object()) {
      auto& params = *request.params;
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);
    }
    Json result = co_await call_server_tool(name, std::move(arguments), app);
    co_return DispatchAnswer{jsonrpc_result_text(id, result)};
  }
  if (method.starts_with("notifications/")) co_return DispatchAnswer{};
  co_return DispatchAnswer{jsonrpc_error_text(id, kMethodNotFoundCode, "Method not found: " + method)};
}

}  // namespace vf::mcp
