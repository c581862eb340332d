// Write-guard and task-lock costs on one thread, without contention.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/sync.hpp"
#include "sync/gates.hpp"

namespace asio = boost::asio;
using vf::async::Task;

static void BM_WriteGuardAcquireRelease(benchmark::State& state) {
  auto gates = vf::sync::SyncRuntimeState::create();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : state) {
          auto guard = co_await gates->acquire_database_write_guard();
          benchmark::DoNotOptimize(guard);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_WriteGuardAcquireRelease);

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

static void BM_NotifyWithNoWaiters(benchmark::State& state) {
  vf::async::Notify notify;
  for (auto _ : state) notify.notify_all();
}
BENCHMARK(BM_NotifyWithNoWaiters);
