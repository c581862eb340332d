// The switch that allows or stops remote relay activity; off at start. The front-end sets it, and
// so do the relay's connect (with the desktop's enabled flag) and disconnect commands.
#pragma once

#include <mutex>

#include "core/result.hpp"

namespace vf::remote {

class RemoteRelayActivityState {
 public:
  Status set_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    return {};
  }
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

}  // namespace vf::remote
