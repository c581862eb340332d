// When the page process's housekeeping tick runs (page_process/housekeeping.cpp). Header-only and
// dependency-free: the page's process module links nothing of ours.
#pragma once

#include <cstdint>

namespace vf::desktop {

// The ticks ride on wakes the process has anyway. An idle page's process still wakes for the
// engine's own periodic timers (its memory measurement runs every thirty seconds), so a tick runs
// on any wake of its thread from a sixth of the interval before it is due, and the thread is woken
// for it only once the tick is a sixth of the interval late (5 s either side of 30). A tick run on
// the engine's wake is next due an interval later, about when the engine wakes again: were the
// window one-sided, an engine wake a little early would miss it and the tick would take a wake of
// its own every time, a few seconds after the engine's.
inline constexpr std::int64_t kTickSlackDivisor = 6;

// Times in microseconds of one monotonic clock.
constexpr bool tick_is_due(std::int64_t now, std::int64_t due, std::int64_t interval) {
  return now >= due - interval / kTickSlackDivisor;
}

// Milliseconds the thread may sleep before it must wake for the tick (rounded up: a poll that ends
// a millisecond early would only wake the thread twice).
constexpr std::int64_t tick_wait_ms(std::int64_t now, std::int64_t due, std::int64_t interval) {
  const std::int64_t left = due + interval / kTickSlackDivisor - now;
  return left <= 0 ? 0 : (left + 999) / 1000;
}

}  // namespace vf::desktop
