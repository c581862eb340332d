// Write-guard and task-lock costs on one thread, without contention.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/sync.hpp"
#include "sync/gates.hpp"

namespace asio = boost::asio;
using vf::async::Task;

// The whole timing loop runs inside one coroutine, so spawning it is not counted per iteration.
// Its captures by reference hold because io.run() returns only after the coroutine has ended,
// while the locals still live.
static void BM_WriteGuardAcquireRelease(benchmark::State& state) {
  auto gates = vf::sync::SyncRuntimeState::create();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : state) {
          // The guard is destroyed at the end of each pass, so the release is measured too and the
          // next acquire finds it free.
          auto guard = co_await gates->acquire_database_write_guard();
          benchmark::DoNotOptimize(guard);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_WriteGuardAcquireRelease);

// Same arrangement as the write guard above, for a bare AsyncMutex; the difference between the two
// figures is what the gate adds.
static void BM_AsyncMutexLockUnlock(benchmark::State& state) {
  vf::async::AsyncMutex mutex;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : state) {
          auto guard = co_await mutex.lock();
          benchmark::DoNotOptimize(guard);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_AsyncMutexLockUnlock);

// Nothing ever waits on this object, so the figure is the cost of a notification that wakes
// nobody.
static void BM_NotifyWithNoWaiters(benchmark::State& state) {
  vf::async::Notify notify;
  for (auto _ : state) notify.notify_all();
}
BENCHMARK(BM_NotifyWithNoWaiters);

// ---- Sync exchange over 100,000 message rows, beside bare SQLite reading and inserting the same
// rows with prepared statements.

#include <sqlite3.h>

#include <unistd.h>
#include <filesystem>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "sync/internal/exchange.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 100'000;

// The process id in the name keeps runs going on at the same time out of each other's folders.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("vf-bench-sync-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// A prepared application database in `dir` holding one conversation and, when asked, the messages.
vf::db::Connection prepared_database(const fs::path& dir, bool with_messages) {
  // Starts from an empty folder, so a caller must not still hold a connection to a database in
  // `dir`.
  fs::remove_all(dir);
  (void)vf::db::app_db_prepare_in(dir, false);
  auto conn = std::move(*vf::db::open_app_database_in(dir, vf::db::default_open_options(5, true)));
  (void)conn.exec("INSERT INTO conversations (id, title) VALUES ('c1', 'Bench')");
  // The flag is set before the transaction opens and put back to '0' after the commit, so the
  // connection is returned with it cleared. A single transaction spares a commit per row.
  if (with_messages) {
    (void)conn.exec("UPDATE sync_meta SET value = '1' WHERE key = 'capture_suspended'; BEGIN");
    auto st = std::move(
        *conn.prepare("INSERT INTO messages (id, conversation_id, role, content, metadata, sequence, created_at) "
                      "VALUES (?1, 'c1', ?2, ?3, ?4, ?5, '2026-01-01T00:00:00.000Z')"));
    for (int i = 0; i < kMessages; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset; on the
      // first pass the reset changes nothing.
      st.reset();
      st.bind(1, "m" + std::to_string(i))
          .bind(2, i % 2 ? "assistant" : "user")
          .bind(3, "message body number " + std::to_string(i) + " with some ordinary text in it")
          .bind(4, std::nullopt)
          .bind(5, std::int64_t{i});
      (void)st.run();
    }
    (void)conn.exec("COMMIT; UPDATE sync_meta SET value = '0' WHERE key = 'capture_suspended'");
  }
  return conn;
}

// Besides returning the changes, the first call creates the "source" database on disk. The read
// benchmarks call it for that effect alone before they open the file.
const std::vector<vf::sync::SyncRecordChangePayload>& snapshot_changes() {
  static const auto changes = [] {
    auto conn = prepared_database(bench_dir().path / "source", true);
    return std::move(*vf::sync::collect_snapshot(conn));
  }();
  return changes;
}

}  // namespace

// The command's body: the snapshot's JSON text streamed from SQLite's row texts.
static void BM_SyncCollectSnapshot100k(benchmark::State& state) {
  (void)snapshot_changes();
  auto conn = std::move(
      *vf::db::open_app_database_in(bench_dir().path / "source", vf::db::default_open_options(5, true)));
  for (auto _ : state) {
    auto text = vf::sync::collect_snapshot_text(conn);
    // A cheap test for a truncated result: 100,000 messages at 100 bytes or more each must give at
    // least 10,000,000 bytes of text.
    if (!text || text->size() < kMessages * 100) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SyncCollectSnapshot100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parsed form the command went through before: each row parsed into records, then encoded.
static void BM_SyncCollectSnapshotParsed100k(benchmark::State& state) {
  (void)snapshot_changes();
  auto conn = std::move(
      *vf::db::open_app_database_in(bench_dir().path / "source", vf::db::default_open_options(5, true)));
  for (auto _ : state) {
    auto changes = vf::sync::collect_snapshot(conn);
    // The extra one is the conversation row 'c1', so 100,001 changes are expected.
    if (!changes || changes->size() != kMessages + 1) state.SkipWithError("snapshot failed");
    // Encoding belongs in the timed loop, so that this variant also ends with text, as the
    // streamed one does.
    auto text = vf::sync::encode_changes(*changes);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SyncCollectSnapshotParsed100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same rows stepped with a bare prepared statement, every column read.
static void BM_BareSelectMessages100k(benchmark::State& state) {
  (void)snapshot_changes();
  sqlite3* db = nullptr;
  sqlite3_open_v2((bench_dir().path / "source" / "veldra-fenn.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, conversation_id, role, content, tool_calls, metadata, sequence, created_at FROM "
                       "messages ORDER BY id",
                       -1, &st, nullptr);
    int n = 0;
    // The loop ends on an error just as it does at the last row; the count checked afterwards
    // tells the two apart.
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The 8 must match the columns selected. Reading the integer `sequence` as text makes SQLite
      // convert it, and that is part of the cost.
      for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++n;
    }
    sqlite3_finalize(st);
    if (n != kMessages) state.SkipWithError("select failed");
  }
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareSelectMessages100k)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_SyncApplySnapshotManifest100k(benchmark::State& state) {
  const auto& changes = snapshot_changes();
  const vf::sync::SyncApplyPayload payload{vf::sync::SyncManifestKind::snapshot, changes, std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a fresh target, or the rows of the last one would already be there. The
    // rebuild is not timed, but `conn` is destroyed at the end of the body with the clock running.
    auto conn = prepared_database(bench_dir().path / "target", false);
    state.ResumeTiming();
    auto applied = vf::sync::apply_manifest_transaction(conn, payload, 1);
    if (!applied || applied->applied != changes.size()) state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_SyncApplySnapshotManifest100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same rows inserted with a bare prepared statement in one transaction.
static void BM_BareInsertMessages100k(benchmark::State& state) {
  const auto& changes = snapshot_changes();
  for (auto _ : state) {
    state.PauseTiming();
    { auto conn = prepared_database(bench_dir().path / "target", false); }
    // The connection that prepared the target was destroyed with its block, so it no longer holds
    // the file when this handle opens it.
    sqlite3* db = nullptr;
    sqlite3_open_v2((bench_dir().path / "target" / "veldra-fenn.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    state.ResumeTiming();
    // The UPDATE commits by itself before the transaction starts, and IMMEDIATE takes the write
    // lock at once instead of at the first insert. The flag stays at '1', which is harmless here
    // as the target is rebuilt before its next use.
    sqlite3_exec(db, "UPDATE sync_meta SET value = '1' WHERE key = 'capture_suspended'; BEGIN IMMEDIATE", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       -1, &st, nullptr);
    int n = 0;
    for (const auto& c : changes) {
      // Skips the conversation's change, whose row prepared_database has already inserted; that is
      // why n ends at 100,000 and not 100,001.
      if (c.table != "messages") continue;
      const auto& row = *c.row;
      int i = 0;
      // The order of names must follow ?1 to ?6, as `i` counts up with them; the last two columns
      // are bound by number below. The row is const, so a lookup cannot add a missing key and each
      // name must be present.
      for (const char* col : {"id", "conversation_id", "role", "content", "tool_calls", "metadata"}) {
        const auto& v = row[col];
        ++i;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text. Values that are not
        // strings, such as a null `metadata`, are bound as NULL.
        if (v.is_string()) sqlite3_bind_text(st, i, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(st, i);
      }
      sqlite3_bind_int64(st, 7, row["sequence"].get<std::int64_t>());
      sqlite3_bind_text(st, 8, row["created_at"].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
      // A rejected row is not counted, so a single failed insert makes the final check report an
      // error.
      if (sqlite3_step(st) == SQLITE_DONE) ++n;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    if (n != kMessages) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_BareInsertMessages100k)->Unit(benchmark::kMillisecond)->Iterations(3);
