// Task synchronisation primitives: a mutex and a reader-writer lock served in arrival order,
// a wake-all notifier with register-then-retest waits, and a one-permit signal.
// Waiting suspends the task, never the thread; waking resumes waiters on their own executors.
// Waits do not take part in per-operation cancellation, so do not race them against a timer with
// `||` (the group would wait for the wake-up anyway): use Notify::wait_for / Signal::wait_for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/async/internal/waker.hpp"
#include "core/async/runtime.hpp"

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
  ~Held() { unlock(); }  // NOLINT(bugprone-exception-escape): only a failed lock or allocation can throw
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
  // Queues the caller in arrival order and resumes it once admitted.
  Task<void> wait_turn(bool writer);
  // Admits queued waiters from the front while they fit; returns the ones to wake.
  std::vector<detail::Waker> admit_locked();

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

namespace detail {
// Waiters of Notify and Signal, kept in a shared core so that a timer armed by a timed wait can
// outlive the primitive safely.
struct TimedWaiters {
  struct Entry {
    std::uint64_t id;
    Pending<void(bool)> waker;  // true: woken, false: timed out
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> waiters;
  std::uint64_t next_id = 0;
  std::uint64_t generation = 0;  // Notify
  bool permit = false;           // Signal

  // Under `mu`: queues the waiter; with a time limit also arms its timer.
  template <class Handler>
  void enqueue(Handler&& h, const std::shared_ptr<TimedWaiters>& self,
               const std::shared_ptr<boost::asio::steady_timer>* timer) {
    const std::uint64_t id = ++next_id;
    waiters.push_back({id, Pending<void(bool)>::from(std::forward<Handler>(h))});
    if (timer != nullptr) {
      (*timer)->async_wait(
          [weak = std::weak_ptr<TimedWaiters>(self), id, t = *timer](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->expire(id);
          });
    }
  }
  // Ends a still-queued waiter with false.
  void expire(std::uint64_t id);
};
}  // namespace detail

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

  Notify() : core_(std::make_shared<detail::TimedWaiters>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Ticket prepare();
  // Returns at once when a notification came after the ticket was taken.
  Task<void> wait(Ticket ticket);
  // The same with a time limit: true when notified, false when the time ran out.
  Task<bool> wait_for(Ticket ticket, std::chrono::steady_clock::duration limit);
  // Same, blocking the calling thread (for code outside the runtime).
  void wait_blocking(Ticket ticket);
  // prepare() then wait(): only notifications after this call wake it.
  Task<void> notified();
  void notify_all();

 private:
  // `timer` points at the caller's named local (or is null); no non-trivial temporaries in co_await.
  Task<bool> wait_impl(Ticket ticket, const std::shared_ptr<boost::asio::steady_timer>* timer);
  std::shared_ptr<detail::TimedWaiters> core_;
};

// One stored permit: notify() wakes one waiter (the oldest) or, when nobody waits, stores a
// single permit; further notifications while a permit is stored change nothing.
class Signal {
 public:
  Signal() : core_(std::make_shared<detail::TimedWaiters>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  Task<void> wait();
  // The same with a time limit: true when a permit was taken, false when the time ran out.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);
  // Consumes the stored permit if there is one.
  bool try_take();

 private:
  Task<bool> wait_impl(const std::shared_ptr<boost::asio::steady_timer>* timer);
  std::shared_ptr<detail::TimedWaiters> core_;
};

}  // namespace vf::async
