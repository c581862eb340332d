// Local MCP server throughput: tools/list and a small tools/call per second over one keep-alive
// loopback connection, beside the same calls against the SDK's example server (JSON-response
// Streamable HTTP, port 3000, from tests/mcp/node; run the build first so it is installed).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "mcp/server/config.hpp"
#include "mcp/tools/approvals.hpp"

extern char** environ;

namespace {

using namespace vf;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One keep-alive HTTP/1.1 connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  http::response<http::string_body> post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
    if (!session_.empty()) req.set("mcp-session-id", session_);
    if (!version_.empty()) req.set("mcp-protocol-version", version_);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }
  std::string token_, session_, version_;

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool ok_ = false;
};

const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

struct Own {
  std::shared_ptr<mcp::LocalMcpServerConfig> config = mcp::new_local_mcp_server_config(0);
  ipc::AppHandle app;
  std::uint16_t port = 0;
  Own() {
    app.manage(config);
    app.manage(std::make_shared<mcp::McpPendingApprovalsState>());
    auto info = async::block_on(mcp::ensure_local_mcp_server(app));
    if (info && info->running) port = static_cast<std::uint16_t>(std::stoi(info->url.substr(info->url.rfind(':') + 1)));
  }
};

Own& own() {
  static Own o;
  return o;
}

struct SdkServer {
  pid_t pid = 0;
  bool ready = false;
  SdkServer() {
    const auto script = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                         "tests/mcp/node/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/"
                         "jsonResponseStreamableHttp.js")
                            .string();
    if (!std::filesystem::exists(script)) return;
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "node", &actions, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && pid > 0 && !ready; ++i) {
      ready = Client(3000).ok();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SdkServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

SdkServer& sdk() {
  static SdkServer s;
  return s;
}

void run(benchmark::State& state, Client& client, const std::string& body) {
  for (auto _ : state) {
    auto res = client.post(body);
    if (res.result() != http::status::ok) {
      state.SkipWithError(("status " + std::to_string(res.result_int())).c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Own_ToolsList(benchmark::State& state) {
  Client c(own().port);
  c.token_ = own().config->token;
  run(state, c, kList);
}

void BM_Own_ToolsCall(benchmark::State& state) {
  Client c(own().port);
  c.token_ = own().config->token;
  run(state, c, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_pending_approvals","arguments":{}}})");
}

std::unique_ptr<Client> sdk_client(benchmark::State& state) {
  if (!sdk().ready) {
    state.SkipWithError("SDK example server not available (port 3000, tests/mcp/node installed?)");
    return nullptr;
  }
  auto c = std::make_unique<Client>(3000);
  auto init = c->post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  c->session_ = std::string(init["mcp-session-id"]);
  c->version_ = "2025-06-18";
  c->post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return c;
}

void BM_Sdk_ToolsList(benchmark::State& state) {
  auto c = sdk_client(state);
  if (c) run(state, *c, kList);
}

void BM_Sdk_ToolsCall(benchmark::State& state) {
  auto c = sdk_client(state);
  if (c) run(state, *c, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet","arguments":{"name":"x"}}})");
}

}  // namespace

BENCHMARK(BM_Own_ToolsList)->UseRealTime();
BENCHMARK(BM_Own_ToolsCall)->UseRealTime();
BENCHMARK(BM_Sdk_ToolsList)->UseRealTime();
BENCHMARK(BM_Sdk_ToolsCall)->UseRealTime();
