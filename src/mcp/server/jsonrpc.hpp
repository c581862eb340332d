// JSON-RPC 2.0 records of the local server and its method dispatch.
#pragma once

#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"

namespace vf::mcp {

using json::Json;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;
};
VF_JSON_RECORD(JsonRpcRequest, VF_FIELD(jsonrpc), VF_OPTIONAL(id), VF_FIELD(method), VF_OPTIONAL(params));

inline constexpr int kUnauthorizedCode = -32001;
inline constexpr int kForbiddenCode = -32002;
inline constexpr int kInvalidRequestCode = -32600;
inline constexpr int kMethodNotFoundCode = -32601;

inline constexpr const char* kServerName = "Veldra Fenn";
inline constexpr const char* kServerVersion = "0.14.1";

// {"jsonrpc":"2.0","id":...,"result":...} written compactly in that member order.
std::string jsonrpc_result_text(const Json& id, const Json& result);
std::string jsonrpc_error_text(const Json& id, int code, std::string_view message);

Json initialize_result(const std::optional<Json>& params);

// What the dispatch answers: a response body with status 200, or nothing for a 202.
struct DispatchAnswer {
  std::optional<std::string> body;
};

async::Task<DispatchAnswer> dispatch_jsonrpc_request(JsonRpcRequest request, ipc::AppHandle app, Json id);

}  // namespace vf::mcp
