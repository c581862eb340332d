#include "model_downloads/control.hpp"

namespace vf::model_downloads {

void DownloadControl::set(std::atomic<bool>& flag, bool value) {
  {
    std::lock_guard lock(mutex_);  // a waiter between its read and its sleep cannot miss this
    flag.exchange(value);
  }
  woken_.notify_all();
}

bool DownloadControl::wait_while_paused() {
  if (canceled_.load()) return true;
  if (!paused_.load()) return false;
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [&] { return canceled_.load() || !paused_.load(); });
  return canceled_.load();
}

}  // namespace vf::model_downloads
