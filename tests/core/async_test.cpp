#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/async/async.hpp"
#include "core/log.hpp"

namespace asio = boost::asio;
using namespace vf::async;

namespace {

// Runs every ready handler of a single-threaded context: each spawned task advances until it
// suspends, which makes arrival order deterministic without sleeps.
// Keeps a capturing lambda alive for as long as the coroutine it starts.
template <class F>
Task<void> hold(F f) {
  co_await f();
}

template <class F>
void spawn_and_settle(asio::io_context& io, F f) {
  asio::co_spawn(io, hold(std::move(f)), asio::detached);
  io.restart();
  io.poll();
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Guards a test against a lost wake-up turning into a hang.
template <class T>
T get_within(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out: a wake-up was lost";
    std::abort();
  }
  return f.get();
}

}  // namespace

TEST(AsyncMutex, WaitersAreAdmittedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    spawn_and_settle(io, [&m, &order, i]() -> Task<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    });
  }
  EXPECT_TRUE(order.empty());
  // A newcomer may not overtake the queue even at the moment the lock is handed over.
  EXPECT_FALSE(m.try_lock());
  held.reset();
  EXPECT_FALSE(m.try_lock()) << "released lock must pass straight to the oldest waiter";
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  AsyncMutex m;
  int counter = 0;  // unsynchronised on purpose: the mutex must protect it
  std::atomic<int> done{0};
  std::promise<void> all;
  auto fut = all.get_future();
  constexpr int kTasks = 64, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    spawn_detached(hold([&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await m.lock();
        int v = counter;
        if (r % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = v + 1;
      }
      if (++done == kTasks) all.set_value();
    }));
  }
  get_within(fut);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReadersAndReadersBatch) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::vector<AsyncRwLock::ReadGuard> reads;
  std::vector<AsyncRwLock::WriteGuard> writes;
  auto reader = [&](std::string name) -> Task<void> {
    auto g = co_await lock.read();
    events.push_back(name);
    reads.push_back(std::move(g));
  };
  auto writer = [&](std::string name) -> Task<void> {
    auto g = co_await lock.write();
    events.push_back(name);
    writes.push_back(std::move(g));
  };

  spawn_and_settle(io, [&] { return reader("r1"); });
  spawn_and_settle(io, [&] { return writer("w1"); });
  spawn_and_settle(io, [&] { return reader("r2"); });  // must queue behind w1 although only readers hold the lock
  EXPECT_EQ(events, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(lock.try_read());

  reads.clear();  // r1 leaves: w1 enters, r2 still waits
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "w1"}));

  spawn_and_settle(io, [&] { return reader("r3"); });
  spawn_and_settle(io, [&] { return writer("w2"); });
  spawn_and_settle(io, [&] { return reader("r4"); });
  writes.clear();  // w1 leaves: r2 and r3 enter together, w2 and r4 wait
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "w1", "r2", "r3"}));
  EXPECT_EQ(reads.size(), 2u);

  reads.clear();
  settle(io);
  EXPECT_EQ(events.back(), "w2");
  writes.clear();
  settle(io);
  EXPECT_EQ(events.back(), "r4");
  reads.clear();
  EXPECT_TRUE(lock.try_write());
}

TEST(Notify, WakesEveryRegisteredWaiterAndKeepsNothingForLaterOnes) {
  asio::io_context io;
  Notify n;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    spawn_and_settle(io, [&]() -> Task<void> {
      co_await n.notified();
      ++woken;
    });
  }
  // Registered before the notification but not yet waiting: still woken.
  auto early = n.prepare();
  n.notify_all();
  settle(io);
  EXPECT_EQ(woken, 3);
  bool early_done = false;
  spawn_and_settle(io, [&]() -> Task<void> {
    co_await n.wait(early);
    early_done = true;
  });
  EXPECT_TRUE(early_done);
  // A ticket taken after the notification waits for the next one.
  bool late_done = false;
  spawn_and_settle(io, [&]() -> Task<void> {
    co_await n.notified();
    late_done = true;
  });
  EXPECT_FALSE(late_done);
  n.notify_all();
  settle(io);
  EXPECT_TRUE(late_done);
}

TEST(Notify, RegisterThenRetestLosesNoWakeUpUnderContention) {
  // Many rounds of a flag set from another thread while waiters follow the documented pattern.
  for (int round = 0; round < 200; ++round) {
    Notify n;
    std::atomic<bool> flag{false};
    constexpr int kWaiters = 8;
    std::atomic<int> passed{0};
    std::promise<void> all;
    auto fut = all.get_future();
    for (int i = 0; i < kWaiters; ++i) {
      spawn_detached(hold([&]() -> Task<void> {
        for (;;) {
          if (flag.load()) break;
          auto ticket = n.prepare();
          if (flag.load()) break;
          co_await n.wait(ticket);
        }
        if (++passed == kWaiters) all.set_value();
      }));
    }
    flag.store(true);
    n.notify_all();
    get_within(fut);
  }
  SUCCEED();
}

TEST(Notify, BlockingWaitSeesNotificationFromAnotherThread) {
  Notify n;
  auto t = n.prepare();
  std::thread other([&] { n.notify_all(); });
  n.wait_blocking(t);
  other.join();
}

TEST(Signal, TenSignalsLeaveOnePermitAndWaitersAreWokenOldestFirst) {
  asio::io_context io;
  Signal s;
  for (int i = 0; i < 10; ++i) s.notify();
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());

  for (int i = 0; i < 10; ++i) s.notify();
  int passes = 0;
  for (int i = 0; i < 2; ++i) {
    spawn_and_settle(io, [&]() -> Task<void> {
      co_await s.wait();
      ++passes;
    });
  }
  EXPECT_EQ(passes, 1) << "one permit admits exactly one waiter";

  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    spawn_and_settle(io, [&, i]() -> Task<void> {
      co_await s.wait();
      order.push_back(i);
    });
  }
  s.notify();  // wakes the second waiter of the first batch
  settle(io);
  EXPECT_EQ(passes, 2);
  s.notify();
  settle(io);
  s.notify();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(s.try_take()) << "a notification that woke a waiter stores no permit";
}

TEST(Channel, BoundedSendWaitsAndOrderIsKept) {
  asio::io_context io;
  Channel<std::unique_ptr<int>> ch(2);
  int sent = 0;
  spawn_and_settle(io, [&]() -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(co_await ch.send(std::make_unique<int>(i)));
      ++sent;
    }
  });
  EXPECT_EQ(sent, 2) << "third send must wait for room";
  EXPECT_FALSE(ch.try_send(std::make_unique<int>(99)));

  std::vector<int> got;
  spawn_and_settle(io, [&]() -> Task<void> {
    while (auto v = co_await ch.recv()) got.push_back(**v);
  });
  settle(io);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  ch.close();
  settle(io);
  EXPECT_FALSE(ch.try_send(std::make_unique<int>(5)));
  bool refused = false;
  spawn_and_settle(io, [&]() -> Task<void> { refused = !(co_await ch.send(std::make_unique<int>(6))); });
  EXPECT_TRUE(refused);
}

TEST(Channel, CloseDrainsBufferedValuesBeforeEnd) {
  asio::io_context io;
  Channel<int> ch(4);
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  ch.close();
  std::vector<std::optional<int>> got;
  spawn_and_settle(io, [&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await ch.recv());
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }()),
               std::runtime_error);
  EXPECT_GE(Runtime::get().worker_count(), 1u);
}

TEST(Runtime, RunBlockingUsesThePoolAndResumesOnTheRuntime) {
  auto ids = block_on([]() -> Task<std::pair<bool, bool>> {
    const bool before = Runtime::get().io().get_executor().running_in_this_thread();
    auto on_pool = co_await run_blocking([] { return !Runtime::get().io().get_executor().running_in_this_thread(); });
    const bool after = Runtime::get().io().get_executor().running_in_this_thread();
    co_return std::pair{on_pool && before, after};
  }());
  EXPECT_TRUE(ids.first);
  EXPECT_TRUE(ids.second);
  auto r = block_on([]() -> Task<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("disk gone"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(r, "disk gone");
}

TEST(Runtime, DetachedTaskExceptionIsLoggedNotFatal) {
  struct Waiter : vf::log::Sink {
    std::promise<std::string> line;
    std::once_flag once;
    void write(const vf::log::Record& r) override {
      if (r.message.find("probe task") == std::string_view::npos) return;
      std::call_once(once, [&] {
        line.set_value(std::string(vf::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
      });
    }
  };
  auto sink = std::make_shared<Waiter>();
  auto fut = sink->line.get_future();
  auto old = vf::log::set_sink(sink);
  spawn_detached(
      []() -> Task<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "probe task");
  const std::string line = get_within(fut);
  vf::log::set_sink(old);
  EXPECT_EQ(line, "ERROR vf::async probe task failed: boom");
  // The runtime keeps serving tasks.
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
}

// Detached tasks release what they hold exactly once, whether they finish at once, after a
// blocking job or after a timer, and whether they are started from a worker or another thread.
TEST(Runtime, DetachedTasksReleaseTheirStateOnce) {
  auto held = std::make_shared<int>(0);
  std::promise<void> done;
  auto finished = done.get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto body = [](std::shared_ptr<int> p, std::shared_ptr<std::atomic<int>> count, int kind,
                 std::promise<void>* done) -> Task<void> {
    if (kind == 1) {
      // A named callable: with GCC 12 a lambda written inside the co_await expression has its
      // captures released twice.
      auto job = [p] { ++*p; };
      co_await run_blocking(std::move(job));
    }
    if (kind == 2) co_await sleep_for(std::chrono::milliseconds(1));
    if (kind == 3)
      spawn_detached([](std::shared_ptr<int> q) -> Task<void> {
        ++*q;
        co_return;
      }(p));
    if (++*count == 8) done->set_value();
  };
  for (int i = 0; i < 2; ++i)
    for (int kind = 0; kind < 4; ++kind) spawn_detached(body(held, count, kind, &done));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 3000 && held.use_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.use_count(), 1);
  for (int i = 0; i < 3000 && *held != 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*held, 4);
}

// Shutdown lets running blocking jobs finish, with the workers still serving them (a job may

// A runtime that stops with detached tasks finished, finishing and still waiting leaves none of
// their state behind once it is gone, and the finished ones all ran to their end.
TEST(Runtime, DetachedTasksLeaveNothingBehindAtShutdown) {
  auto held = std::make_shared<int>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    auto rt = std::make_unique<Runtime>(2, 1);
    auto body = [](std::shared_ptr<int> p, std::shared_ptr<std::atomic<int>> ended, int kind) -> Task<void> {
      if (kind == 1) co_await sleep_for(std::chrono::milliseconds(1));
      if (kind == 2) co_await sleep_for(std::chrono::hours(1));  // still waiting at shutdown
      if (kind == 3) throw std::runtime_error("ends with an error");
      (void)p;
      ++*ended;
    };
    for (int i = 0; i < 20; ++i)
      for (int kind = 0; kind < 4; ++kind) spawn_detached(rt->executor(), body(held, ended, kind), "probe");
    for (int i = 0; i < 3000 && ended->load() != 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended->load(), 40);
    rt->shutdown();
  }
  EXPECT_EQ(held.use_count(), 1);
}
// need a task), before it stops the workers and returns.
TEST(Runtime, ShutdownFinishesRunningBlockingJobsFirst) {
  Runtime rt(2, 2);
  std::promise<void> started;
  auto release = std::make_shared<std::promise<void>>();
  std::atomic<bool> finished{false};
  {
    auto job = rt.blocking_job();  // starts the pool's thread
    boost::asio::post(rt.blocking_pool(), [&rt, &started, &finished, wait = release->get_future().share()] {
      started.set_value();
      wait.wait();
      auto answer = std::make_shared<std::promise<int>>();
      boost::asio::post(rt.executor(), [answer] { answer->set_value(7); });
      finished = answer->get_future().get() == 7;
    });
    started.get_future().wait();
  }
  std::atomic<bool> finished_when_stopped{false};
  std::thread stopper([&] {
    rt.shutdown();
    finished_when_stopped = finished.load();
  });
  release->set_value();  // before or after shutdown began: either way it waits for the job
  stopper.join();
  EXPECT_TRUE(finished_when_stopped);
  EXPECT_TRUE(rt.stopped());
  rt.shutdown();  // a second call changes nothing
}

// With a grace period, a job stuck past it is left behind and shutdown still returns; jobs
// posted afterwards never run.
TEST(Runtime, GracefulShutdownLeavesAStuckJobBehind) {
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  std::atomic<bool> late_job_ran{false};
  {
    Runtime rt(1, 1);
    {
      auto job = rt.blocking_job();  // starts the pool's thread; the stuck job holds no count
      boost::asio::post(rt.blocking_pool(), [started, wait = release->get_future().share()] {
        started->set_value();
        wait.wait();
      });
      started->get_future().wait();
    }
    rt.shutdown(std::chrono::milliseconds(1));
    EXPECT_TRUE(rt.stopped());
    boost::asio::post(rt.blocking_pool(), [&late_job_ran] { late_job_ran = true; });
  }
  release->set_value();
  EXPECT_FALSE(late_job_ran);
}

TEST(LargeStack, RunsWithRequestedStackAndReportsFailures) {
  constexpr std::size_t kBytes = 8u << 20;
  auto size = run_on_large_stack(kBytes, [] {
    pthread_attr_t attr;
    std::size_t s = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s);
    pthread_attr_destroy(&attr);
    return s;
  });
  ASSERT_TRUE(size) << size.error();
  EXPECT_GE(*size, kBytes);

  auto panicked = run_on_large_stack(kBytes, []() -> int { throw std::runtime_error("parse exploded"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), "thread panicked: parse exploded");

  auto huge = spawn_large_stack(std::size_t{1} << 60, [] {});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("thread spawn failed: ")) << huge.error();
}

TEST(Channel, ManyProducersAndConsumersAcrossWorkersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Channel<int> ch(8);
  std::atomic<long long> sum{0};
  std::atomic<int> received{0}, producers_left{kProducers}, consumers_left{kConsumers};
  std::promise<void> done;
  auto fut = done.get_future();
  for (int p = 0; p < kProducers; ++p) {
    spawn_detached(hold([&, p]() -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await ch.send(p * kPerProducer + i));
      if (--producers_left == 0) ch.close();
    }));
  }
  for (int c = 0; c < kConsumers; ++c) {
    spawn_detached(hold([&]() -> Task<void> {
      while (auto v = co_await ch.recv()) {
        sum += *v;
        ++received;
      }
      if (--consumers_left == 0) done.set_value();
    }));
  }
  get_within(fut);
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossWorkers) {
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, violations{0}, left{32};
  std::promise<void> done;
  auto fut = done.get_future();
  for (int t = 0; t < 32; ++t) {
    spawn_detached(hold([&, t]() -> Task<void> {
      for (int r = 0; r < 300; ++r) {
        if ((t + r) % 4 == 0) {
          auto g = co_await lock.write();
          if (++writers != 1 || readers.load() != 0) ++violations;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --writers;
        } else {
          auto g = co_await lock.read();
          ++readers;
          if (writers.load() != 0) ++violations;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --readers;
        }
      }
      if (--left == 0) done.set_value();
    }));
  }
  get_within(fut);
  EXPECT_EQ(violations.load(), 0);
}

TEST(TimedWaits, TimeOutLeavesNothingQueuedAndAWakeUpCancelsTheTimer) {
  using namespace std::chrono_literals;
  asio::io_context io;
  Signal s;
  Notify n;
  std::vector<std::string> got;
  asio::co_spawn(io, hold([&]() -> Task<void> {
                   got.push_back((co_await s.wait_for(1ms)) ? "signal" : "signal-timeout");
                   got.push_back((co_await n.wait_for(n.prepare(), 1ms)) ? "notify" : "notify-timeout");
                 }),
                 asio::detached);
  io.run();  // returns once both timers have fired
  EXPECT_EQ(got, (std::vector<std::string>{"signal-timeout", "notify-timeout"}));
  // The expired waiter is gone: this notification is stored as a permit, not handed to it.
  s.notify();
  EXPECT_TRUE(s.try_take());

  // Woken before the limit: the hour-long timers are cancelled, so run() returns at once.
  got.clear();
  asio::co_spawn(io,
                 hold([&]() -> Task<void> { got.push_back((co_await s.wait_for(1h)) ? "signal" : "signal-timeout"); }),
                 asio::detached);
  asio::co_spawn(io, hold([&]() -> Task<void> {
                   got.push_back((co_await n.wait_for(n.prepare(), 1h)) ? "notify" : "notify-timeout");
                 }),
                 asio::detached);
  settle(io);
  s.notify();
  n.notify_all();
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"signal", "notify"}));
}

TEST(TimedWaits, RacingNotifyAndTimeoutNeverLosesAPermit) {
  // Whichever side wins, a permit is either taken by the waiter or still stored afterwards.
  for (int round = 0; round < 300; ++round) {
    Signal s;
    std::promise<bool> taken;
    auto fut = taken.get_future();
    spawn_detached(hold([&]() -> Task<void> { taken.set_value(co_await s.wait_for(std::chrono::microseconds(50))); }));
    s.notify();
    const bool by_waiter = get_within(fut);
    EXPECT_NE(by_waiter, s.try_take()) << "round " << round;
  }
}

// The blocking pool starts a thread only when a job would find every started thread busy, and
// never more than its cap; jobs beyond the cap wait their turn.
TEST(Runtime, BlockingPoolStartsThreadsAsJobsNeedThemUpToTheCap) {
  vf::async::Runtime rt(1, 3);
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  const auto post = [&] {
    boost::asio::post(rt.blocking_pool(), [job = rt.blocking_job(), release, &finished, &all_done] {
      release.wait();
      if (++finished == 5) all_done.set_value();
    });
  };
  post();
  post();
  EXPECT_EQ(rt.blocking_thread_count(), 2u);
  for (int i = 0; i < 3; ++i) post();
  EXPECT_EQ(rt.blocking_thread_count(), 3u);
  release_promise.set_value();
  all_done.get_future().wait();
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(rt.blocking_thread_count(), 3u);
}
