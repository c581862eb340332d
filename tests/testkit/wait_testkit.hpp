// Waiting for what another process or thread does: poll the condition itself, with a limit far
// beyond what a loaded machine needs, instead of sleeping for a time it is assumed to take.
#pragma once

#include <chrono>
#include <thread>

namespace vf::testkit {

template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace vf::testkit
