#include <gtest/gtest.h>

#include <cstdint>

#include "desktop/internal/housekeeping_tick.hpp"

namespace vf::desktop {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kInterval = 30 * kSecond;

TEST(HousekeepingTick, RunsOnWakesFromASixthBeforeItIsDue) {
  const std::int64_t due = 100 * kSecond;
  struct Case {
    std::int64_t now;
    bool due;
  } cases[] = {
      {due - 5 * kSecond - 1, false}, {due - 5 * kSecond, true}, {due - 1, true}, {due, true},
      {due + 9 * kSecond, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tick_is_due(c.now, due, kInterval), c.due) << (c.now - due);
}

TEST(HousekeepingTick, WakesItsThreadASixthLateAtTheLatest) {
  const std::int64_t due = 100 * kSecond;
  EXPECT_EQ(tick_wait_ms(due - 10 * kSecond, due, kInterval), 15'000);
  EXPECT_EQ(tick_wait_ms(due - 10 * kSecond + 1, due, kInterval), 15'000);  // rounded up, never early
  EXPECT_EQ(tick_wait_ms(due - 10 * kSecond + 1'000, due, kInterval), 14'999);
  EXPECT_EQ(tick_wait_ms(due + 5 * kSecond, due, kInterval), 0);
  EXPECT_EQ(tick_wait_ms(due + 6 * kSecond, due, kInterval), 0);
}

// An idle process whose only other wakes are the engine's, every 30 s and at times a few milliseconds
// early: once a tick has run on one of them, every later tick does too. (A tick that could run only
// once due missed each early wake and took a wake of its own 5 s later.)
TEST(HousekeepingTick, StaysOnThePeriodicWakesOfAnIdleProcess) {
  std::int64_t last = 0, due = kInterval + kSecond;  // ours was set up a second after the engine's timer
  int own_wakes = 0;
  for (int i = 1; i <= 20; ++i) {
    const std::int64_t engine = i * kInterval - (i % 3) * 1000;
    if (const std::int64_t own = last + tick_wait_ms(last, due, kInterval) * 1000; own < engine) {
      if (i > 1) ++own_wakes;  // the first tick may need one: its due time is set before the engine's
      due = own + kInterval;
    }
    if (tick_is_due(engine, due, kInterval)) due = engine + kInterval;
    last = engine;
  }
  EXPECT_EQ(own_wakes, 0);
}

}  // namespace
}  // namespace vf::desktop
