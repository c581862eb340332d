// Application-level state objects registered at start-up.
#pragma once

#include <atomic>
#include <chrono>

#include "core/async/sync.hpp"
#include "remote/activity.hpp"

namespace vf::app {

// Set once the user chose the tray's quit item; a close request of the main window then goes ahead.
struct AppVisibilityState {
  std::atomic<bool> quitting{false};
};

// The front-end's part of quitting: the quit sequence asks the page to finish its work and waits
// for its answer at most `limit`.
struct AppQuitState {
  async::Signal frontend_done;
  std::chrono::milliseconds limit{3000};
};

// The switch that allows or stops remote relay activity; off at start.
using RemoteRelayActivityState = remote::RemoteRelayActivityState;

}  // namespace vf::app
