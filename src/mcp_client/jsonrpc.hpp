// What the MCP client writes to and reads from outside MCP servers: JSON-RPC requests and replies,
// tool definitions and tool results, protocol versions, and the finding of the reply to a request
// among the lines of a stdio server or in the body of an HTTP answer (JSON or an event stream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::mcp_client {

using json::Json;

inline constexpr std::string_view kClientName = "Veldra Fenn";
inline constexpr std::string_view kClientVersion = "0.14.1";

// ---- Records --------------------------------------------------------------------------------

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;  // absent for notifications
  std::string method;
  std::optional<Json> params;
};
// Compact JSON: jsonrpc, id (when present), method, params (when present).
std::string jsonrpc_request(const JsonRpcRequest& request);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};
// Object or [jsonrpc, id, result, error]; null id/result/error read as absent.
Result<JsonRpcResponse> read_jsonrpc_response(const Json& value);

struct McpToolDef {
  std::string name;
  std::string description;
  Json input_schema;  // null when the server gave none
};
Result<McpToolDef> read_tool_def(const Json& value);
// A JSON array of tool definitions; the first refused element refuses the whole list.
Result<std::vector<McpToolDef>> parse_tool_defs(const Json& value);
// The `tools` array of a tools/list result; empty for anything unreadable.
std::vector<McpToolDef> tools_from_list_result(const std::optional<Json>& result);
json::OrderedJson serialize_tool_def(const McpToolDef& tool);
json::OrderedJson serialize_tool_defs(const std::vector<McpToolDef>& tools);

struct McpToolResult {
  std::vector<Json> content;
  bool is_error = false;
  std::optional<Json> structured_content;
};
Result<McpToolResult> read_tool_result(const Json& value);
json::OrderedJson serialize_tool_result(const McpToolResult& result);
// What a tool call answers when the server sent no result.
McpToolResult no_result_tool_result();

// ---- Protocol versions ----------------------------------------------------------------------

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::string_view kStdioVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kHttpVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// {"capabilities":{},"clientInfo":{"name":..,"version":..},"protocolVersion":"2025-11-25"}
Json client_initialize_params();
std::string unsupported_protocol_version_error(bool http, std::string_view version);
// The trimmed version when the transport supports it, else the refusal message.
Result<std::string> validate_protocol_version(bool http, std::string_view version);
// The result's protocolVersion when it is a string, else the latest version.
std::string announced_protocol_version(const std::optional<Json>& initialize_result);

enum class CompatibilityTier { latest, stable, legacy, best_effort };
CompatibilityTier compatibility_tier_for(std::string_view version);
std::string_view tier_name(CompatibilityTier tier);
std::optional<std::string> compatibility_warning_for(std::string_view version);

// ---- Finding the reply ----------------------------------------------------------------------

struct NoReply {};
// A result, no reply (keep looking), or a failure text.
using ReplyOutcome = std::variant<Json, NoReply, std::string>;

ReplyOutcome match_jsonrpc_reply(const Json& value, std::uint64_t awaited_id);
// One stdio line: blank and non-JSON lines are no reply.
ReplyOutcome match_stdio_line(std::string_view line, std::uint64_t awaited_id);
Result<Json> parse_json_reply(std::string_view body, std::uint64_t awaited_id);
Result<Json> parse_event_stream_reply(std::string_view body, std::uint64_t awaited_id);
ReplyOutcome parse_event_data(const std::vector<std::string>& data, std::uint64_t awaited_id);
// The body of a 2xx answer to a request: nullopt for a blank body; JSON unless the content type
// says event stream, falling back to the event-stream reading for a body that is not JSON.
Result<std::optional<Json>> read_http_reply(std::string_view content_type, std::string_view body,
                                            std::uint64_t awaited_id);

// ---- Requests from the server ---------------------------------------------------------------

// The answer to a request the server sent us (an object with a method and an id, no result or
// error): an empty result for `ping`, error -32601 for any other method. Nothing for replies,
// notifications and text that is not such a request.
std::optional<std::string> answer_server_request(const Json& value);
// The same for one line of a stdio server or the data of one event; cheap for lines that name no
// method.
std::optional<std::string> answer_server_request_text(std::string_view text);

// "--env={name}={value}"
std::string host_env_arg(std::string_view name, std::string_view value);

}  // namespace vf::mcp_client
