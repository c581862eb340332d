// Application-level state objects registered at start-up.
#pragma once

#include <atomic>

namespace vf::app {

// Set once the user chose the tray's quit item; a close request of the main window then goes ahead.
struct AppVisibilityState {
  std::atomic<bool> quitting{false};
};

// The switch that allows or stops remote relay activity; off at start.
class RemoteRelayActivityState {
 public:
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace vf::app
