// Outbox throughput: rows claimed, delivered to a loopback Telegram fake and recorded, one after
// another as the processor does it (needs /usr/bin/python3); WhatsApp snapshot writes with a large
// session state, beside a bare upsert of a blob as large.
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
#include "channels/whatsapp/store.hpp"
#include "secrets/backend.hpp"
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

// ---- WhatsApp session snapshot ----

constexpr int kWhatsAppEntries = 5000;

// A channel whose stored state holds 5,000 sessions and 5,000 prekeys (stored plain, as an older
// build would have left it, so the setup costs one insert instead of 10,000 snapshot writes).
struct SnapshotSetup {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
  std::shared_ptr<whatsapp::SnapshotBackend> backend;
  std::size_t blob_size = 0;
  std::string error;

  SnapshotSetup() {
    char tmpl[] = "/tmp/vf-bench-whatsapp-XXXXXX";
    dir = mkdtemp(tmpl);
    db = dir / "app.db";
    gates->set_database_ready(true);
    gates->set_background_work_enabled(true);
    whatsapp::PersistedBackendSnapshot snapshot;
    for (int i = 0; i < kWhatsAppEntries; ++i) {
      snapshot.state.sessions["15550" + std::to_string(i) + ".0:1"] = std::string(300, static_cast<char>('k' + i % 7));
      snapshot.state.prekeys[static_cast<std::uint32_t>(i)] =
          whatsapp::PreKeyEntry{std::string(120, static_cast<char>('a' + i % 26)), true};
    }
    const std::string plain = whatsapp::encode_snapshot(snapshot);
    blob_size = plain.size();
    {
      auto conn = db::connect_sqlite_file(db, db::default_open_options(5, true));
      if (!conn || !whatsapp::prepare_snapshot_tables(*conn) ||
          !conn->execute("INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES (?1, ?2)", "wa-bench",
                         std::string_view(plain))) {
        error = "setup failed";
        return;
      }
    }
    whatsapp::StoreOptions options;
    options.cipher = std::make_shared<whatsapp::SnapshotCipher>(
        whatsapp::credential_key_store(std::make_shared<secrets::MemoryBackend>(), "bench.whatsapp"));
    auto opened = async::block_on(whatsapp::SnapshotBackend::open(db, "wa-bench", gates, options));
    if (!opened) {
      error = opened.error();
      return;
    }
    backend = *opened;
  }
  ~SnapshotSetup() { std::filesystem::remove_all(dir); }
};

// One change through the store as the client library makes it: state copy under the mutex,
// encode, AES-GCM, write guard and upsert on the blocking pool.
void BM_WhatsAppSnapshotWrite(benchmark::State& state) {
  SnapshotSetup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  int i = 0;
  for (auto _ : state) {
    if (!async::block_on(setup.backend->write_session_record("15550" + std::to_string(i++ % kWhatsAppEntries) + ".0:1",
                                                             std::string(300, 'z')))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["blob_bytes"] = static_cast<double>(setup.blob_size);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhatsAppSnapshotWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same upsert of a blob as large (the encrypted form's size), on one connection
// on this thread.
void BM_WhatsAppBareBlobUpsert(benchmark::State& state) {
  SnapshotSetup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  auto conn = db::connect_sqlite_file(setup.db, db::default_open_options(5, true));
  if (!conn) return state.SkipWithError(conn.error().c_str());
  const std::string blob(setup.blob_size + 36, 'b');
  auto st = conn->prepare(
      "INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob, updated_at) "
      "VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(channel_id) DO UPDATE SET "
      "snapshot_blob = excluded.snapshot_blob, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  if (!st) return state.SkipWithError(st.error().c_str());
  for (auto _ : state) {
    st->reset();
    st->bind(1, "wa-bench").bind_blob(2, {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    if (!st->run()) {
      state.SkipWithError("upsert failed");
      break;
    }
  }
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhatsAppBareBlobUpsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
