/*
 * Writes the requests of the MCP client, reads what servers answer, and converts tool definitions
 * and results between JSON and records. The stdio, JSON-body and event-stream readers parse text
 * through parse_json, which enforces the nesting bound, and then hand the value to
 * match_jsonrpc_reply, which decides whether it answers the awaited id. The outcome is a result, a
 * failure text, or NoReply, meaning the caller may keep looking; the readers of a whole HTTP body
 * turn NoReply into a failure, because nothing more will come. The functions share no mutable
 * state, so order matters only within a call: values are moved out as they are read and must not
 * be used again afterwards.
 */
#include "mcp_client/internal/jsonrpc.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"

namespace vf::mcp_client {

namespace {

std::string found(const Json& v) { return json::detail::describe_json(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// One JSON document of a server's, or why it is none: the JSON reader's description, or a message
// nested deeper than the bound (`too_deep`).
struct Parsed {
  // Set only for text that parsed and stays within the nesting bound; otherwise `reason` says why
  // not.
  std::optional<Json> value;
  std::string reason;
  // A message that is too deep also leaves `value` empty, so a caller that treats text that is not
  // JSON leniently has to test this flag first.
  bool too_deep = false;
};

Parsed parse_json(std::string_view text) {
  Parsed out;
  try {
    out.value = Json::parse(text);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    out.reason = close == std::string::npos ? what : what.substr(close + 2);
    return out;
  }
  // Parsing and destroying are iterative; everything after them is not.
  if (json::nests_deeper_than(*out.value, kMaxMessageDepth)) {
    // Dropped here so that no caller can copy, compare or write the deep value, which would
    // recurse once per level.
    out.value.reset();
    out.too_deep = true;
    out.reason = too_deep_message_error();
  }
  return out;
}

Result<JsonRpcError> read_error(const Json& v) {
  // is_number_integer() is also true for unsigned numbers, hence the two separate tests. A code of
  // -32601 takes the first branch; 9223372036854775808 is one above the largest int64 and is
  // refused instead of wrapping to a negative number. Fractions and strings are refused as an
  // invalid type.
  auto read_code = [](const Json& c) -> Result<std::int64_t> {
    if (c.is_number_integer() && !c.is_number_unsigned()) return c.get<std::int64_t>();
    if (c.is_number_unsigned()) {
      auto u = c.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
      return static_cast<std::int64_t>(u);
    }
    return fail(invalid_type(c, "i64"));
  };
  JsonRpcError out;
  // Unknown members are ignored, while both `code` and `message` are required. The array form
  // carries the same two values by position.
  if (v.is_object()) {
    bool has_code = false, has_message = false;
    for (const auto& [k, m] : v.items()) {
      if (k == "code") {
        VF_TRY(out.code, read_code(m));
        has_code = true;
      } else if (k == "message") {
        VF_TRY(out.message, read_string(m));
        has_message = true;
      }
    }
    if (!has_code) return fail(missing("code"));
    if (!has_message) return fail(missing("message"));
    return out;
  }
  if (v.is_array()) {
    if (v.size() != 2) return fail(invalid_length(v.size(), "struct JsonRpcError with 2 elements"));
    VF_TRY(out.code, read_code(v[0]));
    VF_TRY(out.message, read_string(v[1]));
    return out;
  }
  return fail(invalid_type(v, "struct JsonRpcError"));
}

// Makes an explicit null and an absent member look the same to the code that follows. A value that
// is not null is moved out, so the source must not be read afterwards.
std::optional<Json> non_null(Json&& v) {
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

// Only integers can match: an id sent back as the string "7" or as 7.0 does not answer request 7.
// The sign is tested before the cast because -1 would otherwise turn into 18446744073709551615 and
// could equal a real id.
bool id_matches(const Json& id, std::uint64_t awaited) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == awaited;
  if (id.is_number_integer()) {
    auto i = id.get<std::int64_t>();
    return i >= 0 && static_cast<std::uint64_t>(i) == awaited;
  }
  return false;
}

}  // namespace

std::string jsonrpc_request(const JsonRpcRequest& request) {
  json::OrderedJson out = json::OrderedJson::object();
  out["jsonrpc"] = request.jsonrpc;
  if (request.id) out["id"] = *request.id;
  out["method"] = request.method;
  // Json and OrderedJson are different types, and the text form carries the params from one to the
  // other. The outer object is ordered so that the members are written in the sequence of these
  // assignments.
  if (request.params) out["params"] = json::OrderedJson::parse(json::dump_compact(*request.params));
  return json::dump_compact(out);
}

// Works on its own value and empties it member by member; moving a member's value leaves the
// iteration valid. Only `jsonrpc` is required, and any string will do for it. A message with
// neither result nor error is accepted here, which lets notifications and server requests through
// for match_jsonrpc_reply to pass over.
Result<JsonRpcResponse> read_jsonrpc_response(Json value) {
  JsonRpcResponse out;
  if (value.is_object()) {
    bool has_jsonrpc = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      Json& m = it.value();
      if (k == "jsonrpc") {
        VF_TRY(out.jsonrpc, read_string(m));
        has_jsonrpc = true;
      } else if (k == "id") {
        out.id = non_null(std::move(m));
      } else if (k == "result") {
        out.result = non_null(std::move(m));
      } else if (k == "error" && !m.is_null()) {
        VF_TRY(auto e, read_error(m));
        out.error = std::move(e);
      }
    }
    if (!has_jsonrpc) return fail(missing("jsonrpc"));
    return out;
  }
  if (value.is_array()) {
    if (value.size() != 4) return fail(invalid_length(value.size(), "struct JsonRpcResponse with 4 elements"));
    VF_TRY(out.jsonrpc, read_string(value[0]));
    out.id = non_null(std::move(value[1]));
    out.result = non_null(std::move(value[2]));
    if (!value[3].is_null()) {
      VF_TRY(auto e, read_error(value[3]));
      out.error = std::move(e);
    }
    return out;
  }
  return fail(invalid_type(value, "struct JsonRpcResponse"));
}

// Only the name is required. A missing description stays an empty string, but a null one is
// refused because it is not a string. The schema is taken as it comes, without a check of its
// shape.
Result<McpToolDef> read_tool_def(Json value) {
  McpToolDef out;
  if (value.is_object()) {
    bool has_name = false, has_schema = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      Json& m = it.value();
      if (k == "name") {
        VF_TRY(out.name, read_string(m));
        has_name = true;
      } else if (k == "description") {
        VF_TRY(out.description, read_string(m));
      } else if (k == "input_schema" || k == "inputSchema") {
        // Both spellings fill the same field, so an object with `inputSchema` and `input_schema`
        // together is refused rather than one silently replacing the other.
        if (has_schema) return fail(duplicate("input_schema"));
        out.input_schema = std::move(m);
        has_schema = true;
      }
    }
    if (!has_name) return fail(missing("name"));
    return out;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 3)
      return fail(invalid_length(value.size(), "struct McpToolDef with 1 to 3 elements"));
    VF_TRY(out.name, read_string(value[0]));
    if (value.size() > 1) {
      VF_TRY(out.description, read_string(value[1]));
    }
    if (value.size() > 2) out.input_schema = std::move(value[2]);
    return out;
  }
  return fail(invalid_type(value, "struct McpToolDef"));
}

Result<std::vector<McpToolDef>> parse_tool_defs(Json value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<McpToolDef> out;
  out.reserve(value.size());
  for (auto& item : value) {
    VF_TRY(auto tool, read_tool_def(std::move(item)));
    out.push_back(std::move(tool));
  }
  return out;
}

// An empty list can mean no tools, a result of the wrong shape, or a single unreadable definition,
// since parse_tool_defs refuses the list as a whole. Callers cannot tell these cases apart.
std::vector<McpToolDef> tools_from_list_result(std::optional<Json> result) {
  if (!result || !result->is_object()) return {};
  auto it = result->find("tools");
  if (it == result->end() || !it->is_array()) return {};
  auto tools = parse_tool_defs(std::move(*it));
  if (!tools) return {};
  return std::move(*tools);
}

json::OrderedJson serialize_tool_def(const McpToolDef& tool) {
  json::OrderedJson out = json::OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  // A tool without a schema is written with `input_schema` null. read_tool_def accepts this
  // spelling and the null, so a written definition can be read back.
  out["input_schema"] = json::OrderedJson::parse(json::dump_compact(tool.input_schema));
  return out;
}

json::OrderedJson serialize_tool_defs(const std::vector<McpToolDef>& tools) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& t : tools) out.push_back(serialize_tool_def(t));
  return out;
}

// `content` and `structured` point into `value` while it is being checked; they stay valid because
// nothing is added, removed or moved until every check has passed. Keep any new check that can
// fail above the first move, or a refused value would reach the caller's message partly emptied.
Result<McpToolResult> read_tool_result(Json&& value) {
  // First the whole value is judged, then its members are moved: a refusal leaves it intact.
  Json* content = nullptr;
  Json* structured = nullptr;
  bool is_error = false;
  auto check_content = [](const Json& v) -> Status {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    return {};
  };
  auto read_bool = [](const Json& v) -> Result<bool> {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  };
  if (value.is_object()) {
    bool has_error = false, has_structured = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      Json& m = it.value();
      if (k == "content") {
        VF_TRY_VOID(check_content(m));
        content = &m;
      } else if (k == "is_error" || k == "isError") {
        // As with tool schemas, the two spellings count as one field, so a result carrying both is
        // refused.
        if (has_error) return fail(duplicate("is_error"));
        VF_TRY(is_error, read_bool(m));
        has_error = true;
      } else if (k == "structured_content" || k == "structuredContent") {
        if (has_structured) return fail(duplicate("structured_content"));
        structured = &m;
        has_structured = true;
      }
    }
    // An empty `content` array passes, since the pointer is set; only a missing member fails here.
    if (!content) return fail(missing("content"));
  } else if (value.is_array()) {
    if (value.empty() || value.size() > 3)
      return fail(invalid_length(value.size(), "struct McpToolResult with 1 to 3 elements"));
    VF_TRY_VOID(check_content(value[0]));
    content = &value[0];
    if (value.size() > 1) {
      VF_TRY(is_error, read_bool(value[1]));
    }
    if (value.size() > 2) structured = &value[2];
  } else {
    return fail(invalid_type(value, "struct McpToolResult"));
  }
  McpToolResult out;
  out.content.reserve(content->size());
  // The blocks are moved as they are, with no look at their type or members.
  for (auto& block : *content) out.content.push_back(std::move(block));
  out.is_error = is_error;
  if (structured) out.structured_content = non_null(std::move(*structured));
  return out;
}

json::OrderedJson serialize_tool_result(const McpToolResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  Json content = Json::array();
  for (const auto& c : result.content) content.push_back(c);
  out["content"] = json::OrderedJson::parse(json::dump_compact(content));
  out["is_error"] = result.is_error;
  // Absent structured content is written as null, which read_tool_result turns back into absent.
  out["structured_content"] = result.structured_content
                                  ? json::OrderedJson::parse(json::dump_compact(*result.structured_content))
                                  : json::OrderedJson(nullptr);
  return out;
}

McpToolResult no_result_tool_result() {
  McpToolResult r;
  // The library reads a braced list of pairs that each begin with a string as an object, so this
  // is one block with the members `type` and `text`.
  r.content.push_back(Json{{"type", "text"}, {"text", "(no result)"}});
  return r;
}

// ---- Versions ---------------------------------------------------------------------------------

Json client_initialize_params() {
  return Json{{"protocolVersion", std::string(kLatestProtocolVersion)},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}}};
}

// The versions are listed in the order of the constant arrays, so over HTTP the text reads
// "2025-11-25, 2025-06-18, 2025-03-26".
std::string unsupported_protocol_version_error(bool http, std::string_view version) {
  std::string list;
  auto add = [&list](std::string_view v) { list += (list.empty() ? "" : ", ") + std::string(v); };
  if (http) {
    for (auto v : kHttpVersions) add(v);
  } else {
    for (auto v : kStdioVersions) add(v);
  }
  std::string out = "Unsupported MCP protocol version '" + std::string(version) + "' for " +
                    (http ? "Streamable HTTP" : "stdio") + ". Supported versions: " + list + ".";
  // This version is in the stdio list but not in the HTTP one, so the extra sentence is added for
  // HTTP alone.
  if (http && version == "2024-11-05")
    out += " MCP 2024-11-05 requires the deprecated HTTP+SSE transport, which Veldra does not support.";
  return out;
}

// Both the accepted version and the refusal text use the trimmed form: " 2025-06-18 " yields
// "2025-06-18". Apart from the trimming the comparison is exact.
Result<std::string> validate_protocol_version(bool http, std::string_view version) {
  auto v = text::trim(version);
  auto check = [&](const auto& list) {
    for (auto s : list)
      if (s == v) return true;
    return false;
  };
  if (http ? check(kHttpVersions) : check(kStdioVersions)) return std::string(v);
  return fail(unsupported_protocol_version_error(http, v));
}

// The server's string is returned unchecked, even when no transport supports it;
// validate_protocol_version is the step that judges it.
std::string announced_protocol_version(const std::optional<Json>& result) {
  if (result && result->is_object()) {
    auto it = result->find("protocolVersion");
    if (it != result->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kLatestProtocolVersion);
}

// Compares exact, untrimmed text. These literals stand apart from kLatestProtocolVersion and the
// version lists, so a version added there must be added here too, or it falls to best_effort and
// brings a warning. "2024-11-05" lands there although stdio accepts it.
CompatibilityTier compatibility_tier_for(std::string_view version) {
  if (version == "2025-11-25") return CompatibilityTier::latest;
  if (version == "2025-06-18") return CompatibilityTier::stable;
  if (version == "2025-03-26") return CompatibilityTier::legacy;
  return CompatibilityTier::best_effort;
}

std::string_view tier_name(CompatibilityTier tier) {
  switch (tier) {
    case CompatibilityTier::latest: return "latest";
    case CompatibilityTier::stable: return "stable";
    case CompatibilityTier::legacy: return "legacy";
    case CompatibilityTier::best_effort: return "best_effort";
  }
  // Reached only by a value outside the enumerators; each named tier returns inside the switch.
  return "best_effort";
}

std::optional<std::string> compatibility_warning_for(std::string_view version) {
  switch (compatibility_tier_for(version)) {
    case CompatibilityTier::latest: return std::nullopt;
    case CompatibilityTier::stable:
      return "Connected using an older MCP version. Most tools should work, but a few newer capabilities may be "
             "limited.";
    case CompatibilityTier::legacy:
      return "Connected using an older MCP version. Most tools should work, but some newer capabilities may be "
             "limited.";
    case CompatibilityTier::best_effort:
      return "Connected using an older MCP version. Basic tools may work, but some features could be limited.";
  }
  return std::nullopt;
}

// ---- Replies ----------------------------------------------------------------------------------

std::string too_deep_message_error() {
  return "The MCP server sent a message nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
}

std::string no_matching_event_error() { return "HTTP MCP server returned an event stream without a matching response"; }

// An array is taken as a batch: its items are tried in order, and the first one that is a reply or
// a failure ends the search. A malformed item ahead of the awaited reply therefore fails the whole
// batch. The recursion into nested arrays is as deep as the value, which parse_json has bounded
// for the readers here.
ReplyOutcome match_jsonrpc_reply(Json value, std::uint64_t awaited_id) {
  if (value.is_array()) {
    for (auto& item : value) {
      auto outcome = match_jsonrpc_reply(std::move(item), awaited_id);
      if (!std::holds_alternative<NoReply>(outcome)) return outcome;
    }
    return NoReply{};
  }
  auto response = read_jsonrpc_response(std::move(value));
  if (!response) return "Failed to parse JSON-RPC response: " + response.error();
  // The id is compared before the error is looked at, so an error for another request, or one with
  // a null id, does not fail this one.
  if (!response->id || !id_matches(*response->id, awaited_id)) return NoReply{};
  if (response->error) return "MCP error: " + response->error->message;
  if (response->result) return std::move(*response->result);
  // The id matches but there is neither error nor result. This covers a server's own request that
  // happens to use the same number, and also a reply whose result is null.
  return NoReply{};
}

ReplyOutcome match_stdio_line(std::string_view line, std::uint64_t awaited_id) {
  auto t = text::trim(line);
  if (t.empty()) return NoReply{};
  auto parsed = parse_json(t);
  if (parsed.too_deep) return "Failed to read from MCP server: " + parsed.reason;
  // Other output between the messages must not end the wait, so text that is not JSON is skipped.
  // A line that is valid JSON of the wrong shape, such as `42`, still fails in
  // match_jsonrpc_reply.
  if (!parsed.value) return NoReply{};
  return match_jsonrpc_reply(std::move(*parsed.value), awaited_id);
}

namespace {

Result<Json> json_reply(Parsed parsed, std::uint64_t awaited_id) {
  if (!parsed.value) return fail("Failed to parse JSON-RPC response: " + parsed.reason);
  auto outcome = match_jsonrpc_reply(std::move(*parsed.value), awaited_id);
  if (auto* r = std::get_if<Json>(&outcome)) return std::move(*r);
  if (auto* e = std::get_if<std::string>(&outcome)) return fail(std::move(*e));
  // The body is complete, so there is nothing left to wait for and NoReply becomes a failure.
  return fail("Received a JSON-RPC response for an unexpected request id");
}

// The SSE field value after "name:", with the one blank the format allows after the colon.
std::string_view field_value(std::string_view line, std::size_t name_length) {
  // `name_length` includes the colon: 3 for "id:", 6 for "retry:". Only one blank goes, so "id:
  // 7" keeps the second and yields " 7".
  auto v = line.substr(name_length);
  if (v.starts_with(' ')) v.remove_prefix(1);
  return v;
}

}  // namespace

Result<Json> parse_json_reply(std::string_view body, std::uint64_t awaited_id) {
  return json_reply(parse_json(body), awaited_id);
}

// An event may spread one message over several `data:` lines, which are joined with newlines
// before parsing. Empty data and the "[DONE]" marker are no reply, but other text that is not JSON
// is a failure, unlike on stdio.
ReplyOutcome parse_event_data(const std::vector<std::string>& data, std::uint64_t awaited_id) {
  if (data.empty()) return NoReply{};
  std::string joined;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) joined += '\n';
    joined += data[i];
  }
  auto t = text::trim(joined);
  if (t.empty() || t == "[DONE]") return NoReply{};
  auto parsed = parse_json(joined);
  if (parsed.too_deep) return "Failed to read HTTP MCP response: " + parsed.reason;
  if (!parsed.value) return "Failed to parse streamed JSON-RPC response: " + parsed.reason;
  return match_jsonrpc_reply(std::move(*parsed.value), awaited_id);
}

EventStreamRead read_event_stream(std::string_view body, std::uint64_t awaited_id,
                                  std::optional<std::string> resumed_from, UnendedEvent unended) {
  EventStreamRead out;
  out.last_event_id = std::move(resumed_from);
  std::vector<std::string> data;
  std::optional<std::string> pending_id;  // set by this event, in force once it ends
  // Ends the current event and returns true when reading should stop, for a reply and for a
  // failure alike. The id is taken over before the data is judged, so it counts for events without
  // data too, and the event holding the reply leaves its own id in `last_event_id`. `data` is
  // cleared so that the next event starts empty.
  auto finish = [&]() -> bool {
    if (pending_id) {
      out.last_event_id = pending_id->empty() ? std::nullopt : std::move(pending_id);
      pending_id.reset();  // NOLINT(bugprone-use-after-move): reset() empties the moved-from optional
    }
    out.outcome = parse_event_data(data, awaited_id);
    data.clear();
    return !std::holds_alternative<NoReply>(out.outcome);
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto nl = body.find('\n', pos);
    // With `drop`, "id: 7\ndata: {}\n\nid: 8" stops at the last line, which has no newline, and
    // `last_event_id` stays "7".
    if (nl == std::string_view::npos && unended == UnendedEvent::drop) break;  // a line cut short
    std::string_view line = nl == std::string_view::npos ? body.substr(pos) : body.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    // Lets streams with CRLF line ends read the same as those with LF.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      // All leading blanks are removed, not just one; blanks at the start of a line carry no
      // meaning between JSON tokens.
      data.emplace_back(text::trim_start(line.substr(5)));
    } else if (text::trim(line).empty()) {
      if (finish()) return out;
    } else if (line == "id" || line.starts_with("id:")) {
      auto v = line == "id" ? std::string_view() : field_value(line, 3);
      // An id containing a NUL character is ignored as the event-stream format asks, and an
      // earlier id stays in force.
      if (v.find('\0') == std::string_view::npos) pending_id = std::string(v);
    } else if (line.starts_with("retry:")) {
      auto v = field_value(line, 6);
      // At most nine digits, so the largest value is 999999999 and std::stoull can neither
      // overflow nor throw. "retry: 3000" gives 3000; "retry: 3s" is ignored and leaves an earlier
      // value standing.
      if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.retry_ms = std::stoull(std::string(v));
    }
  }
  // Judges an event that the text ended inside. After a properly ended event there is no data
  // left, so this call just confirms NoReply.
  if (unended == UnendedEvent::dispatch) finish();
  return out;
}

// Reads the body as final: an event without its closing blank line still counts, and the id and
// retry time are dropped.
Result<Json> parse_event_stream_reply(std::string_view body, std::uint64_t awaited_id) {
  auto read = read_event_stream(body, awaited_id);
  if (auto* r = std::get_if<Json>(&read.outcome)) return std::move(*r);
  if (auto* e = std::get_if<std::string>(&read.outcome)) return fail(std::move(*e));
  return fail(no_matching_event_error());
}

Result<std::optional<Json>> read_http_reply(std::string_view content_type, std::string_view body,
                                            std::uint64_t awaited_id) {
  // Trimming also cuts the blank line that closes the last event of a stream. The reply is still
  // found because read_event_stream dispatches an unended event by default.
  auto t = text::trim(body);
  if (t.empty()) return std::optional<Json>();
  auto wrap = [](Result<Json> r) -> Result<std::optional<Json>> {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<Json>(std::move(*r));
  };
  // A lowercase substring search, so "Text/Event-Stream; charset=utf-8" is recognised as well.
  if (text::ascii_lower(content_type).find("text/event-stream") != std::string::npos)
    return wrap(parse_event_stream_reply(t, awaited_id));
  auto parsed = parse_json(t);
  // Has to come before the fallback: a message that is too deep has no value either, and would
  // otherwise be read again as an event stream and lose its real reason.
  if (parsed.too_deep) return fail("Failed to read HTTP MCP response: " + parsed.reason);
  // Covers event streams sent under another content type. A body that is neither, such as "oops",
  // has no data lines and ends with the text of no_matching_event_error.
  if (!parsed.value) return wrap(parse_event_stream_reply(t, awaited_id));
  return wrap(json_reply(std::move(parsed), awaited_id));
}

std::optional<std::string> answer_server_request(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto method = value.find("method");
  auto id = value.find("id");
  if (method == value.end() || !method->is_string() || id == value.end() || id->is_null()) return std::nullopt;
  if (value.contains("result") || value.contains("error")) return std::nullopt;
  // The id goes back as JSON text, so 5 stays 5 and "a" keeps its quotes. The `replace` handler
  // substitutes invalid UTF-8, where the default one would throw.
  const std::string id_text = id->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (method->get_ref<const std::string&>() == "ping")
    return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"result":{}})";
  return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"error":{"code":-32601,"message":"Method not found"}})";
}

std::optional<std::string> answer_server_request_text(std::string_view text) {
  // A plain text search spares most lines a second parse. A hit proves nothing yet;
  // answer_server_request decides on the parsed value.
  if (text.find("\"method\"") == std::string_view::npos) return std::nullopt;
  auto parsed = parse_json(text::trim(text));
  if (!parsed.value) return std::nullopt;
  return answer_server_request(*parsed.value);
}

std::string host_env_arg(std::string_view name, std::string_view value) {
  // Builds one argument without quoting or escaping, so an `=` in the value stays as it is: A and
  // b=c give "--env=A=b=c".
  return "--env=" + std::string(name) + "=" + std::string(value);
}

}  // namespace vf::mcp_client
