// Task synchronisation primitives: a mutex and a reader-writer lock served in arrival order,
// a wake-all notifier with register-then-retest waits, and a one-permit signal.
// Waiting suspends the task, never the thread; waking resumes waiters on their own executors.
// Waits do not take part in per-operation cancellation, so do not race them against a timer with
// `||`: the group would wait for the wake-up anyway. To wait with a time limit, let a timer task
// send the same notification (a spurious wake-up the waiter re-tests), e.g. a poll loop:
//   spawn_detached(tick(signal, 30s));  ...  co_await signal.wait();  // job or tick, whichever first
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/waker.hpp"

namespace vf::async {

namespace detail {
// Move-only ownership of a lock; gives it back through Release on destruction or unlock().
template <class Lock, void (Lock::*Release)()>
class Held {
 public:
  Held() = default;
  explicit Held(Lock* lock) : lock_(lock) {}
  Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  ~Held() { unlock(); }
  void unlock() {
    if (lock_) (std::exchange(lock_, nullptr)->*Release)();
  }
  bool owns_lock() const { return lock_ != nullptr; }

 private:
  Lock* lock_ = nullptr;
};
}  // namespace detail

// A mutual-exclusion lock for tasks. Waiters are admitted strictly in arrival order.
class AsyncMutex {
  void release();

 public:
  using Guard = detail::Held<AsyncMutex, &AsyncMutex::release>;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Takes the lock only when it is free and nobody is queued.
  std::optional<Guard> try_lock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<detail::Waker> waiters_;
};

// A reader-writer lock for tasks, served in arrival order: a queued writer holds back every
// reader that arrives after it, and consecutive queued readers are admitted together.
class AsyncRwLock {
  void release_read();
  void release_write();

 public:
  using ReadGuard = detail::Held<AsyncRwLock, &AsyncRwLock::release_read>;
  using WriteGuard = detail::Held<AsyncRwLock, &AsyncRwLock::release_write>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct Waiter {
    bool writer;
    detail::Waker waker;
  };
  // Admits queued waiters from the front while they fit; returns the ones to wake.
  std::vector<detail::Waker> admit_locked();

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Wake-all notifier. A waiter registers first (prepare), then re-tests its condition, then waits
// on the ticket: a notify_all that happens after prepare() is never lost, and nothing is kept
// for tickets taken after it.
//
//   for (;;) {
//     if (cond()) break;
//     auto ticket = notify.prepare();
//     if (cond()) break;
//     co_await notify.wait(ticket);
//   }
class Notify {
 public:
  struct Ticket {
    std::uint64_t generation;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Ticket prepare();
  // Returns at once when a notification came after the ticket was taken.
  Task<void> wait(Ticket ticket);
  // Same, blocking the calling thread (for code outside the runtime).
  void wait_blocking(Ticket ticket);
  // prepare() then wait(): only notifications after this call wake it.
  Task<void> notified();
  void notify_all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<detail::Waker> waiters_;
};

// One stored permit: notify() wakes one waiter (the oldest) or, when nobody waits, stores a
// single permit; further notifications while a permit is stored change nothing.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  Task<void> wait();
  // Consumes the stored permit if there is one.
  bool try_take();

 private:
  std::mutex mu_;
  bool permit_ = false;
  std::deque<detail::Waker> waiters_;
};

}  // namespace vf::async
