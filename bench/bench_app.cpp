// Round trip of a trivial command through the dispatcher: name match, argument decoding, handler,
// answer through the one-shot resolver.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/dispatcher.hpp"
#include "app/info_commands.hpp"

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
