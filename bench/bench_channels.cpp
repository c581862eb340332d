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

void BM_OutboxDeliveryToLoopbackTelegram(benchmark::State& state) {
  char tmpl[] = "/tmp/vf-bench-channels-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  setenv("APPDATA", dir.c_str(), 1);
  auto profile = paths::initialize_brand_profile("org.veldra.fenn.desktop");
  Fake fake;
  if (!profile || !fake.port || !db::app_db_prepare(false)) {
    state.SkipWithError("setup failed");
    return;
  }
  auto gates = sync::SyncRuntimeState::create();
  gates->set_database_ready(true);
  gates->set_background_work_enabled(true);
  ChannelSettings settings;
  settings.telegram_api_base = "http://127.0.0.1:" + std::to_string(fake.port);
  auto bridge = ChannelBridge::create(ipc::AppHandle(), {}, std::make_shared<SenderPolicyState>(), gates, settings);
  if (!async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true))) {
    state.SkipWithError("connect failed");
    return;
  }
  auto path = db::app_database_path();
  // The application keeps connections open (SQL sessions), so the outbox's own connections never
  // close the last one (which would checkpoint and delete the WAL each time). Each fresh
  // connection still parses the whole application schema, which dominates this figure.
  auto held = outbox::open_outbox_connection(*path);
  outbox::OutboxProcessor processor(*path, bridge, gates);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) {
      outbox::OutboxEnqueueRequest r{"t1", "tg:42", "message", std::nullopt, std::string("benchmark message")};
      if (!async::block_on(outbox::enqueue_channel_message(gates, r))) state.SkipWithError("enqueue failed");
    }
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
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OutboxDeliveryToLoopbackTelegram)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
