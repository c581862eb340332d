/*
 * Carries pause, resume and cancel requests to a running transfer. A flag change wakes threads
 * sleeping on the condition variable and, for pause and cancel, also stops the operations whose
 * stop sources are linked through StopLink. The mutex covers both the link list and the flag
 * changes, so neither a sleeper nor a new link can miss one.
 */
#include "model_downloads/internal/control.hpp"

#include <algorithm>

#include "core/assert.hpp"

namespace vf::model_downloads {

void DownloadControl::set(std::atomic<bool>& flag, bool value) {
  VF_ASSERT(value || &flag != &canceled_, "a cancel is never taken back");
  {
    std::lock_guard lock(mutex_);  // a waiter between its read and its sleep cannot miss this
    flag.exchange(value);
    // A stop request cannot be undone, so a transfer that resumes needs a new link with a fresh
    // source. Stop callbacks run inside this call with the mutex held and must not call back into
    // the control's locking methods.
    if (canceled_.load() || paused_.load())
      for (auto& link : links_) link.request_stop();
  }
  woken_.notify_all();
}

bool DownloadControl::wait_while_paused() {
  if (canceled_.load()) return true;
  if (!paused_.load()) return false;
  std::unique_lock lock(mutex_);
  // The condition is read again after each wake-up, so a spurious one does not end the pause.
  woken_.wait(lock, [&] { return canceled_.load() || !paused_.load(); });
  return canceled_.load();
}

// Sleeps until a pause or cancel: true means canceled, false means paused, and cancel wins when
// both are set.
bool DownloadControl::wait_for_stop() {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [&] { return canceled_.load() || paused_.load(); });
  return canceled_.load();
}

DownloadControl::StopLink::StopLink(DownloadControl& control, std::stop_source source)
    : control_(control), source_(std::move(source)) {
  std::lock_guard lock(control_.mutex_);
  control_.links_.push_back(source_);
  // Checked under the same lock as the registration: an earlier pause or cancel stops the source
  // here, a later one finds it in the list.
  if (control_.canceled_.load() || control_.paused_.load()) source_.request_stop();
}

DownloadControl::StopLink::~StopLink() {
  std::lock_guard lock(control_.mutex_);
  auto& links = control_.links_;
  // Stop sources compare equal when they share a stop state, so the stored copy is found through
  // `source_`.
  const auto it = std::find(links.begin(), links.end(), source_);
  VF_ASSERT(it != links.end(), "a link is registered by its constructor until its destructor");
  links.erase(it);
}

}  // namespace vf::model_downloads
