// JSON-RPC 2.0 records of the local server and its method dispatch.
#pragma once

#include <chrono>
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

// The request's id as the answer writes it: its JSON text, "null" when absent. An integer too
// large for 64 bits keeps the digits the request gave (`body` is the request text).
std::string jsonrpc_id_text(const std::optional<Json>& id, std::string_view body);
inline constexpr std::string_view kNullId = "null";

// {"jsonrpc":"2.0","id":...,"result":...} written compactly in that member order; `id` is the
// id's JSON text.
std::string jsonrpc_result_text(std::string_view id, const Json& result);
// The same around a result that is already compact JSON text.
std::string jsonrpc_result_from_text(std::string_view id, std::string_view result_text);
std::string jsonrpc_error_text(std::string_view id, int code, std::string_view message);

Json initialize_result(const std::optional<Json>& params);

// What the dispatch answers: a response body with status 200, or nothing for a 202.
struct DispatchAnswer {
  std::optional<std::string> body;
};

// A tools/call that runs past `tool_deadline` is answered with an error result; the tool goes on
// by itself and its late result is dropped.
async::Task<DispatchAnswer> dispatch_jsonrpc_request(JsonRpcRequest request, ipc::AppHandle app, std::string id,
                                                     std::chrono::milliseconds tool_deadline);

}  // namespace vf::mcp
