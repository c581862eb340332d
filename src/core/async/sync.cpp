#include "core/async/sync.hpp"


namespace vf::async {

namespace detail {
namespace {
void wake(Waker w) { std::move(w).complete(); }

// Suspends the task; `enqueue(waker)` runs with the task suspended and either stores the waker
// or wakes it at once.
template <class F>
Task<void> suspend(F enqueue) {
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

void AsyncMutex::release() {
  std::unique_lock l(mu_);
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

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  co_await detail::suspend([this](detail::Waker w) {
    std::unique_lock l(mu_);
    waiters_.push_back({false, std::move(w)});
    auto ready = admit_locked();
    l.unlock();
    for (auto& r : ready) detail::wake(std::move(r));
  });
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_await detail::suspend([this](detail::Waker w) {
    std::unique_lock l(mu_);
    waiters_.push_back({true, std::move(w)});
    auto ready = admit_locked();
    l.unlock();
    for (auto& r : ready) detail::wake(std::move(r));
  });
  co_return WriteGuard(this);
}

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
  --readers_;
  auto ready = admit_locked();
  l.unlock();
  for (auto& r : ready) detail::wake(std::move(r));
}

void AsyncRwLock::release_write() {
  std::unique_lock l(mu_);
  writer_ = false;
  auto ready = admit_locked();
  l.unlock();
  for (auto& r : ready) detail::wake(std::move(r));
}

// ---- Notify

Notify::Ticket Notify::prepare() {
  std::lock_guard l(mu_);
  return Ticket{generation_};
}

Task<void> Notify::wait(Ticket ticket) {
  co_await detail::suspend([this, ticket](detail::Waker w) {
    std::unique_lock l(mu_);
    if (generation_ != ticket.generation) {
      l.unlock();
      detail::wake(std::move(w));
      return;
    }
    waiters_.push_back(std::move(w));
  });
}

void Notify::wait_blocking(Ticket ticket) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return generation_ != ticket.generation; });
}

Task<void> Notify::notified() { co_await wait(prepare()); }

void Notify::notify_all() {
  std::vector<detail::Waker> woken;
  {
    std::lock_guard l(mu_);
    ++generation_;
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : woken) detail::wake(std::move(w));
}

// ---- Signal

void Signal::notify() {
  std::unique_lock l(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  detail::Waker next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  detail::wake(std::move(next));
}

bool Signal::try_take() {
  std::lock_guard l(mu_);
  return std::exchange(permit_, false);
}

Task<void> Signal::wait() {
  if (try_take()) co_return;
  co_await detail::suspend([this](detail::Waker w) {
    std::unique_lock l(mu_);
    if (std::exchange(permit_, false)) {
      l.unlock();
      detail::wake(std::move(w));
      return;
    }
    waiters_.push_back(std::move(w));
  });
}

}  // namespace vf::async
