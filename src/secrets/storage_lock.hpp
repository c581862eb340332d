// The one process-wide lock that serializes every credential-store operation of the secret store.
#pragma once

#include <atomic>
#include <mutex>

#include "core/result.hpp"

namespace vf::secrets {

// A mutual-exclusion lock that is poisoned when an exception leaves a scope that holds it; from then
// on every attempt to take it fails.
class StorageLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class StorageLock;
    explicit Guard(StorageLock& owner);
    StorageLock* owner_;
    int exceptions_at_entry_;
  };

  // Fails with "Failed to lock secure storage migration." when poisoned, holding nothing.
  Result<Guard> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The process-wide instance.
StorageLock& process_storage_lock();

}  // namespace vf::secrets
