// Round trip of a trivial command through the dispatcher: name match, argument decoding, handler,
// answer through the one-shot resolver.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/internal/dispatcher.hpp"
#include "app/internal/info_commands.hpp"

using namespace vf;

namespace {

struct Fixture {
  ipc::CommandTable table;
  std::unique_ptr<app::Dispatcher> dispatcher;
  ipc::AppHandle app;
  Fixture() {
    app::register_info_commands(table);
    table.runtime("get_bot", [](ipc::Args& a) -> async::Task<Result<ipc::Json>> {
      VF_CO_TRY(auto id, a.arg<std::string>("botId"));
      co_return ipc::Json(std::move(id));
    });
    dispatcher = std::make_unique<app::Dispatcher>(table);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MatchName(benchmark::State& state) {
  const std::string names[] = {"app_get_host_platform", "turn_queue_snapshots", "Get_bot",
                               "attachment_prepare_document_file_from_base64"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(app::find_command(names[i++ & 3]));
}
BENCHMARK(BM_MatchName);

// A calling-thread command answered before invoke returns.
void BM_CallingThreadRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    f.dispatcher->invoke(ipc::CommandCall{"app_get_host_platform", ipc::Json::object(),
                                          ipc::Resolver([&](ipc::Reply r) { bytes += r.text.size(); }), f.app});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_CallingThreadRoundTrip);

// A runtime command: the call moves into a task on the runtime; the caller waits for its answer.
void BM_RuntimeRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    f.dispatcher->invoke(ipc::CommandCall{"get_bot", ipc::Json{{"botId", "bot-1"}}, ipc::Resolver([&](ipc::Reply) {
                                            std::lock_guard lock(m);
                                            done = true;
                                            cv.notify_one();
                                          }),
                                          f.app});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
}
BENCHMARK(BM_RuntimeRoundTrip)->UseRealTime();

// The floor for a runtime round trip: a bare Asio post to an io_context run by as many threads as
// the runtime has workers, whose handler wakes the waiting caller.
void BM_BareAsioPostAndWake(benchmark::State& state) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const auto workers = async::Runtime::get().worker_count();
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    boost::asio::post(io, [&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  state.counters["threads"] = static_cast<double>(workers);
}
BENCHMARK(BM_BareAsioPostAndWake)->UseRealTime();

}  // namespace

// ---- the test bridge (fe_bridge) round trip: node tests reach the back-end this way ----
#ifdef VF_FE_BRIDGE

namespace fe {

using boost::asio::ip::tcp;

// One line written, one line read, over a connected loopback socket.
std::string exchange(tcp::socket& s, boost::asio::streambuf& buf, const std::string& line) {
  boost::asio::write(s, boost::asio::buffer(line));
  std::size_t n = boost::asio::read_until(s, buf, '\n');
  std::string out(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
  buf.consume(n);
  return out;
}

// fe_bridge started in a fresh data folder; stdin kept open (it ends when stdin closes).
struct BridgeChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  unsigned port = 0;
  std::string token;
  std::string home;

  BridgeChild() {
    char tmpl[] = "/tmp/vf-bench-fe-XXXXXX";
    home = ::mkdtemp(tmpl);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      for (const char* v : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
        ::setenv(v, (home + "/" + v).c_str(), 1);
      ::setenv("VF_LOG", "error", 1);
      ::execl(VF_FE_BRIDGE, VF_FE_BRIDGE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first.push_back(c);
    ::close(out[0]);
    auto j = nlohmann::json::parse(first);
    port = j["port"].get<unsigned>();
    token = j["token"].get<std::string>();
  }
  ~BridgeChild() {
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(home);
  }
};

}  // namespace fe

// A small command from a node test's point of view: line out, dispatcher, runtime, line back.
void BM_FeBridgeRoundTrip(benchmark::State& state) {
  fe::BridgeChild child;
  boost::asio::io_context io;
  fe::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(child.port)});
  s.set_option(fe::tcp::no_delay(true));
  boost::asio::streambuf buf;
  fe::exchange(s, buf, "{\"token\":\"" + child.token + "\"}\n");
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto answer = fe::exchange(s, buf,
                               "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"app_get_host_platform\",\"args\":{}}\n");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_FeBridgeRoundTrip)->UseRealTime();

// The floor: the same two lines through a bare loopback echo of one thread.
void BM_LoopbackLineEcho(benchmark::State& state) {
  boost::asio::io_context io;
  fe::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::thread server([&acceptor, &io] {
    fe::tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(fe::tcp::no_delay(true));
    boost::asio::streambuf b;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = boost::asio::read_until(peer, b, '\n', ec);
      if (ec) return;
      b.consume(n);
      boost::asio::write(peer, boost::asio::buffer(std::string("{\"id\":1,\"ok\":true,\"value\":\"linux\"}\n")), ec);
      if (ec) return;
    }
  });
  fe::tcp::socket s(io);
  s.connect(acceptor.local_endpoint());
  s.set_option(fe::tcp::no_delay(true));
  boost::asio::streambuf buf;
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto answer = fe::exchange(s, buf,
                               "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"app_get_host_platform\",\"args\":{}}\n");
    benchmark::DoNotOptimize(answer);
  }
  s.close();
  server.join();
}
BENCHMARK(BM_LoopbackLineEcho)->UseRealTime();
#endif  // VF_FE_BRIDGE
