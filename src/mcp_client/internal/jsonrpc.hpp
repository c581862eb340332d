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
// Object or [jsonrpc, id, result, error]; null id/result/error read as absent. The members are moved
// out of `value`.
Result<JsonRpcResponse> read_jsonrpc_response(Json value);

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct McpToolDef {
  std::string name;
  std::string description;
  Json input_schema;  // null when the server gave none
};
Result<McpToolDef> read_tool_def(Json value);
// A JSON array of tool definitions; the first refused element refuses the whole list.
Result<std::vector<McpToolDef>> parse_tool_defs(Json value);
// The `tools` array of a tools/list result; empty for anything unreadable.
std::vector<McpToolDef> tools_from_list_result(std::optional<Json> result);
json::OrderedJson serialize_tool_def(const McpToolDef& tool);
json::OrderedJson serialize_tool_defs(const std::vector<McpToolDef>& tools);

struct McpToolResult {
  std::vector<Json> content;
  bool is_error = false;
  std::optional<Json> structured_content;
};
// Moves the members out of `value` once it has been read whole; a refused value is left as it was,
// for the message that quotes it.
Result<McpToolResult> read_tool_result(Json&& value);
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

// A message from a server may nest arrays and objects at most this deep. Copying, comparing and
// writing a JSON value recurse once per level, so a deeper message is refused as it is parsed,
// before anything else touches it (the command table draws the same line for its arguments).
inline constexpr std::size_t kMaxMessageDepth = 512;
// "The MCP server sent a message nested deeper than 512 levels"
std::string too_deep_message_error();

struct NoReply {};
// A result, no reply (keep looking), or a failure text.
using ReplyOutcome = std::variant<Json, NoReply, std::string>;

// The reply's result is moved out of `value`.
ReplyOutcome match_jsonrpc_reply(Json value, std::uint64_t awaited_id);
// One stdio line: blank and non-JSON lines are no reply; a line nested too deep is a failure.
ReplyOutcome match_stdio_line(std::string_view line, std::uint64_t awaited_id);
Result<Json> parse_json_reply(std::string_view body, std::uint64_t awaited_id);
Result<Json> parse_event_stream_reply(std::string_view body, std::uint64_t awaited_id);
ReplyOutcome parse_event_data(const std::vector<std::string>& data, std::uint64_t awaited_id);

// An event stream read up to the reply, or to its end: the outcome (no reply when the stream ended
// without it), and where a reconnection would pick the stream up: the last event id the stream
// set (SSE `id:` lines; an empty id clears it) and the reconnection time it asked for (`retry:`,
// milliseconds).
struct EventStreamRead {
  ReplyOutcome outcome = NoReply{};
  std::optional<std::string> last_event_id;
  std::optional<std::uint64_t> retry_ms;
};
// What becomes of the event a text ends inside, without the blank line after it: a whole body's
// final event (`dispatch`), or nothing at all (`drop`: a stream that broke off, or that will be
// picked up again, where such an event is neither dispatched nor lets its id be taken).
enum class UnendedEvent { dispatch, drop };
// `last_event_id` starts as `resumed_from`: a stream resumed from that id that sets none of its own
// resumes from there again.
EventStreamRead read_event_stream(std::string_view body, std::uint64_t awaited_id,
                                  std::optional<std::string> resumed_from = std::nullopt,
                                  UnendedEvent unended = UnendedEvent::dispatch);
// "HTTP MCP server returned an event stream without a matching response"
std::string no_matching_event_error();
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
