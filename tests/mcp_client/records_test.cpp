// Wire records, versions and reply readers of the MCP client, checked against tables of cases.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp_client/internal/auth_rules.hpp"
#include "mcp_client/internal/jsonrpc.hpp"
#include "records/mcp_server.hpp"

using namespace vf;
using namespace vf::mcp_client;
using json::Json;

namespace {

// "result:<compact json>", "none" or "error:<text>".
std::string shown(const ReplyOutcome& o) {
  // ReplyOutcome holds either a result, an error text or nothing, and all three become one string,
  // so a table row can state its whole expectation as text. The prefixes keep a result apart from
  // an error that happens to hold the same words.
  if (auto* r = std::get_if<Json>(&o)) return "result:" + json::dump_compact(*r);
  if (auto* e = std::get_if<std::string>(&o)) return "error:" + *e;
  return "none";
}

// The envelope keeps the order jsonrpc, id, method, params, while keys inside params come out
// sorted. An id or params of nullopt leaves its key out altogether, which is what makes the first
// request a notification.
TEST(JsonRpcRecords, RequestsAreWrittenCompactInFieldOrder) {
  EXPECT_EQ(jsonrpc_request({"2.0", std::nullopt, "notifications/initialized", std::nullopt}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      jsonrpc_request({"2.0", 1, "initialize", client_initialize_params()}),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Veldra Fenn","version":"0.14.1"},"protocolVersion":"2025-11-25"}})");
  // Params are given with name first and are written with arguments first. The null inside params
  // is kept as a value, unlike a params that is nullopt, which would not be written.
  EXPECT_EQ(jsonrpc_request({"2.0", 3, "tools/call", Json{{"name", "x"}, {"arguments", nullptr}}}),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":null,"name":"x"}})");
}

// The outcome "none" means the value is readable but does not answer this id, so a reader can go
// on to the next message. An error means either that the server answered with one or that the
// value cannot be read as a reply.
TEST(JsonRpcRecords, ReplyMatchingTable) {
  struct Case {
    const char* value;
    std::uint64_t id;
    // Compared with the text made by shown(), prefix included.
    std::string expected;
  };
  // Ids match only as integers: "1" and 1.0 are both passed over for id 1 without an error. The
  // jsonrpc key must be present, but "1.0" is accepted as its value. A null result counts as no
  // result and a null error as no error, while a real error wins over a result beside it. In a
  // batch the element with the wanted id is picked, so asking for 8 skips the reply to 7.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", 1, R"(result:{"a":1})"},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", 1, "result:{}"},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", 1, "none"},
      {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", 1, "none"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", 1, "none"},
      {R"({"jsonrpc":"2.0","id":1})", 1, "none"},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":{}})", 1, "none"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"},"result":{}})", 1, "error:MCP error: nope"},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":{}})", 1, "result:{}"},
      {R"([{"jsonrpc":"2.0","id":7,"result":7},{"jsonrpc":"2.0","id":8,"result":8}])", 8, "result:8"},
      {R"([])", 1, "none"},
      // An array is a batch, so the positional form of one reply is read element by element.
      {R"(["2.0",4,{"x":true},null])", 4,
       "error:Failed to parse JSON-RPC response: invalid type: string \"2.0\", expected struct JsonRpcResponse"},
      {R"({"id":1,"result":{}})", 1, "error:Failed to parse JSON-RPC response: missing field `jsonrpc`"},
      {R"(42)", 1,
       "error:Failed to parse JSON-RPC response: invalid type: integer `42`, expected struct JsonRpcResponse"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", 1,
       "error:Failed to parse JSON-RPC response: invalid type: floating point `1.5`, expected i64"},
  };
  // The row's JSON is printed on failure, since the loop gives every row the same source line.
  for (const auto& c : cases) EXPECT_EQ(shown(match_jsonrpc_reply(Json::parse(c.value), c.id)), c.expected) << c.value;
}

// A stdio server may mix plain log lines with its replies on one stream, so a line that is not
// JSON must not end the wait for an answer.
TEST(JsonRpcRecords, StdioLinesSkipLogTextButNotBadJsonRpc) {
  EXPECT_EQ(shown(match_stdio_line("server starting on stdio", 1)), "none");
  EXPECT_EQ(shown(match_stdio_line("   ", 1)), "none");
  // This line is valid JSON, so it is judged as a message and fails for want of jsonrpc. A server
  // that logs JSON objects to the same stream therefore causes an error, not a skip.
  EXPECT_EQ(shown(match_stdio_line(R"({"level":"info"})", 1)),
            "error:Failed to parse JSON-RPC response: missing field `jsonrpc`");
  // The leading space and the carriage return left by a CRLF line end do not get in the way of the
  // match.
  EXPECT_EQ(shown(match_stdio_line(" {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[]}\r", 2)), "result:[]");
}

TEST(JsonRpcRecords, ToolDefinitionsAndLists) {
  // The schema is read under the name inputSchema but written back as input_schema, and a missing
  // description becomes an empty string.
  auto tool = read_tool_def(Json::parse(R"({"name":"t","inputSchema":{"type":"object"}})"));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(json::dump_compact(serialize_tool_def(*tool)),
            R"({"name":"t","description":"","input_schema":{"type":"object"}})");
  // A definition may also be an array in field order. With one element only the name is set, and
  // the description and schema take their defaults, "" and null.
  EXPECT_EQ(json::dump_compact(serialize_tool_def(*read_tool_def(Json::parse(R"(["only"])")))),
            R"({"name":"only","description":"","input_schema":null})");
  // A description may be missing but not null, and a name is required. Giving both spellings of
  // the schema is refused as well, since they fill the same field. An array needs at least the
  // name and at most three elements, so [] and the four-element row fail.
  for (const char* bad : {R"({"name":"t","description":null})", R"({"description":"x"})",
                          R"({"name":"t","input_schema":{},"inputSchema":{}})", R"([])", R"(["a","b",{},1])", R"("t")"})
    EXPECT_FALSE(read_tool_def(Json::parse(bad))) << bad;

  // One unreadable tool empties the whole list; a list that is not there is empty.
  EXPECT_EQ(tools_from_list_result(Json::parse(R"({"tools":[{"name":"a"},{"name":"b"}]})")).size(), 2u);
  // The first row has a good tool "a" and still yields nothing, because "b" has a null
  // description. Callers get an empty list in these cases, not an error.
  for (const char* result : {R"({"tools":[{"name":"a"},{"name":"b","description":null}]})", R"({"tools":"none"})",
                             R"({"tools":[{"description":"x"}]})", R"({})"})
    EXPECT_TRUE(tools_from_list_result(Json::parse(result)).empty()) << result;
  EXPECT_TRUE(tools_from_list_result(std::nullopt).empty());
}

// Results are read with camelCase keys and written with snake_case ones, so the written text shows
// both the renaming and the defaults that were filled in.
TEST(JsonRpcRecords, ToolResultsTable) {
  struct Case {
    const char* value;
    const char* written;  // nullptr: refused
  };
  // Only content is required. A missing isError becomes false, but an explicit null is refused,
  // whereas a null structuredContent is the same as a missing one. Unknown keys such as extra are
  // dropped. The array form runs content, is_error, structured_content, so a fourth element is one
  // too many, and an empty array lacks content.
  const std::vector<Case> cases = {
      {R"({"content":[],"isError":true})", R"({"content":[],"is_error":true,"structured_content":null})"},
      {R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"b":1,"a":2}})",
       R"({"content":[{"text":"x","type":"text"}],"is_error":false,"structured_content":{"a":2,"b":1}})"},
      {R"({"content":[],"structuredContent":null,"extra":1})",
       R"({"content":[],"is_error":false,"structured_content":null})"},
      {R"([[{"type":"text","text":"x"}]])",
       R"({"content":[{"text":"x","type":"text"}],"is_error":false,"structured_content":null})"},
      {R"({"isError":true})", nullptr},
      {R"({"content":[],"isError":null})", nullptr},
      {R"({"content":[],"isError":true,"is_error":true})", nullptr},
      {R"("text")", nullptr},
      {R"([])", nullptr},
      {R"([[],false,null,1])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_tool_result(Json::parse(c.value));
    // Refused rows leave the loop here, before the check below that demands a value.
    if (!c.written) {
      EXPECT_FALSE(r) << c.value;
      continue;
    }
    // This has to be an ASSERT: it ends the test before the next line reads a value that is not
    // there.
    ASSERT_TRUE(r) << c.value << ": " << r.error();
    EXPECT_EQ(json::dump_compact(serialize_tool_result(*r)), c.written);
  }
}

// The server's announced version is judged against a list that depends on the transport.
// Streamable HTTP lacks the oldest entry of the stdio list.
TEST(ProtocolVersions, JudgementPerTransport) {
  struct Case {
    // Selects both the list of accepted versions and the transport name used in the refusal.
    bool http;
    const char* announced;
    std::string expected;
  };
  const std::string stdio_list = "2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05";
  const std::string http_list = "2025-11-25, 2025-06-18, 2025-03-26";
  // 2024-11-05 passes for stdio and fails for HTTP, where the text gains a sentence about the
  // older transport; 2024-10-07 is on neither list and gets the plain text. Surrounding white
  // space is trimmed, so " 2025-06-18\n" is accepted and returned clean. Otherwise the match is
  // exact: neither a month without its zero nor a time after the date passes.
  const std::vector<Case> cases = {
      {false, "2024-11-05", "2024-11-05"},
      {true, " 2025-06-18\n", "2025-06-18"},
      {true, "2024-11-05",
       "Unsupported MCP protocol version '2024-11-05' for Streamable HTTP. Supported versions: " + http_list +
           ". MCP 2024-11-05 requires the deprecated HTTP+SSE transport, which Veldra does not support."},
      {true, "2024-10-07",
       "Unsupported MCP protocol version '2024-10-07' for Streamable HTTP. Supported versions: " + http_list + "."},
      {false, "2025-6-18",
       "Unsupported MCP protocol version '2025-6-18' for stdio. Supported versions: " + stdio_list + "."},
      {false, "2025-11-25T00:00",
       "Unsupported MCP protocol version '2025-11-25T00:00' for stdio. Supported versions: " + stdio_list + "."},
  };
  for (const auto& c : cases) {
    auto v = validate_protocol_version(c.http, c.announced);
    // An accepted version and a refusal text are both strings, so one expected column serves both.
    // Rows that should be refused hold the full message, which no version could equal.
    EXPECT_EQ(v ? *v : v.error(), c.expected) << c.announced;
  }
  // With no initialize result, or with a version that is not a string, the client's own newest
  // version is assumed, and no error is raised. The number 20250618 is not turned into a date.
  EXPECT_EQ(announced_protocol_version(std::nullopt), "2025-11-25");
  EXPECT_EQ(announced_protocol_version(Json::parse(R"({"protocolVersion":20250618})")), "2025-11-25");
  EXPECT_EQ(announced_protocol_version(Json::parse(R"({"protocolVersion":"2025-03-26"})")), "2025-03-26");

  EXPECT_EQ(tier_name(compatibility_tier_for("2025-11-25")), "latest");
  // The newest version gives no warning at all, not an empty one, so callers must check the
  // optional before reading it.
  EXPECT_EQ(compatibility_warning_for("2025-11-25"), std::nullopt);
  EXPECT_EQ(tier_name(compatibility_tier_for("2025-06-18")), "stable");
  EXPECT_EQ(tier_name(compatibility_tier_for("2025-03-26")), "legacy");
  EXPECT_EQ(tier_name(compatibility_tier_for("2024-11-05")), "best_effort");
  EXPECT_EQ(*compatibility_warning_for("2024-11-05"),
            "Connected using an older MCP version. Basic tools may work, but some features could be limited.");
}

// The content type decides how a body is read first, but a body declared as JSON can still be
// taken as an event stream.
TEST(HttpReplies, JsonAndEventStreamBodies) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string expected;
  };
  // Each row is read for id 5. A plain JSON body is the whole answer, so a wrong id or a null
  // result is an error here, where match_jsonrpc_reply alone would say "none". In a stream such
  // messages are skipped, and the error comes only once the body runs out. Several data lines of
  // one event are joined before parsing, which is how the reply split after "2.0" is read. Empty
  // data and [DONE] are passed over, but other text that fails to parse is an error.
  const std::vector<Case> cases = {
      {"application/json", R"({"jsonrpc":"2.0","id":5,"result":{"ok":1}})", R"(result:{"ok":1})"},
      {"application/json", R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"bad"}})", "error:MCP error: bad"},
      {"application/json", R"({"jsonrpc":"2.0","id":6,"result":{}})",
       "error:Received a JSON-RPC response for an unexpected request id"},
      {"application/json", R"({"jsonrpc":"2.0","id":5,"result":null})",
       "error:Received a JSON-RPC response for an unexpected request id"},
      // Declared JSON, really an event stream.
      {"application/json", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}\n\n", "result:1"},
      {"Text/Event-Stream; charset=utf-8",
       "id: 1\ndata:\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\r\ndata:  \"id\":5,\"result\":{\"two\":\"lines\"}}\r\n\r\n",
       R"(result:{"two":"lines"})"},
      {"text/event-stream", "data: [DONE]\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":2}", "result:2"},
      {"text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
       "error:HTTP MCP server returned an event stream without a matching response"},
      {"text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":null}\n\n",
       "error:HTTP MCP server returned an event stream without a matching response"},
      {"text/event-stream", "data: {not json\n\n", "error:Failed to parse streamed JSON-RPC response: "},
  };
  for (const auto& c : cases) {
    auto r = read_http_reply(c.content_type, c.body, 5);
    // There are three outcomes: an error, a reply, or success with an empty optional. Hence the
    // second dereference to reach the JSON.
    std::string got = !r ? "error:" + r.error() : (*r ? "result:" + json::dump_compact(**r) : "none");
    // An expected text ending in ": " is only a prefix, because what follows is the JSON parser's
    // own wording. Do not end a row that should match in full this way.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.body;
    }
  }
  // A body of white space alone is a success without a reply, not a parse error, even when
  // declared as JSON.
  auto blank = read_http_reply("application/json", " \n", 5);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

// Where a reconnection picks a stream up: the id of the last event that set one (an empty id
// clears it; set on a line alone, it still counts at the event's end) and the last valid retry. An
// event the text ends inside is a whole body's final event; on a stream that broke off it is
// nothing, its id included.
TEST(HttpReplies, EventIdsAndRetryOfAStream) {
  struct Case {
    std::string body;
    // The id the reader starts from. It is handed back unchanged when no event in the body sets
    // another, as in the row with e-9.
    std::optional<std::string> resumed_from;
    std::optional<std::string> last_id;
    std::optional<std::uint64_t> retry;
    std::string outcome;
    // Rows that leave this out treat the body as whole, so an event still open at its end counts.
    UnendedEvent unended = UnendedEvent::dispatch;
  };
  // One complete event with id p-1 and retry 200, then the first line of a second event with no
  // blank line to end it. Each row that appends to it is writing inside that open event.
  const std::string primed = "id: p-1\nretry: 200\ndata: \n\nevent: message\n";
  // A retry must be all digits, so "5x" is ignored. An event needs no data to set the id, as e-2
  // shows. Reading stops at the matching reply, so the later e-3 is never reached. In the last two
  // rows the reply is complete JSON but its event has no blank line: drop discards it and stays at
  // p-1, while dispatch returns result 1 and moves on to p-2.
  const std::vector<Case> cases = {
      {"id: e-1\nretry: 500\ndata: \n\n", std::nullopt, "e-1", 500, "none"},
      {"id:e-1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\nid: e-2\n\nretry: 5x\n", std::nullopt, "e-2",
       std::nullopt, "none"},
      {"id: e-1\n\nid\n\n", std::nullopt, std::nullopt, std::nullopt, "none"},
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n", "e-9", "e-9", std::nullopt, "none"},
      // The id set with the reply counts only once that event ends.
      {"id: e-1\n\nid: e-2\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}\n\nid: e-3\n\n", std::nullopt, "e-2",
       std::nullopt, "result:1"},
      // Cut right after the answer's id line, or inside its data: the last complete event stands.
      {primed + "id: p-2\n", std::nullopt, "p-2", 200, "none"},
      {primed + "id: p-2\n", std::nullopt, "p-1", 200, "none", UnendedEvent::drop},
      {primed + "id: p-2\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"res", std::nullopt, "p-1", 200, "none",
       UnendedEvent::drop},
      {primed + "id: p-2\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}\n", std::nullopt, "p-1", 200, "none",
       UnendedEvent::drop},
      {primed + "id: p-2\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}", std::nullopt, "p-2", 200, "result:1"},
  };
  for (const auto& c : cases) {
    // The id and retry are reported whatever the outcome is, so a caller can resume even when no
    // reply was found.
    auto read = read_event_stream(c.body, 5, c.resumed_from, c.unended);
    EXPECT_EQ(read.last_event_id, c.last_id) << c.body;
    EXPECT_EQ(read.retry_ms, c.retry) << c.body;
    EXPECT_EQ(shown(read.outcome), c.outcome) << c.body;
  }
}

// A reply stream recorded from server-everything over Streamable HTTP (priming event, then the reply).
TEST(HttpReplies, RecordedServerEverythingStreamsReplay) {
  // Opened as binary so that the recorded line ends reach the parser unchanged.
  std::ifstream in(std::string(VF_MCP_CLIENT_FIXTURES) + "/everything_tools_call.sse", std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  // A fixture that cannot be opened gives an empty body. Stopping here shows that as the cause and
  // not as a parse failure further down.
  ASSERT_FALSE(body.str().empty());
  // The id must be the one the recorded reply carries. The call returns the result itself without
  // its envelope, so content is read at the top level below.
  auto r = parse_event_stream_reply(body.str(), 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], "Echo: hi");
}

TEST(ServerConfig, DefaultsAndOutputForm) {
  // Only id and name are given that the record knows; description is not one of its fields and is
  // ignored.
  auto c = json::from_value<records::McpServerConfig>(Json::parse(R"({"id":"a","name":"A","description":"ignored"})"));
  ASSERT_TRUE(c) << c.error();
  // The output names every field in a fixed order, with defaults filled in and nulls written out,
  // so adding or moving a field changes this text.
  EXPECT_EQ(
      json::to_text(*c),
      R"({"id":"a","name":"A","transport":"stdio","enabled":true,"command":"","args":[],"cwd":null,"install_path":null,"env":{},"env_keys":[],"has_secure_env":false,"url":null,"headers":{},"has_secure_headers":false,"auth_type":"headers","has_oauth_credentials":false,"oauth_client_id":null})");
  EXPECT_TRUE(json::from_value<records::McpServerConfig>(Json::parse(R"({"id":"a","name":"A","url":null})")));
  // Having a default does not make a field nullable: auth_type and enabled may be left out but not
  // be null, unlike url above. Transport names are case-sensitive, name is required, and env
  // values must be strings.
  for (const char* bad :
       {R"({"id":"a","name":"A","auth_type":null})", R"({"id":"a","name":"A","enabled":null})",
        R"({"id":"a","name":"A","transport":"HTTP"})", R"({"id":"a"})", R"({"id":"a","name":"A","env":{"K":1}})"})
    EXPECT_FALSE(json::from_value<records::McpServerConfig>(Json::parse(bad))) << bad;
  // In the array form the third element is the transport, and the fields after it take their
  // defaults. Reordering the record's fields would change what such an array means.
  auto arr = json::from_value<records::McpServerConfig>(Json::parse(R"(["a","A","http"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->transport, records::McpTransport::http);
}

TEST(AddressRules, SecureUrlsAndEndpointChecks) {
  const std::string https_text = " must use HTTPS. HTTP is only allowed for local testing.";
  for (const char* ok : {"https://example.com/mcp", "http://localhost:1/x", "http://LOCALHOST/", "http://127.0.0.5:9/",
                         "http://[::1]:8080/mcp"})
    EXPECT_TRUE(parse_mcp_server_url(ok)) << ok;
  // A private network address is not loopback, and a host that merely begins with "localhost." is
  // not localhost. The last row has a loopback host but fails on its scheme.
  for (const char* bad : {"http://10.0.0.1/mcp", "http://localhost.example.com/", "ftp://127.0.0.1/"}) {
    auto r = parse_mcp_server_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "MCP server sign-in failed: The OAuth MCP server" + https_text);
  }
  EXPECT_EQ(parse_mcp_server_url("not a url").error(), "The HTTP MCP server URL is invalid.");

  // No registration endpoint is given, and the check passes: it is optional, but is checked when
  // present.
  Json meta{{"authorization_endpoint", "https://as.example/authorize"}, {"token_endpoint", "https://as.example/token"}};
  EXPECT_TRUE(check_oauth_endpoints(meta));
  meta["token_endpoint"] = "http://as.example/token";
  EXPECT_EQ(check_oauth_endpoints(meta).error(), "MCP server sign-in failed: The OAuth token endpoint" + https_text);
  // The token endpoint is made valid again so that the next failure can come only from the
  // registration endpoint.
  meta["token_endpoint"] = "https://as.example/token";
  meta["registration_endpoint"] = "::";
  EXPECT_EQ(check_oauth_endpoints(meta).error(),
            "MCP server sign-in failed: The OAuth registration endpoint URL is invalid.");
}

TEST(AddressRules, SignInAndRequestTexts) {
  // The detail "x" is left out of this message, while the internal error below shows its detail in
  // full.
  EXPECT_EQ(sign_in_error_message(sign_in_error(SignInErrorKind::TokenRefreshFailed, "x")),
            "Your MCP server sign-in has expired. Sign in again.");
  EXPECT_EQ(
      sign_in_error_message(sign_in_error(SignInErrorKind::InternalError, "Timed out while accessing secure storage.")),
      "MCP server sign-in failed: Internal error: Timed out while accessing secure storage.");
  EXPECT_EQ(sign_in_error_message(sign_in_error(SignInErrorKind::PkceS256NotSupported)),
            "This MCP server does not support a secure sign-in method.");
  // The expected issuer is the first argument and the received one the second. Swapping them would
  // still compile and give a misleading text.
  EXPECT_EQ(sign_in_error_message(sign_in_error(SignInErrorKind::IssuerMismatch, "https://a", "https://b")),
            "MCP server sign-in failed: Authorization server issuer mismatch: expected https://a, received https://b");
  // An expired session has a fixed text of its own; a plain Message error passes its text through
  // unchanged.
  EXPECT_EQ(session_expired_error({McpRequestErrorKind::SessionExpired, ""}), "HTTP MCP session expired");
  EXPECT_EQ(session_expired_error({McpRequestErrorKind::Message, "m"}), "m");
}

TEST(AddressRules, ConfiguredHeaders) {
  // Names are trimmed and lowercased. The value is kept as given, and a tab inside it is allowed.
  auto h = build_custom_headers({{" X-Api-Key ", "a\tb"}, {"Accept", "text/plain"}});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, (HeaderList{{"x-api-key", "a\tb"}, {"accept", "text/plain"}}));
  // A line break in a value is refused, since it would end the header on the wire. The error
  // quotes the name as configured, 'X', not its lowercase form.
  EXPECT_EQ(build_custom_headers({{"X", "a\nb"}}).error(),
            "Invalid HTTP header value for 'X': failed to parse header value");
  // Spaces around a name are trimmed, but one inside it makes the name invalid.
  EXPECT_EQ(build_custom_headers({{"Bad Name", "v"}}).error(),
            "Invalid HTTP header name 'Bad Name': invalid HTTP header name");
}

}  // namespace
