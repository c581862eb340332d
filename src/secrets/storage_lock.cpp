/*
 * Wraps a mutex whose guard poisons it when destroyed by an escaping exception, after which lock()
 * releases the mutex again and fails.
 */
#include "secrets/storage_lock.hpp"

#include <exception>

namespace vf::secrets {

StorageLock::Guard::Guard(StorageLock& owner) : owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

StorageLock::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), exceptions_at_entry_(other.exceptions_at_entry_) {
  // The emptied guard must not unlock; only the new owner does.
  other.owner_ = nullptr;
}

StorageLock::Guard::~Guard() {
  if (!owner_) return;
  // Counts are compared because a guard created during unwinding already starts above zero.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
  owner_->mutex_.unlock();
}

Result<StorageLock::Guard> StorageLock::lock() {
  mutex_.lock();
  if (poisoned_.load()) {
    mutex_.unlock();
    return fail("Failed to lock secure storage migration.");
  }
  return Guard(*this);
}

StorageLock& process_storage_lock() {
  static StorageLock lock;
  return lock;
}

}  // namespace vf::secrets
