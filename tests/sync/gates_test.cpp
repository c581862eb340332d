/*
 * Drives the gates of SyncRuntimeState and checks who waits, who gets through and when. Most cases
 * run coroutines on a context that the test's own thread polls, so a coroutine still waiting shows
 * as a counter or flag that has not moved. One case instead starts writers and a pauser detached
 * and lets them race over shared atomics. The last one sends JSON arguments through the command
 * table and reads the effect back from the state object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ipc/call.hpp"
#include "sync/commands.hpp"

namespace asio = boost::asio;
using namespace vf::sync;
using vf::async::Task;

namespace {

// A single-threaded context: each step runs every ready task until it suspends, so the order of
// events is deterministic.
struct Steps {
  asio::io_context io;
  template <class F>
  void spawn(F f) {
    // Called from outside the context, co_spawn only queues the coroutine. settle() runs it to its
    // first real wait, so a test can check the effects as soon as spawn() returns.
    asio::co_spawn(io, hold(std::move(f)), asio::detached);
    settle();
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and a later poll would run nothing
    // until restart() clears that.
    io.restart();
    io.poll();
  }
  template <class F>
  static Task<void> hold(F f) {
    // A lambda coroutine reads its captures from the closure object, not from its own frame.
    // Taking f by value puts the closure in this frame, where it lives until the inner task ends.
    co_await f();
  }
};

}  // namespace

TEST(SyncGates, FlagsReleaseWaitersOnlyWhenOpened) {
  Steps s;
  auto gates = SyncRuntimeState::create();
  int ready_passed = 0, work_passed = 0;
  for (int i = 0; i < 3; ++i) {
    s.spawn([&]() -> Task<void> {
      co_await gates->wait_for_database_ready();
      ++ready_passed;
    });
    s.spawn([&]() -> Task<void> {
      co_await gates->wait_for_background_work_enabled();
      ++work_passed;
    });
  }
  sync_set_database_ready(*gates, false);
  sync_set_background_work_enabled(*gates, false);
  s.settle();
  EXPECT_EQ(ready_passed + work_passed, 0) << "false wakes nobody";

  sync_set_database_ready(*gates, true);
  s.settle();
  EXPECT_EQ(ready_passed, 3);
  EXPECT_EQ(work_passed, 0) << "the gates are independent";
  sync_set_database_ready(*gates, true);  // no change
  s.settle();

  sync_set_database_ready(*gates, false);  // later waiters wait again
  s.spawn([&]() -> Task<void> {
    co_await gates->wait_for_database_ready();
    ++ready_passed;
  });
  EXPECT_EQ(ready_passed, 3);
  sync_set_background_work_enabled(*gates, true);
  sync_set_database_ready(*gates, true);
  s.settle();
  EXPECT_EQ(ready_passed, 4);
  EXPECT_EQ(work_passed, 3);
}

// A long-lived task waits through a weak reference: it passes when the gate opens, and when the
// last owner lets the gates go while it waits, the gates are freed at once and the wait ends
// with false.
TEST(SyncGates, WeakWaitsPassWhenOpenedAndEndWhenTheGatesGo) {
  // close shuts a gate that starts open and does nothing for the two flags, which start shut. open
  // lets the waiter through, and wait answers true for passed and false for gates that went away.
  struct Case {
    const char* name;
    void (*close)(SyncRuntimeState&);
    void (*open)(SyncRuntimeState&);
    Task<bool> (*wait)(std::weak_ptr<SyncRuntimeState>);
  };
  const Case cases[] = {
      {"database ready", [](SyncRuntimeState&) {}, [](SyncRuntimeState& g) { g.set_database_ready(true); },
       [](std::weak_ptr<SyncRuntimeState> g) { return wait_for_database_ready(std::move(g)); }},
      {"background work", [](SyncRuntimeState&) {}, [](SyncRuntimeState& g) { g.set_background_work_enabled(true); },
       [](std::weak_ptr<SyncRuntimeState> g) { return wait_for_background_work_enabled(std::move(g)); }},
      {"write admission",
       [](SyncRuntimeState& g) {
         // No writer is inside, so the pause is granted within this spawn and the local context
         // can go; the pause itself stays on g until open releases it.
         Steps s;
         s.spawn([&g]() -> Task<void> { co_await g.begin_write_pause(); });
       },
       [](SyncRuntimeState& g) { g.release_write_pause(); },
       [](std::weak_ptr<SyncRuntimeState> g) -> Task<bool> {
         auto guard = co_await acquire_database_write_guard(std::move(g));
         co_return guard && guard->active();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool opened : {true, false}) {
      Steps s;
      auto gates = SyncRuntimeState::create();
      c.close(*gates);
      std::optional<bool> passed;
      const std::weak_ptr<SyncRuntimeState> weak = gates;
      s.spawn([&]() -> Task<void> { passed = co_await c.wait(weak); });
      EXPECT_FALSE(passed.has_value()) << "the gate is closed";
      if (opened) {
        c.open(*gates);
      } else {
        // This is the only strong reference the test holds. Checking expired() before settle()
        // means the waiter has not run again, so a strong reference kept in its suspended frame
        // would be caught.
        gates.reset();
        EXPECT_TRUE(weak.expired()) << "the waiting task keeps the gates alive";
      }
      s.settle();
      // A waiter left hanging keeps passed empty, which equals neither true nor false, so a lost
      // wake-up fails in both runs.
      EXPECT_EQ(passed, std::optional<bool>(opened));
      if (gates) {
        EXPECT_EQ(gates->active_writers(), 0u) << "the guard was given back";
      }
    }
  }
}

TEST(SyncGates, PauseWaitsForActiveWritersAndHoldsNewOnesBack) {
  Steps s;
  auto gates = SyncRuntimeState::create();
  std::vector<DatabaseWriteGuard> held;
  for (int i = 0; i < 3; ++i) {
    s.spawn([&]() -> Task<void> { held.push_back(co_await gates->acquire_database_write_guard()); });
  }
  ASSERT_EQ(gates->active_writers(), 3u);

  bool paused = false;
  s.spawn([&]() -> Task<void> {
    co_await sync_set_database_write_pause(*gates, true);
    paused = true;
  });
  bool second_pause = false;
  s.spawn([&]() -> Task<void> {
    co_await sync_set_database_write_pause(*gates, true);
    second_pause = true;
  });
  EXPECT_TRUE(second_pause) << "a nested pause returns at once, even while the first still waits";
  bool late_writer = false;
  DatabaseWriteGuard late;
  s.spawn([&]() -> Task<void> {
    late = co_await gates->acquire_database_write_guard();
    late_writer = true;
  });
  // Runs with 3, 2 and 1 writers inside, checking before each release, so the pause may come
  // through only after the third guard goes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(paused) << "pause returned with " << 3 - i << " writers inside";
    held.pop_back();
    s.settle();
  }
  EXPECT_TRUE(paused);
  EXPECT_EQ(gates->active_writers(), 0u);
  EXPECT_FALSE(late_writer);

  // Depth goes from 2 to 1 here and to 0 with the next resume, which is the one that admits the
  // late writer.
  s.spawn([&]() -> Task<void> { co_await sync_set_database_write_pause(*gates, false); });
  EXPECT_FALSE(late_writer) << "pause, pause, resume: writers still wait";
  EXPECT_EQ(gates->write_pause_depth(), 1u);
  s.spawn([&]() -> Task<void> { co_await sync_set_database_write_pause(*gates, false); });
  EXPECT_TRUE(late_writer);
  EXPECT_EQ(gates->active_writers(), 1u);

  // A resume without a pause stays at zero; a pause with no writer inside returns at once.
  late.release();
  s.spawn([&]() -> Task<void> { co_await sync_set_database_write_pause(*gates, false); });
  EXPECT_EQ(gates->write_pause_depth(), 0u);
  bool quick = false;
  s.spawn([&]() -> Task<void> {
    co_await sync_set_database_write_pause(*gates, true);
    quick = true;
  });
  EXPECT_TRUE(quick);
}

TEST(SyncGates, WriterRacingAPauseNeverWritesWhileThePauseIsInForce) {
  auto gates = SyncRuntimeState::create();
  std::atomic<int> inside{0};
  std::atomic<bool> in_force{false};
  std::atomic<int> violations{0};
  std::atomic<int> finished{0};
  constexpr int kWriters = 16, kRounds = 3000, kPauses = 3000;
  std::promise<void> done;
  auto fut = done.get_future();
  auto finish = [&] {
    // Each caller gets a different number from the atomic increment, so only the seventeenth, 16
    // writers plus the pauser, sets the promise; a second set_value would throw.
    if (++finished == kWriters + 1) done.set_value();
  };
  for (int w = 0; w < kWriters; ++w) {
    vf::async::spawn_detached(Steps::hold([&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await gates->acquire_database_write_guard();
        // Writers raise inside and then read in_force, while the pauser raises in_force and then
        // reads inside. With sequentially consistent atomics an overlap is seen by at least one
        // side; reversing either pair could let one go uncounted.
        ++inside;
        if (in_force.load()) ++violations;
        // Going back through the executor with the guard held gives other coroutines a chance to
        // run in the middle of the write.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (in_force.load()) ++violations;
        --inside;
      }
      finish();
    }));
  }
  vf::async::spawn_detached(Steps::hold([&]() -> Task<void> {
    for (int p = 0; p < kPauses; ++p) {
      co_await gates->begin_write_pause();
      // Raised after the pause is granted and lowered before it is released, so the flag never
      // claims more than the gate promises.
      in_force = true;
      if (inside.load() != 0) ++violations;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (inside.load() != 0) ++violations;
      in_force = false;
      gates->release_write_pause();
    }
    finish();
  }));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a wake-up was lost";
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(gates->active_writers(), 0u);
  EXPECT_EQ(gates->write_pause_depth(), 0u);
}

TEST(SyncCommands, ArgumentsAndStateComeThroughTheTable) {
  vf::ipc::CommandTable table;
  register_commands(table);
  vf::ipc::AppHandle app;
  // No state is managed by app yet, so even well-formed arguments end in an error reply.
  auto unregistered = table.call("sync_set_database_ready", vf::ipc::Json{{"ready", true}}, app);
  EXPECT_EQ(unregistered.kind, vf::ipc::Reply::Kind::Error);

  auto gates = SyncRuntimeState::create();
  app.manage(gates);
  for (const char* name :
       {"sync_set_database_ready", "sync_set_background_work_enabled", "sync_set_database_write_pause"}) {
    EXPECT_EQ(table.call(name, vf::ipc::Json::object(), app).kind, vf::ipc::Reply::Kind::Error) << name;
  }
  EXPECT_EQ(table.call("sync_set_database_ready", vf::ipc::Json{{"ready", "yes"}}, app).kind,
            vf::ipc::Reply::Kind::Error);
  EXPECT_FALSE(gates->database_ready());

  auto r = table.call("sync_set_database_ready", vf::ipc::Json{{"ready", true}}, app);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_TRUE(r.value().is_null());
  EXPECT_TRUE(gates->database_ready());
  ASSERT_TRUE(table.call("sync_set_background_work_enabled", vf::ipc::Json{{"enabled", true}}, app).ok());
  EXPECT_TRUE(gates->background_work_enabled());
  ASSERT_TRUE(table.call("sync_set_database_write_pause", vf::ipc::Json{{"active", true}}, app).ok());
  EXPECT_EQ(gates->write_pause_depth(), 1u);
  ASSERT_TRUE(table.call("sync_set_database_write_pause", vf::ipc::Json{{"active", false}}, app).ok());
  EXPECT_EQ(gates->write_pause_depth(), 0u);
}
