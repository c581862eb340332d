/*
 * Parks tasks as stored wakers and resumes them by completing those wakers. The mutex and the
 * reader-writer lock each keep an arrival-order queue under a std::mutex, and ownership is
 * recorded for a waiter before it is woken, so a resumed task already holds the lock and merely
 * wraps it in a guard. Notify and Signal share one waiter core: whoever removes an entry from its
 * queue, a notification or the timer, decides the result of that wait. Wakers are completed after
 * the internal mutex has been let go.
 */
#include "core/async/sync.hpp"

#include "core/assert.hpp"

namespace vf::async {

namespace detail {
namespace {
void wake(Waker w) { std::move(w).complete(); }

// Suspends the task; `enqueue(waker)` runs with the task suspended and either stores the waker
// or wakes it at once.
template <class F>
Task<void> suspend(F enqueue) {
  // Capturing `enqueue` by reference works because it is a parameter kept in this coroutine's
  // frame, which stays alive while the task is suspended.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&enqueue](auto handler) { enqueue(Waker::from(std::move(handler))); }, boost::asio::use_awaitable);
}
}  // namespace
}  // namespace detail

// ---- AsyncMutex

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await detail::suspend([this](detail::Waker w) {
    std::unique_lock l(mu_);
    // Tested again because the holder may have released since try_lock() failed; queuing on a free
    // lock would leave this task with no release() to wake it.
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      l.unlock();
      detail::wake(std::move(w));
      return;
    }
    waiters_.push_back(std::move(w));
  });
  // Ownership was handed over by release() (or taken above).
  co_return Guard(this);
}

// Hands the lock over instead of freeing it: with B and C queued, the holder's release pops B and
// leaves locked_ true, so no try_lock() can slip in between. B's release does the same for C, and
// C's finds the queue empty and clears locked_.
void AsyncMutex::release() {
  std::unique_lock l(mu_);
  VF_ASSERT(locked_, "only a holder gives the lock back");
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  detail::Waker next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  detail::wake(std::move(next));
}

// ---- AsyncRwLock

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard l(mu_);
  // A queued waiter also turns new readers away, otherwise a steady stream of them could keep a
  // queued writer out forever.
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard l(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

// Queues first and admits afterwards, so a lock freed since the failed try needs no separate test:
// if the caller is at the front and fits, its own waker comes back in `ready`.
Task<void> AsyncRwLock::wait_turn(bool writer) {
  auto enqueue = [this, writer](detail::Waker w) {
    std::unique_lock l(mu_);
    waiters_.push_back({writer, std::move(w)});
    auto ready = admit_locked();
    l.unlock();
    for (auto& r : ready) detail::wake(std::move(r));
  };
  co_await detail::suspend(std::move(enqueue));
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  // admit_locked() has already counted this task in readers_ when it resumes, so the guard must
  // not count it again.
  co_await wait_turn(false);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_await wait_turn(true);
  co_return WriteGuard(this);
}

// Needs mu_ held. With R1, R2, W, R3 queued on a free lock, it admits R1 and R2 (readers_ is 2)
// and stops at W, with R3 held behind it; W gets in once both readers have released, and R3 after
// W.
std::vector<detail::Waker> AsyncRwLock::admit_locked() {
  std::vector<detail::Waker> ready;
  while (!waiters_.empty()) {
    Waiter& front = waiters_.front();
    if (front.writer) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
      ready.push_back(std::move(front.waker));
      waiters_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    ready.push_back(std::move(front.waker));
    waiters_.pop_front();
  }
  return ready;
}

void AsyncRwLock::release_read() {
  std::unique_lock l(mu_);
  VF_ASSERT(readers_ > 0 && !writer_, "only a reader gives a read lock back");
  --readers_;
  auto ready = admit_locked();
  l.unlock();
  for (auto& r : ready) detail::wake(std::move(r));
}

void AsyncRwLock::release_write() {
  std::unique_lock l(mu_);
  VF_ASSERT(writer_ && readers_ == 0, "only the writer gives the write lock back");
  writer_ = false;
  auto ready = admit_locked();
  l.unlock();
  for (auto& r : ready) detail::wake(std::move(r));
}

// ---- Notify and Signal

void detail::TimedWaiters::expire(std::uint64_t id) {
  // An id that is no longer queued means a notification took the entry first, so the late timer
  // does nothing and the waker is completed just once.
  std::unique_lock l(mu);
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id != id) continue;
    auto waker = std::move(it->waker);
    waiters.erase(it);
    l.unlock();
    std::move(waker).complete(false);
    return;
  }
}

namespace {
// The time limit runs from here, before the waiter is queued.
std::shared_ptr<boost::asio::steady_timer> make_timer(const Executor& ex, std::chrono::steady_clock::duration d) {
  return std::make_shared<boost::asio::steady_timer>(ex, d);
}

// Waits in `core` unless `ready()`, tested under its lock, says the wait is already over.
// True when woken, false when the timer (if any) ran out first.
template <class Ready>
Task<bool> wait_in(const std::shared_ptr<detail::TimedWaiters>& core, const Ready& ready,
                   const std::shared_ptr<boost::asio::steady_timer>* timer) {
  auto initiate = [&core, &ready, timer](auto handler) {
    // The test and the queuing share one hold of the lock, so no notification can fall between
    // them unseen. `ready` may change state: Signal's version consumes the permit.
    std::unique_lock l(core->mu);
    if (ready()) {
      l.unlock();
      detail::Pending<void(bool)>::from(std::move(handler)).complete(true);
      return;
    }
    core->enqueue(std::move(handler), core, timer);
  };
  const bool woken = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiate), boost::asio::use_awaitable);
  // Cancelling ends the pending timer handler with an error, on which it returns early; otherwise
  // it would keep the timer alive until the limit.
  if (woken && timer != nullptr) (*timer)->cancel();
  co_return woken;
}
}  // namespace

Notify::Ticket Notify::prepare() {
  std::lock_guard l(core_->mu);
  return Ticket{core_->generation};
}

Task<bool> Notify::wait_impl(Ticket ticket, const std::shared_ptr<boost::asio::steady_timer>* timer) {
  // A ticket taken at generation 5 is over as soon as notify_all() has made it 6, even if the
  // waiter had not queued yet.
  const auto notified_since = [this, ticket] { return core_->generation != ticket.generation; };
  co_return co_await wait_in(core_, notified_since, timer);
}

Task<void> Notify::wait(Ticket ticket) { co_await wait_impl(ticket, nullptr); }

Task<bool> Notify::wait_for(Ticket ticket, std::chrono::steady_clock::duration limit) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const auto timer = make_timer(ex, limit);
  co_return co_await wait_impl(ticket, &timer);
}

void Notify::wait_blocking(Ticket ticket) {
  std::unique_lock l(core_->mu);
  // The predicate covers both a notification that came before this call and a spurious wake-up.
  core_->cv.wait(l, [&] { return core_->generation != ticket.generation; });
}

Task<void> Notify::notified() { co_await wait(prepare()); }

void Notify::notify_all() {
  std::unique_lock l(core_->mu);
  // Raised even when nobody is queued, for holders of a ticket who have yet to wait on it.
  ++core_->generation;
  if (core_->waiters.empty()) {
    l.unlock();
    core_->cv.notify_all();
    return;
  }
  // Taking the whole queue limits this round to the tasks waiting now; one that waits again while
  // the others are being woken joins the emptied queue.
  auto woken = std::move(core_->waiters);
  core_->waiters.clear();
  l.unlock();
  core_->cv.notify_all();
  for (auto& w : woken) std::move(w.waker).complete(true);
}

void Signal::notify() {
  std::unique_lock l(core_->mu);
  // A permit is stored only with an empty queue, and a task queues only when there is no permit,
  // so the two never coexist. Three calls with nobody waiting leave one permit: the next wait
  // returns at once and the one after it suspends.
  if (core_->waiters.empty()) {
    core_->permit = true;
    return;
  }
  auto next = std::move(core_->waiters.front().waker);
  core_->waiters.pop_front();
  l.unlock();
  std::move(next).complete(true);
}

bool Signal::try_take() {
  std::lock_guard l(core_->mu);
  return std::exchange(core_->permit, false);
}

Task<bool> Signal::wait_impl(const std::shared_ptr<boost::asio::steady_timer>* timer) {
  if (try_take()) co_return true;
  // Runs inside wait_in() with the core's mutex already held, so it must not call try_take(),
  // which would lock that mutex a second time.
  const auto take_permit = [this] { return std::exchange(core_->permit, false); };
  co_return co_await wait_in(core_, take_permit, timer);
}

Task<void> Signal::wait() { co_await wait_impl(nullptr); }

Task<bool> Signal::wait_for(std::chrono::steady_clock::duration limit) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const auto timer = make_timer(ex, limit);
  co_return co_await wait_impl(&timer);
}

}  // namespace vf::async
