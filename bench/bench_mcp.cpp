// Local MCP server throughput: tools/list and a small tools/call per second over keep-alive
// loopback connections (one, and 16 at once: one per benchmark thread), beside the same calls
// against the SDK's example server (JSON-response Streamable HTTP from tests/mcp/node, started on a
// free port; run the build first so it is installed), and a database tool at 1 and 16 connections.
// Floor: tools/list and tools/call at least 5x the SDK server's rate at both concurrencies; the
// database tool keeps its one-connection rate at 16. Beside them two bare Beast servers answering
// the same tools/list bytes without reading them: a one-thread synchronous one (BM_Floor_Sync, one
// connection) and one on as many single-threaded io_contexts as the server has lanes
// (BM_Floor_Lanes); tools/list within 2x of the first at one connection and of the second at 16.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/async/runtime.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"
#include "paths/paths.hpp"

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

// A scratch application database with a few conversations, for the database tool.
bool prepare_database() {
  char pattern[] = "/tmp/vf-bench-mcp-XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  ::setenv("APPDATA", pattern, 1);
  if (!paths::initialize_brand_profile("org.veldra.fenn.desktop")) return false;
  if (!db::app_db_prepare(false)) return false;
  auto path = db::app_database_path();
  if (!path) return false;
  auto conn = db::connect_sqlite_file(*path, db::default_open_options(5, false));
  if (!conn) return false;
  return conn
      ->exec(
          "INSERT INTO conversations (id, title, updated_at) VALUES ('c1', 'One', '2026-01-01'), "
          "('c2', 'Two', '2026-01-02'), ('c3', 'Three', '2026-01-03')")
      .has_value();
}

struct Own {
  std::shared_ptr<mcp::LocalMcpServerConfig> config = mcp::new_local_mcp_server_config(0);
  ipc::AppHandle app;
  std::uint16_t port = 0;
  bool database = false;
  Own() {
    database = prepare_database();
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
  std::uint16_t port = 0;
  bool ready = false;
  SdkServer() {
    const std::string script = VF_MCP_SDK_SERVER;
    if (!std::filesystem::exists(script)) return;
    int out[2];
    if (::pipe(out) != 0) return;
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid, "node", &actions, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The wrapper prints "vf-port <port>" once the server listens on the port the system gave it.
    std::string line;
    char c;
    while (pid > 0 && ::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("vf-port ")) {
        port = static_cast<std::uint16_t>(std::stoi(line.substr(8)));
        break;
      }
      line.clear();
    }
    // The example logs every request: keep reading so that its writes never meet a closed pipe.
    std::thread([fd = out[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }).detach();
    ready = port != 0 && Client(port).ok();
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
  run(state, c,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_pending_approvals","arguments":{}}})");
}

std::unique_ptr<Client> sdk_client(benchmark::State& state) {
  if (!sdk().ready) {
    state.SkipWithError("SDK example server not available (tests/mcp/node installed?)");
    return nullptr;
  }
  auto c = std::make_unique<Client>(sdk().port);
  auto init = c->post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  c->session_ = std::string(init["mcp-session-id"]);
  c->version_ = "2025-06-18";
  c->post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return c;
}

void BM_Own_DatabaseTool(benchmark::State& state) {
  if (!own().database) {
    state.SkipWithError("the scratch application database could not be prepared");
    return;
  }
  Client c(own().port);
  c.token_ = own().config->token;
  run(state, c,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_conversations","arguments":{}}})");
}

void BM_Sdk_ToolsList(benchmark::State& state) {
  auto c = sdk_client(state);
  if (c) run(state, *c, kList);
}

void BM_Sdk_ToolsCall(benchmark::State& state) {
  auto c = sdk_client(state);
  if (c)
    run(state, *c,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet","arguments":{"name":"x"}}})");
}

// The answer the floors give: the server's own tools/list answer, taken once.
const std::string& canned_list_answer() {
  static const std::string body = [] {
    Client c(own().port);
    c.token_ = own().config->token;
    return c.post(kList).body();
  }();
  return body;
}

http::response<http::string_body> canned_response() {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(true);
  res.body() = canned_list_answer();
  res.prepare_payload();
  return res;
}

// One thread, blocking reads and writes, one connection at a time.
struct SyncFloor {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;
  SyncFloor() {
    thread = std::thread([this, res = canned_response()] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        for (;;) {
          http::request<http::string_body> req;
          http::read(socket, buffer, req, ec);
          if (ec) break;
          http::write(socket, res, ec);
          if (ec) break;
        }
      }
    });
  }
  // At exit: the blocked accept returns once the listening socket is shut down (the benchmark's
  // clients have closed their connections by then), and the thread ends before what it uses goes.
  ~SyncFloor() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
  }
};

// Single-threaded io_contexts, as many as the server's lanes; each connection stays on one.
struct LaneFloor {
  std::vector<std::unique_ptr<boost::asio::io_context>> lanes;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  LaneFloor() {
    (void)canned_list_answer();
    const std::size_t count = std::max<std::size_t>(1, async::Runtime::get().worker_count());
    for (std::size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<boost::asio::io_context>(1));
    acceptor = std::make_unique<tcp::acceptor>(*lanes[0], tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor->local_endpoint().port();
    boost::asio::co_spawn(*lanes[0], accept_loop(), boost::asio::detached);
    for (auto& lane : lanes) {
      threads.emplace_back([io = lane.get()] {
        auto work = boost::asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  // At exit: every lane's thread has returned before the acceptor and the io_contexts go (what is
  // still pending on them is destroyed with them, unrun).
  ~LaneFloor() {
    for (auto& lane : lanes) lane->stop();
    for (auto& t : threads) t.join();
    acceptor.reset();
  }
  boost::asio::awaitable<void> accept_loop() {
    for (std::size_t next = 0;; ++next) {
      boost::system::error_code ec;
      auto socket = co_await acceptor->async_accept(lanes[next % lanes.size()]->get_executor(),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      auto ex = socket.get_executor();
      boost::asio::co_spawn(ex, serve(std::move(socket)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(tcp::socket socket) {
    const auto res = canned_response();
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      co_await http::async_write(socket, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

void BM_Floor_Sync(benchmark::State& state) {
  static SyncFloor floor;
  Client c(floor.port);
  run(state, c, kList);
}

void BM_Floor_Lanes(benchmark::State& state) {
  static LaneFloor floor;
  Client c(floor.port);
  run(state, c, kList);
}

}  // namespace

BENCHMARK(BM_Floor_Sync)->UseRealTime()->Threads(1);
BENCHMARK(BM_Floor_Lanes)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Own_ToolsList)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Own_ToolsCall)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Sdk_ToolsList)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Sdk_ToolsCall)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Own_DatabaseTool)->UseRealTime()->Threads(1)->Threads(16);
