/*
 * Runs a real local MCP server inside the test process and checks its HTTP answers, its tool
 * listing and when it closes connections. The base fixture starts the server through the command
 * table, takes url and port from the reply, and shares the config with the server, so the tests
 * can build requests with the right token. Derived fixtures change the limits in adjust(), which
 * SetUp() calls before the command that brings the server up. Well-formed requests mostly go
 * through curl(), while broken framing, unfinished requests and exact timing use raw sockets. Raw
 * answers are read until the server closes, so such a request must be one that ends its
 * connection.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "ipc/table.hpp"
#include "mcp/commands.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/server/internal/gate.hpp"
#include "mcp/tools/internal/approvals.hpp"
#include "sync/gates.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

// Keeps log lines in memory so that a test can search them afterwards. Lines may arrive from
// several threads while the test reads, hence one mutex around both methods.
class CapturingSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard l(mu_);
    // Copies both parts, because the record comes in by reference and need not outlive this call.
    // Target "a" with message "b" is kept as "a b".
    lines_.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  std::string all() {
    std::lock_guard l(mu_);
    std::string out;
    // Inside the loop l is a line and hides the guard of the same name; the lock is still held
    // until the function returns.
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A running server on an ephemeral port (port 0 binds one directly).
class LocalServer : public ::testing::Test {
 protected:
  // Shortens limits before the server starts.
  virtual void adjust(mcp::LocalMcpServerLimits&) {}

  // The order matters: the limits are adjusted first, then the config and the approvals state are
  // handed to the app, and the command runs last, because it works on what the app holds by then.
  void SetUp() override {
    config_ = mcp::new_local_mcp_server_config(0);
    adjust(config_->limits);
    app_.manage(config_);
    app_.manage(std::make_shared<mcp::McpPendingApprovalsState>());
    mcp::register_commands(table_);
    // Asking for the info is also what gets the server running; there is no separate start call,
    // so the reply must already say running.
    auto reply = table_.call("mcp_get_local_server_info", Json::object(), app_);
    ASSERT_TRUE(reply.ok()) << reply.text;
    info_ = reply.value();
    ASSERT_EQ(info_["running"], true) << reply.text;
    url_ = info_["url"].get<std::string>();
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }

  // A raw connection to the server, for what curl will not send. A read that sees nothing for
  // 30 seconds gives up, so a server that never closes fails the test instead of hanging it.
  boost::asio::ip::tcp::socket connect() {
    boost::asio::ip::tcp::socket socket(io_);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    // Thirty seconds and no microseconds. The limit acts on the plain recv() calls made on the
    // native handle, which then fail with EAGAIN or EWOULDBLOCK.
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }
  // Everything the server sends until it closes the connection ("<no close>" appended when the
  // read gave up).
  static std::string read_to_close(boost::asio::ip::tcp::socket& socket) {
    std::string out;
    std::array<char, 4096> chunk;
    for (;;) {
      // Zero means that the server closed in good order, and the loop ends with what has arrived
      // so far. An error such as a reset connection ends it the same way, without a mark.
      const auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
      if (n > 0) {
        out.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<no close>";
      return out;
    }
  }
  // Reads until the connection closes, so the bytes must lead the server to close: either they ask
  // for "Connection: close", or they are refused. A connection left open costs the full 30 seconds
  // of the read limit.
  std::string exchange(const std::string& bytes) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(bytes));
    return read_to_close(socket);
  }
  // Gives the whole request, body included. The extra text is spliced in between header lines, so
  // it must be empty or consist of complete lines ending in "\r\n". The length is counted from the
  // body: "{}" gives "Content-Length: 2".
  std::string head(const std::string& extra, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + config_->token +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  struct HttpResult {
    int status = 0;
    std::string body;
  };

  // curl with the given extra arguments; the body is sent from a file to keep quoting simple.
  HttpResult curl(const std::string& args, const std::optional<std::string>& body = std::nullopt,
                  const std::string& url_suffix = "") {
    // The answer's body goes to a file and the status code to standard output, so the captured
    // text is the status alone.
    std::string cmd = "curl -s -o " + (dir_ / "out").string() + " -w '%{http_code}' ";
    if (body) {
      // curl sends the file byte for byte and switches to POST by itself. Without a body it sends
      // GET, unless the arguments name another method.
      testkit::write_text(dir_ / "body", *body);
      cmd += "--data-binary @" + (dir_ / "body").string() + " ";
    }
    // The arguments enter the shell command as they are, so callers bring their own quotes. The
    // suffix is added behind the path: "/x" asks for "/mcp/x".
    cmd += args + " '" + url_ + url_suffix + "'";
    int status = 0;
    auto code = testkit::run_capture(cmd, &status);
    HttpResult r;
    // curl prints 000 when it got no answer at all, so a status of 0 means a failed exchange and
    // not an HTTP code.
    r.status = std::atoi(code.c_str());
    r.body = testkit::read_text(dir_ / "out");
    return r;
  }

  // Already quoted for the shell, so it can be joined with further arguments by a blank.
  std::string auth() { return "-H 'Authorization: Bearer " + config_->token + "'"; }
  std::string json_post() { return auth() + " -H 'Content-Type: application/json'"; }

  testkit::ScratchDir dir_;
  // The same object that the app holds, so the token read here is the one the server compares
  // with.
  std::shared_ptr<mcp::LocalMcpServerConfig> config_;
  ipc::AppHandle app_;
  ipc::CommandTable table_;
  Json info_;
  std::string url_;
  std::uint16_t port_ = 0;
  // Sockets from connect() are bound to this context and must be gone before it. They are locals
  // of the test bodies, which end before the fixture is destroyed.
  boost::asio::io_context io_;
};

}  // namespace

TEST_F(LocalServer, InfoDescribesTheRunningServer) {
  const auto& token = config_->token;
  // The pattern is that of a random (version 4) UUID: 36 characters with a 4 at the start of the
  // third group and 8, 9, a or b at the start of the fourth.
  EXPECT_TRUE(
      std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Each new config draws its own token, so two configs must not share one.
  EXPECT_NE(token, mcp::new_local_mcp_server_config(0)->token);
  EXPECT_EQ(info_["authorization_header"], "Bearer " + token);
  // With 36 characters, substr(32) is the last four, so the preview shows characters 0 to 3 and 32
  // to 35 around four bullets.
  EXPECT_EQ(info_["token_preview"], token.substr(0, 4) + "\u2022\u2022\u2022\u2022" + token.substr(32));
  EXPECT_EQ(info_["error"], nullptr);
  EXPECT_TRUE(std::regex_match(url_, std::regex(R"(http://127\.0\.0\.1:[0-9]+/mcp)"))) << url_;
  // The url has to carry the port that was really bound, not the 0 from the config.
  EXPECT_NE(url_, "http://127.0.0.1:0/mcp");
  // Keys in the declared order.
  auto reply = table_.call("mcp_get_local_server_info", Json::object(), app_);
  // The raw text is compared, because looking members up by key would pass in any order.
  EXPECT_TRUE(reply.text.starts_with(R"({"url":")")) << reply.text;
  EXPECT_NE(reply.text.find(R"(,"running":true,"error":null,"token_preview":)"), std::string::npos) << reply.text;
}

TEST(LocalServerToken, PreviewMasksAllButBothEnds) {
  const std::string eight = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  EXPECT_EQ(mcp::token_preview(""), eight);
  // Up to eight characters, the first four and the last four together would show the whole token,
  // so nothing of it is shown. With nine, "abcdefghi", only the "e" stays hidden, and the four
  // bullets do not tell how much is missing.
  EXPECT_EQ(mcp::token_preview("abcdefgh"), eight);
  EXPECT_EQ(mcp::token_preview("abcdefghi"), "abcd\u2022\u2022\u2022\u2022fghi");
}

// Ten threads ask for the server at the same moment while its configured port is taken. They must
// end up with one server on another port, and the log must tell of the fallback without giving
// away the token.
TEST(LocalServerLifecycle, ConcurrentStartsMakeOneServerAndTakenPortFallsBack) {
  // The sink is swapped before the first start, as the warning about the port is written while the
  // server comes up.
  auto sink = std::make_shared<CapturingSink>();
  auto previous = log::set_sink(sink);
  // Hold a port so the configured one is taken.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor stays open to the end of the test, so
  // that port is in use the whole time the server tries it.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();

  ipc::AppHandle app;
  auto config = mcp::new_local_mcp_server_config(taken);
  app.manage(config);
  std::vector<std::thread> threads;
  // One slot for each thread, sized before any thread starts. No two threads touch the same slot
  // and the test reads them after the joins, so no lock is needed.
  std::vector<Result<mcp::LocalMcpServerInfo>> infos(10);
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value; by reference, a thread could see a later value and write
    // into another one's slot.
    threads.emplace_back([&, i] { infos[i] = async::block_on(mcp::ensure_local_mcp_server(app)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> urls;
  for (auto& info : infos) {
    ASSERT_TRUE(info);
    // The set folds equal urls together. A size of one below means that at least one caller saw
    // the server running and that all who did saw the same address.
    if (info->running) urls.insert(info->url);
  }
  ASSERT_EQ(urls.size(), 1u);
  const auto url = *urls.begin();
  // The colon and the slash bound the number, so a taken port 5000 is not found by mistake in
  // ":50001/".
  EXPECT_EQ(url.find(":" + std::to_string(taken) + "/"), std::string::npos) << url;

  const auto log = sink->all();
  // The log has been copied by now, and the former sink is put back so that later tests log as
  // before.
  log::set_sink(previous);
  const std::string warning = "[mcp-server] 127.0.0.1:" + std::to_string(taken) +
                              " is already in use; falling back to an ephemeral localhost port";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_NE(log.find("rovodo_zozuv_oro::mcp_server_http"), std::string::npos);
  // The first and the last place of the phrase are the same when it was logged once; a second
  // server task would move the last one.
  EXPECT_EQ(log.find("listening on"), log.rfind("listening on")) << "one server task only:\n" << log;
  EXPECT_EQ(log.find(config->token), std::string::npos);
}

TEST_F(LocalServer, InitializeAnswerIsByteExactAndNegotiatesTheVersion) {
  // The body is compared as a whole, so the order of the keys and the absence of blanks count too.
  // A supported version is echoed back.
  auto r = curl(json_post(),
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"Veldra Fenn","version":"0.14.1"}}})");

  struct Case {
    std::string params;
    std::string version;
  };
  // Blanks around a version are trimmed before it is matched. A version that is not supported, is
  // a number or has no params around it does not fail the request: the answer then offers
  // 2025-11-25, and the client decides whether to go on.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"  2025-06-18 "})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  for (const auto& c : cases) {
    // An unsupported version header is ignored for initialize.
    auto res = curl(json_post() + " -H 'mcp-protocol-version: 1999-01-01'",
                    R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":)" + c.params + "}");
    ASSERT_EQ(res.status, 200) << c.params;
    EXPECT_EQ(Json::parse(res.body)["result"]["protocolVersion"], c.version) << c.params;
  }
}

// Rows that break two rules pin down the order of the checks. A missing token with a foreign
// origin gives 401, and a foreign origin with a bad version gives 403. GET goes through token and
// origin before its 405, while OPTIONS gets 405 even without a token and with a foreign origin.
TEST_F(LocalServer, GateStatusMatrix) {
  // Passes every check by itself, so a refusal comes from what its row changes. The id "abc" shows
  // how far a request got: 401 and 403 answer with a null id, whereas an unsupported version is
  // answered with "abc".
  const std::string list = R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})";
  const std::string ct = " -H 'Content-Type: application/json'";
  const std::string tok = config_->token;
  // An origin is judged by its host, in any letter case, and not by its port or by http against
  // https; "null" and file origins are refused. For the content type, text/plain gives 415, but a
  // type ending in +json with a charset is accepted.
  struct Case {
    std::string name;
    // Passed to the shell as it stands. A Host header given here replaces the one curl would send.
    std::string args;
    std::optional<std::string> body;
    int status;
    // A prefix of the expected body. Empty does not mean that the body is ignored, but that there
    // must be none.
    std::string body_start;
    // Added behind the server's path; rows that leave it out use the plain url.
    std::string path = "";
  };
  // Text that is not JSON gives 400, and JSON of the wrong shape gives 422: an array, a numeric
  // method, a missing or repeated member, or very deep nesting. Any method starting with
  // "notifications/" gets 202 and no body, even with an id. An unknown method is a well-formed
  // request, so it gets 200 with error -32601 inside.
  const std::vector<Case> cases = {
      {"right token, no origin, no version", json_post(), list, 200,
       R"({"jsonrpc":"2.0","id":"abc","result":{"tools":[)"},
      {"blanks around the header", "-H 'Authorization:   Bearer " + tok + "  '" + ct, list, 200, R"({"jsonrpc")"},
      {"lower-case scheme", "-H 'Authorization: bearer " + tok + "'" + ct, list, 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized. Include the local MCP bearer token in the Authorization header."}})"},
      {"two blanks", "-H 'Authorization: Bearer  " + tok + "'" + ct, list, 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001)"},
      {"bare token", "-H 'Authorization: " + tok + "'" + ct, list, 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001)"},
      {"no token", ct, list, 401, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001)"},
      {"origin localhost any port", json_post() + " -H 'Origin: http://localhost:5173'", list, 200, R"({"jsonrpc")"},
      {"origin capitals", json_post() + " -H 'Origin: https://LOCALHOST'", list, 200, R"({"jsonrpc")"},
      {"origin ipv6", json_post() + " -H 'Origin: http://[::1]:9'", list, 200, R"({"jsonrpc")"},
      {"origin 127", json_post() + " -H 'Origin: https://127.0.0.1'", list, 200, R"({"jsonrpc")"},
      {"origin lookalike", json_post() + " -H 'Origin: http://localhost.evil.example'", list, 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"Forbidden origin for local MCP server."}})"},
      {"origin null", json_post() + " -H 'Origin: null'", list, 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002)"},
      {"origin file", json_post() + " -H 'Origin: file:///etc'", list, 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002)"},
      {"foreign host", json_post() + " -H 'Host: attacker.example:6274'", list, 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"Forbidden host for local MCP server."}})"},
      {"host localhost", json_post() + " -H 'Host: LocalHost:1'", list, 200, R"({"jsonrpc")"},
      {"token checked before origin", ct + " -H 'Origin: http://evil.example'", list, 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001)"},
      {"version accepted", json_post() + " -H 'mcp-protocol-version: 2025-06-18'", list, 200, R"({"jsonrpc")"},
      {"version blank", json_post() + " -H 'mcp-protocol-version:  '", list, 200, R"({"jsonrpc")"},
      {"version old", json_post() + " -H 'mcp-protocol-version: 2024-11-05'", list, 400,
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32600,"message":"Unsupported MCP protocol version '2024-11-05' for Streamable HTTP. Supported versions: 2025-11-25, 2025-06-18, 2025-03-26. MCP 2024-11-05 requires the deprecated HTTP+SSE transport, which Veldra does not support."}})"},
      {"version longer", json_post() + " -H 'mcp-protocol-version: 2025-06-18x'", list, 400,
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32600,"message":"Unsupported MCP protocol version '2025-06-18x' for Streamable HTTP. Supported versions: 2025-11-25, 2025-06-18, 2025-03-26."}})"},
      {"origin before version", json_post() + " -H 'Origin: http://evil' -H 'mcp-protocol-version: 1'", list, 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002)"},
      {"plain text", auth() + " -H 'Content-Type: text/plain'", list, 415,
       "Expected request with `Content-Type: application/json`"},
      {"vendor json type", auth() + " -H 'Content-Type: application/vnd.x+json; charset=utf-8'", list, 200,
       R"({"jsonrpc")"},
      {"broken json", json_post(), std::string("{"), 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"bare word", json_post(), std::string(R"({"jsonrpc": tru})"), 400,
       "Failed to parse the request body as JSON: expected ident at line 1 column 16"},
      {"batch", json_post(), "[" + list + "]", 422, "Failed to deserialize the JSON body into the target type: "},
      {"method not text", json_post(), std::string(R"({"jsonrpc":"2.0","method":1})"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"positional array", json_post(), std::string(R"(["2.0",1,"tools/list"])"), 422, "Failed to deserialize"},
      {"deep nesting", json_post(),
       R"({"jsonrpc":"2.0","method":"x","params":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 422,
       "Failed to deserialize"},
      {"no jsonrpc", json_post(), std::string(R"({"method":"tools/list"})"), 422, "Failed to deserialize"},
      {"duplicate member", json_post(), std::string(R"({"jsonrpc":"2.0","method":"a","method":"b"})"), 422,
       "Failed to deserialize"},
      {"notification", json_post(), std::string(R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})"),
       202, ""},
      {"bare notification prefix", json_post(), std::string(R"({"jsonrpc":"2.0","method":"notifications/"})"), 202, ""},
      {"notification with bad version", json_post() + " -H 'mcp-protocol-version: x'",
       std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600)"},
      {"ping", json_post(), std::string(R"({"jsonrpc":"1.0","id":[1],"method":"ping"})"), 200,
       R"({"jsonrpc":"2.0","id":[1],"result":{}})"},
      {"ping without token", ct, std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 401,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001)"},
      {"method case", json_post(), std::string(R"({"jsonrpc":"2.0","id":{"a":1},"method":"Tools/List"})"), 200,
       R"({"jsonrpc":"2.0","id":{"a":1},"error":{"code":-32601,"message":"Method not found: Tools/List"}})"},
      {"list without id", json_post(), std::string(R"({"jsonrpc":"2.0","method":"tools/list"})"), 200,
       R"({"jsonrpc":"2.0","id":null,"result":{"tools":)"},
      {"get", auth() + " -X GET", std::nullopt, 405, ""},
      {"get without token", "-X GET", std::nullopt, 401, ""},
      {"get foreign origin", auth() + " -X GET -H 'Origin: http://evil'", std::nullopt, 403, ""},
      {"delete", auth() + " -X DELETE", std::nullopt, 405, ""},
      {"options", "-X OPTIONS -H 'Origin: http://evil'", std::nullopt, 405, ""},
      {"other path", json_post(), list, 404, "", "/x"},
      {"body too large", json_post(), std::string(5 * 1024 * 1024, ' '), 413, "Failed to buffer the request body: "},
  };
  // All rows use the same server, so a refused request, even the one with 5 MiB of blanks, must
  // leave it able to answer the next row.
  for (const auto& c : cases) {
    auto r = curl(c.args, c.body, c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Every string starts with the empty string, so a prefix check would accept any body here; the
    // empty case needs an equality check.
    if (c.body_start.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.name << ": " << r.body;
    }
  }
}

TEST_F(LocalServer, ToolsListHasTheTwentyNineToolsInOrderAndCallsRouteByExactName) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto a = curl(json_post(), list);
  auto b = curl(json_post(), list);
  ASSERT_EQ(a.status, 200);
  // Two listings must agree to the byte, which rules out an order that changes from call to call.
  EXPECT_EQ(a.body, b.body);
  auto tools = Json::parse(a.body)["result"]["tools"];
  // The order is agent, channel, data and setup tools: 7 + 8 + 11 + 3 = 29. Comparing whole
  // vectors catches a tool that is missing, added, repeated or moved.
  const std::vector<std::string> expected = {"list_bots",
                                             "get_bot",
                                             "create_bot",
                                             "update_bot",
                                             "stop_bot",
                                             "delete_bot",
                                             "enqueue_prompt",
                                             "connect_discord",
                                             "connect_telegram",
                                             "connect_whatsapp",
                                             "list_channels",
                                             "disconnect_channel",
                                             "get_channel_status",
                                             "send_channel_message",
                                             "send_channel_typing",
                                             "list_pending_approvals",
                                             "respond_pending_approval",
                                             "list_conversations",
                                             "read_conversation_messages",
                                             "get_session_state",
                                             "list_session_activity",
                                             "list_shortcuts",
                                             "list_providers",
                                             "configure_provider",
                                             "set_sender_groups",
                                             "get_sender_groups",
                                             "setup_discord_channel",
                                             "setup_telegram_channel",
                                             "setup_whatsapp_channel"};
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(
      a.body.find(
          R"({"description":"List all active agents with their status, workspace, and channel bindings","inputSchema":{"properties":{},"type":"object"},"name":"list_bots"})") !=
      std::string::npos);

  struct Case {
    std::string params;
    std::string text;
  };
  // The name is matched as sent: no trimming, no change of case, no prefix taken off. That is why
  // " list_bots" comes back with two blanks before it. A name that is a number or is missing reads
  // as empty text.
  const std::vector<Case> cases = {
      {R"({"name":"List_bots"})", "Unknown tool: List_bots"},
      {R"({"name":" list_bots"})", "Unknown tool:  list_bots"},
      {R"({"name":"mcp__list_bots"})", "Unknown tool: mcp__list_bots"},
      {R"({"name":7})", "Unknown tool: "},
      {R"({})", "Unknown tool: "},
  };
  for (const auto& c : cases) {
    auto r = curl(json_post(), R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" + c.params + "}");
    // A wrong tool name is reported inside a normal result with isError set, not as a JSON-RPC
    // error, so the HTTP status stays 200.
    ASSERT_EQ(r.status, 200);
    auto result = Json::parse(r.body)["result"];
    EXPECT_EQ(result["isError"], true) << c.params;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.params;
  }
}

// Sends bytes that do not form a proper request and expects a plain text refusal for each. The
// last row is well formed and shows that the helper text around the broken rows is accepted when
// nothing is wrong with it.
TEST_F(LocalServer, MalformedFramingIsAnsweredWith400) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
    std::string body_start;
  };
  // Hides the fixture's auth() inside this test. It ends in a line break, so a row can put its
  // next header straight behind it.
  const std::string auth = "Authorization: Bearer " + config_->token + "\r\nContent-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"two lengths",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "Malformed HTTP request: "},
      {"length and chunked",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Malformed HTTP request: "},
      {"bad length", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Malformed HTTP request: "},
      {"bad version", "POST /mcp HTTP/9.x\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Malformed HTTP request: "},
      {"field without colon", "POST /mcp HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Malformed HTTP request: "},
      {"bad chunk size",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Malformed HTTP request: "},
      {"huge head", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request header fields too large"},
      {"two hosts", head("Host: evil.example\r\n", list), "HTTP/1.1 400 Bad Request",
       "Bad request: more than one Host value"},
      {"host list", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1, evil.example\r\n" + auth + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "Bad request: more than one Host value"},
      {"well formed", head("", list), "HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"},
  };
  for (const auto& c : cases) {
    // Most broken rows do not ask for the connection to be closed; the read ends quickly because
    // the server closes after refusing.
    auto answer = exchange(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.name << ": " << answer.substr(0, 200);
    // Keeps the offset within the text, since substr throws beyond the end. For an empty answer
    // find gives npos, adding 4 wraps round to 3, and the minimum with size 0 is 0, so the check
    // below fails with a message instead of an exception.
    auto body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    EXPECT_TRUE(body.starts_with(c.body_start)) << c.name << ": " << body.substr(0, 200);
  }
}

TEST_F(LocalServer, IdsComeBackAsTheRequestWroteThem) {
  // The first number is 2^53 + 1, which a double cannot hold, the second is the largest unsigned
  // 64-bit value, and the 30-digit one fits no built-in integer. They come back unchanged only if
  // no rounding or narrowing happens on the way.
  for (const std::string id : {"9007199254740993", "18446744073709551615", "-9007199254740993", "-9223372036854775808",
                               "123456789012345678901234567890", "-98765432109876543210987654321", "1.5", "0",
                               R"("9007199254740993")", "null"}) {
    // An unknown method is answered with an error and initialize with a result, so both kinds of
    // answer are covered.
    for (const std::string method : {"nope", "initialize"}) {
      auto answer = exchange(head("", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"("})"));
      auto body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
      // The comma after the id matters: without it, an answer with extra digits behind the right
      // ones would pass too.
      EXPECT_TRUE(body.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) << id << " " << method << ": " << body;
    }
  }
}

namespace {

// Short connection limits, a busy tool and a cap of three connections.
class LimitedServer : public LocalServer {
 protected:
  // Called from SetUp() before the server starts, which also makes it the place to give the app
  // its gates in time.
  void adjust(mcp::LocalMcpServerLimits& limits) override {
    limits.max_connections = 3;
    limits.idle_timeout = std::chrono::milliseconds(150);
    limits.header_timeout = std::chrono::milliseconds(150);
    limits.body_timeout = std::chrono::milliseconds(150);
    limits.write_timeout = std::chrono::seconds(1);  // a refused connection is drained this long
    // Far longer than the tool deadline below, so a tool call that waits on a gate is ended by the
    // deadline and not by this limit.
    limits.gate_wait = std::chrono::minutes(10);
    limits.tool_deadline = std::chrono::milliseconds(300);
    app_.manage(gates_);
  }
  // Created together with the fixture and therefore there when adjust() hands it to the app. The
  // fixture keeps its own reference, which the deadline test has to drop.
  std::shared_ptr<sync::SyncRuntimeState> gates_ = sync::SyncRuntimeState::create();
};

}  // namespace

// A client that falls silent is cut off without an answer, whether it sent nothing, half a head or
// half a body. A request that its headers already condemn is answered even though its body never
// ends.
TEST_F(LimitedServer, IdleSlowAndUnfinishedConnectionsAreClosed) {
  struct Case {
    std::string name;
    std::string sent;
    std::string answer_start;  // empty: closed without an answer
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string token = "Authorization: Bearer " + config_->token + "\r\n";
  for (const auto& c : std::vector<Case>{
           {"nothing sent", "", ""},
           {"head never finished", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
           {"body never finished", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 10\r\n\r\n{",
            ""},
           // Without the token the body is never waited for.
           {"body never finished, no token", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{",
            "HTTP/1.1 401 Unauthorized\r\n"},
           {"body never finished, foreign origin",
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                "Origin: http://evil.example\r\nContent-Length: 10\r\n\r\n{",
            "HTTP/1.1 403 Forbidden\r\n"},
       }) {
    // A fresh connection for each row, closed at the end of the pass, so the rows do not add up to
    // the cap of three.
    auto socket = connect();
    if (!c.sent.empty()) boost::asio::write(socket, boost::asio::buffer(c.sent));
    auto answer = read_to_close(socket);
    if (c.answer_start.empty()) {
      // The equality also fails on "<no close>", so it proves that the server closed the
      // connection itself and not that the read gave up.
      EXPECT_EQ(answer, "") << c.name;
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.name << ": " << answer;
    }
  }
  // Keep-alive: answered, then closed once it sits idle.
  auto socket = connect();
  auto keep = head("", list);
  // 17 is the length of "Connection: close". Without that header the read below ends because the
  // idle limit of 150 ms runs out after the answer.
  keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
  boost::asio::write(socket, boost::asio::buffer(keep));
  auto answer = read_to_close(socket);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"), std::string::npos);
}

TEST_F(LimitedServer, AtTheCapTheOldestIdleConnectionMakesRoom) {
  // Three silent connections fill the cap of three, and the order in which they are opened decides
  // which is the oldest.
  auto first = connect();
  auto second = connect();
  auto third = connect();
  // A fourth connection closes the oldest idle one and is served.
  auto fourth = connect();
  // The oldest connection ends without a single byte; it is not told why.
  EXPECT_EQ(read_to_close(first), "");
  // curl needs a slot as well, while the client ends of second, third and fourth are still open,
  // so the server must find room again.
  auto r = curl(json_post(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(r.status, 200) << r.body;
}

namespace {

// A cap of two, and a body that brings nothing for a second gives up its claim on its slot.
class StallingServer : public LocalServer {
 protected:
  // The time limits for head and body are far above the one-second grace. A body that is dropped
  // about a second after it falls silent is therefore dropped for want of room, not because its
  // time ran out.
  void adjust(mcp::LocalMcpServerLimits& limits) override {
    limits.max_connections = 2;
    limits.body_stall_grace = std::chrono::seconds(1);
    limits.header_timeout = std::chrono::seconds(20);
    limits.body_timeout = std::chrono::seconds(30);
  }
  // Sends a request's head asking for "100 Continue" and reads that answer: the server has then
  // admitted the request and waits for its body.
  void admitted(boost::asio::ip::tcp::socket& socket, std::size_t body_size) {
    // Builds the request with a body of blanks so that the header announces the right length, then
    // cuts that body off again. For 1000 the head says "Content-Length: 1000" and the last 1000
    // characters are not sent.
    auto text = head("Expect: 100-continue\r\n", std::string(body_size, ' '));
    boost::asio::write(socket, boost::asio::buffer(text.substr(0, text.size() - body_size)));
    std::string got;
    // Read one byte at a time, so that nothing behind the blank line is taken from the real
    // answer, which read_to_close() fetches later.
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(socket.native_handle(), &c, 1, 0) == 1) got += c;
    // A failed ASSERT leaves just this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so
    // that the test stops as well.
    ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  }
};

}  // namespace

// At the cap a newcomer takes the slot of the stalled body, not of the one still sending, though
// that one came first; the newcomer waits for the stall to count rather than being refused.
TEST_F(StallingServer, AStalledBodyMakesRoomAndAWorkingOneKeepsItsSlot) {
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // Blanks behind a JSON value are allowed, so the padding changes how long the sending takes but
  // not what is asked. 46 + 110 = 156 bytes at 40 ms each take about 6.2 s.
  const std::string padded = list + std::string(110, ' ');
  // Admitted first on purpose: if age alone decided, this connection would lose its slot.
  auto working = connect();
  ASSERT_NO_FATAL_FAILURE(admitted(working, padded.size()));
  // Written by the sender thread and read by the test, hence atomic.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (char c : padded) {  // one byte every 40 ms: about 6 s in all
      boost::asio::write(working, boost::asio::buffer(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    sent = true;
  });
  auto stalled = connect();
  ASSERT_NO_FATAL_FAILURE(admitted(stalled, 1000));
  // Ten of the 1000 announced bytes, and then silence; from here on the grace period runs.
  boost::asio::write(stalled, boost::asio::buffer(std::string(10, ' ')));

  // The third connection at a cap of two. It has to wait until the stall has lasted a second, and
  // then it gets that slot and a normal answer.
  auto r = curl(json_post(), list);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(sent.load()) << "the newcomer came only after the working body was complete";
  EXPECT_EQ(read_to_close(stalled), "");
  // Joined before the socket is read, because the thread still writes to it and refers to locals
  // of this test.
  sender.join();
  const auto answer = read_to_close(working);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[)"), std::string::npos);
}

TEST_F(LimitedServer, ToolCallsEndAtTheirDeadline) {
  // The database never becomes ready and the gate wait is longer than the tool deadline.
  const std::string send =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_channel_message","arguments":{"channel_id":"c","chat_id":"1","text":"hi"}}})";
  // The call itself succeeds as HTTP; the timeout is reported as a tool result with isError set.
  auto r = curl(json_post(), send);
  ASSERT_EQ(r.status, 200);
  auto result = Json::parse(r.body)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"], "Tool send_channel_message did not finish within 300 ms");

  // The abandoned call, still waiting on the gate, does not keep the application alive: once the
  // test lets go of it, its gates end (and with them that wait).
  std::weak_ptr<sync::SyncRuntimeState> gates = gates_;
  gates_.reset();
  // Replacing the handle drops the fixture's hold on the app, after the direct reference to the
  // gates went in the line before. Anything still holding the gates then shows up below.
  app_ = ipc::AppHandle();
  // The end comes from another thread at its own pace, so the test looks every 10 ms for up to
  // about 10 s.
  for (int i = 0; i < 1000 && !gates.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gates.expired());
}
