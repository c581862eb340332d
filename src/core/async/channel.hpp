// Bounded multi-producer multi-consumer channel for tasks. send() waits while the buffer is
// full; recv() waits while it is empty. After close() sends fail and receivers drain what is
// buffered, then get nullopt. Waiters are served in arrival order. Like the other primitives,
// sends and receives do not take part in per-operation cancellation.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/async/internal/waker.hpp"
#include "core/async/runtime.hpp"

namespace vf::async {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is (or gets) closed, the value being dropped.
  Task<bool> send(T value) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this, &value](auto handler) {
          std::unique_lock l(mu_);
          if (closed_) {
            l.unlock();
            SendWaker::from(std::move(handler)).complete(false);
            return;
          }
          if (!receivers_.empty()) {
            auto rx = std::move(receivers_.front());
            receivers_.pop_front();
            l.unlock();
            std::move(rx).complete(std::optional<T>(std::move(value)));
            SendWaker::from(std::move(handler)).complete(true);
            return;
          }
          if (buffer_.size() < capacity_ && senders_.empty()) {
            buffer_.push_back(std::move(value));
            l.unlock();
            SendWaker::from(std::move(handler)).complete(true);
            return;
          }
          senders_.push_back({std::move(value), SendWaker::from(std::move(handler))});
        },
        boost::asio::use_awaitable);
  }

  // Stores the value when there is room right now; false when full or closed.
  bool try_send(T value) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (!receivers_.empty()) {
      auto rx = std::move(receivers_.front());
      receivers_.pop_front();
      l.unlock();
      std::move(rx).complete(std::optional<T>(std::move(value)));
      return true;
    }
    if (buffer_.size() >= capacity_ || !senders_.empty()) return false;
    buffer_.push_back(std::move(value));
    return true;
  }

  // The next value, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (auto v = take_locked(l)) {
            RecvWaker::from(std::move(handler)).complete(std::move(v));
            return;
          }
          if (closed_) {
            l.unlock();
            RecvWaker::from(std::move(handler)).complete(std::optional<T>());
            return;
          }
          receivers_.push_back(RecvWaker::from(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

  void close() {
    std::deque<RecvWaker> receivers;
    std::deque<PendingSend> senders;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      receivers.swap(receivers_);
      senders.swap(senders_);
    }
    for (auto& r : receivers) std::move(r).complete(std::optional<T>());
    for (auto& s : senders) std::move(s.waker).complete(false);
  }

  std::size_t size() {
    std::lock_guard l(mu_);
    return buffer_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  using SendWaker = detail::Pending<void(bool)>;
  using RecvWaker = detail::Pending<void(std::optional<T>)>;
  struct PendingSend {
    T value;
    SendWaker waker;
  };

  // Pops the oldest value and refills the buffer from the oldest waiting sender; unlocks `l`
  // before waking that sender. Leaves `l` locked when nothing was taken.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& l) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buffer_.front()));
    buffer_.pop_front();
    if (!senders_.empty()) {
      PendingSend s = std::move(senders_.front());
      senders_.pop_front();
      buffer_.push_back(std::move(s.value));
      l.unlock();
      std::move(s.waker).complete(true);
      return v;
    }
    l.unlock();
    return v;
  }

  std::mutex mu_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<PendingSend> senders_;
  std::deque<RecvWaker> receivers_;
};

}  // namespace vf::async
