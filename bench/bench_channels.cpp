// Outbox throughput: rows claimed, delivered to a loopback Telegram fake and recorded, one after
// another as the processor does it. Needs /usr/bin/python3.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "channels/bridge/bridge.hpp"
#include "channels/outbox/outbox.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "paths/paths.hpp"

extern char** environ;

namespace {

using namespace vf;
using namespace vf::channels;

struct Fake {
  pid_t pid = 0;
  int port = 0;
  Fake() {
    const auto script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fakes/telegram_fake.py").string();
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    if (out && fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port);
    if (out) fclose(out);
  }
  ~Fake() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A scratch application database, the Telegram fake and a bridge with channel t1 connected to it.
struct Setup {
  std::filesystem::path dir;
  Fake fake;
  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
  std::shared_ptr<ChannelBridge> bridge;
  std::filesystem::path db;
  std::string error;

  Setup() {
    char tmpl[] = "/tmp/vf-bench-channels-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("APPDATA", dir.c_str(), 1);
    auto profile = paths::initialize_brand_profile("org.veldra.fenn.desktop");
    if (!profile || !fake.port || !db::app_db_prepare(false)) {
      error = "setup failed";
      return;
    }
    gates->set_database_ready(true);
    gates->set_background_work_enabled(true);
    ChannelSettings settings;
    settings.telegram_api_base = "http://127.0.0.1:" + std::to_string(fake.port);
    bridge = ChannelBridge::create(ipc::AppHandle(), {}, std::make_shared<SenderPolicyState>(), gates, settings);
    if (!async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true))) {
      error = "connect failed";
      return;
    }
    db = *db::app_database_path();
  }
  ~Setup() { std::filesystem::remove_all(dir); }

  bool enqueue(benchmark::State& state, int count) {
    for (int i = 0; i < count; ++i) {
      outbox::OutboxEnqueueRequest r{"t1", "tg:42", "message", std::nullopt, std::string("benchmark message")};
      if (!async::block_on(outbox::enqueue_channel_message(gates, r))) {
        state.SkipWithError("enqueue failed");
        return false;
      }
    }
    return true;
  }
};

// The outbox as it runs: claim, delivery and record through the processor, with pooled
// connections on the blocking pool and the sync gates.
void BM_OutboxDeliveryToLoopbackTelegram(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  outbox::OutboxProcessor processor(setup.db, setup.bridge, setup.gates);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!setup.enqueue(state, batch)) break;
    state.ResumeTiming();
    for (;;) {
      auto outcome = async::block_on(processor.process_next());
      if (!outcome) {
        state.SkipWithError(outcome.error().c_str());
        break;
      }
      if (*outcome == outbox::PassOutcome::idle) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OutboxDeliveryToLoopbackTelegram)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor the outbox is held to: the same claim, send and record on one connection opened
// once, called directly on this thread (no pool, no gates, no task hops).
void BM_OutboxFloorOneReusedConnection(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  auto conn = db::connect_sqlite_file(setup.db, db::default_open_options(5, true));
  if (!conn) return state.SkipWithError(conn.error().c_str());
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!setup.enqueue(state, batch)) break;
    state.ResumeTiming();
    for (;;) {
      auto claimed = outbox::claim_next_outbox_message(*conn, outbox::kClaimLease);
      if (!claimed || !*claimed) break;
      auto sent = async::block_on(outbox::deliver_outbox_message(setup.bridge, **claimed));
      if (!sent || !outbox::mark_outbox_message_sent(*conn, (*claimed)->id)) {
        state.SkipWithError("delivery failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OutboxFloorOneReusedConnection)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The send alone, for the share of the figure above that the chat service takes.
void BM_TelegramSendAlone(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  for (auto _ : state) {
    if (!async::block_on(setup.bridge->send_message("t1", "tg:42", "benchmark message"))) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelegramSendAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
