// The service status (tool installed and its version, the watcher's state, every account) and the
// watcher's registered state with its wake-up.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"

namespace vf::email {

// Registered by the watcher at start-up: its wake-up (several posts count as one) and its state,
// 0 stopped, 1 starting, 2 running, 3 error.
struct EmailWatcherState {
  async::Signal wake;
  std::atomic<int> state{0};
  std::atomic<std::uint8_t> consecutive_failures{0};  // failed passes in a row, stops at 255
};

// Posts one wake-up when the watcher is registered.
void wake_email_watcher(const ipc::AppHandle& app);
std::string_view email_watcher_status(const ipc::AppHandle& app);

// Blocking (files and the database): run it on the blocking pool.
Result<nlohmann::ordered_json> compute_email_service_status(const ipc::AppHandle& app);

}  // namespace vf::email
