// Outbox throughput: a backlog of 200 to 10,000 queued rows drained by the processor (claim,
// delivery to a loopback Telegram fake, record), per message beside its floor, a bare
// keep-alive sendMessage to the same fake (needs /usr/bin/python3); WhatsApp snapshot writes
// with a large session state, beside a bare upsert of a blob as large.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "channels/bridge/bridge.hpp"
#include "channels/outbox/outbox.hpp"
#include "channels/whatsapp/internal/store.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "paths/paths.hpp"
#include "secrets/backend.hpp"

extern char** environ;

namespace {

using namespace vf;
using namespace vf::channels;

struct Fake {
  pid_t pid = 0;
  int port = 0;
  Fake() {
    const auto script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fakes/telegram_fake.py").string();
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
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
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
    settings.telegram_api_base = fake.base();
    bridge = ChannelBridge::create(ipc::AppHandle(), {}, std::make_shared<SenderPolicyState>(), gates, settings);
    if (!async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true))) {
      error = "connect failed";
      return;
    }
    db = *db::app_database_path();
  }
  ~Setup() {
    if (bridge) (void)async::block_on(bridge->close_channel("t1"));  // ends its poll task
    std::filesystem::remove_all(dir);
  }

  // Queues `count` rows as producers leave them (one transaction, so that a backlog of 10,000
  // is quick to set up).
  bool queue(benchmark::State& state, int count) {
    auto conn = db::connect_sqlite_file(db, db::default_open_options(5, true));
    if (!conn || !conn->exec("BEGIN")) {
      state.SkipWithError("queue failed");
      return false;
    }
    auto st = conn->prepare(
        "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, kind, status) "
        "VALUES (?1, '__channel_system__', 't1', 'tg:42', ?1, 'benchmark message', 'message', 'pending')");
    static std::atomic<long> next{0};
    for (int i = 0; st && i < count; ++i) {
      st->reset();
      st->bind(1, "bench-" + std::to_string(next++));
      if (!st->run()) {
        state.SkipWithError("queue failed");
        return false;
      }
    }
    if (!st || !conn->exec("COMMIT")) {
      state.SkipWithError("queue failed");
      return false;
    }
    return true;
  }
};

// Seconds per message of the floor, for the delivery's ratio to it.
double g_floor_seconds = 0;

// The floor: the same sendMessage, body and reply read, over one kept-alive libcurl handle on
// this thread.
void BM_FloorKeepAliveSend(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  CURL* h = curl_easy_init();
  const std::string url = setup.fake.base() + "/botgood/sendMessage";
  const std::string body = R"({"chat_id":"42","parse_mode":"Markdown","text":"benchmark message"})";
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK || reply.find("\"ok\": true") == std::string::npos) {
      state.SkipWithError("send failed");
      break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (state.iterations() > 0) g_floor_seconds = took.count() / static_cast<double>(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloorKeepAliveSend)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The outbox as it runs: a backlog of state.range(0) rows drained by the processor (claim,
// delivery and record, pooled connections on the blocking pool, the sync gates). The sent rows
// stay in the table, as they do in use.
void BM_OutboxDrainBacklog(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  outbox::OutboxProcessor processor(setup.db, setup.bridge, setup.gates);
  const int backlog = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!setup.queue(state, backlog)) break;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    // Passes back to back on the runtime, as the processor's task makes them.
    auto drain = [](outbox::OutboxProcessor& p) -> async::Task<Result<int>> {
      for (int done = 0;; ++done) {
        auto outcome = co_await p.process_next();
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (*outcome == outbox::PassOutcome::Idle) co_return done;
      }
    };
    auto done = async::block_on(drain(processor));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!done || *done < backlog) {
      state.SkipWithError(done ? "the outbox went idle with rows left" : done.error().c_str());
      break;
    }
  }
  const double messages = static_cast<double>(state.iterations()) * backlog;
  state.counters["per_message"] = benchmark::Counter(messages,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (g_floor_seconds > 0 && messages > 0) state.counters["x_floor"] = seconds / messages / g_floor_seconds;
}
BENCHMARK(BM_OutboxDrainBacklog)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboxDrainBacklog)->Arg(1000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboxDrainBacklog)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends through the bridge and the Telegram client alone (no database), for the share of the
// figures above that the chat service's client takes.
void BM_TelegramSendAlone(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  // One send after another on the runtime, as the processor makes them.
  auto send = [](ChannelBridge& bridge, benchmark::State& state) -> async::Task<bool> {
    for (auto _ : state)
      if (!co_await bridge.send_message("t1", "tg:42", "benchmark message")) co_return false;
    co_return true;
  };
  const auto started = std::chrono::steady_clock::now();
  if (!async::block_on(send(*setup.bridge, state))) state.SkipWithError("send failed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double sends = static_cast<double>(state.iterations());
  state.counters["per_message"] = benchmark::Counter(sends, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (g_floor_seconds > 0 && sends > 0) state.counters["x_floor"] = seconds / sends / g_floor_seconds;
}
BENCHMARK(BM_TelegramSendAlone)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
      snapshot.state.prekeys[static_cast<std::uint32_t>(i)] = whatsapp::PreKeyEntry{
          std::string(120, static_cast<char>('a' + i % 26)), true};
    }
    const std::string plain = whatsapp::encode_snapshot(snapshot);
    blob_size = plain.size();
    {
      auto conn = db::connect_sqlite_file(db, db::default_open_options(5, true));
      if (!conn || !whatsapp::prepare_snapshot_tables(*conn) ||
          !conn->execute("INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES (?1, ?2)",
                         "wa-bench", std::string_view(plain))) {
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
