// An event sink standing in for the page: it records events and hands an event's `taken` back only
// when the test lets the page take what it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"

namespace vf::testkit {

class PageSink final : public ipc::EventSink {
 public:
  void emit_json(std::string_view event, std::string payload_json) override {
    emit_json_taken(event, std::move(payload_json), {});
  }
  void emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), nlohmann::json::parse(payload_json)});
    if (taken) held_.push_back({std::string(event), std::move(taken)});
    changed_.notify_all();
  }

  // The page takes every event it holds.
  void take_all() {
    std::vector<std::pair<std::string, std::function<void()>>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& [name, fn] : held) fn();
  }

  // The page takes the oldest `n` events named `name` that it holds.
  void take(std::string_view name, std::size_t n) {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = held_.begin(); it != held_.end() && taken.size() < n;) {
        if (it->first != name) {
          ++it;
          continue;
        }
        taken.push_back(std::move(it->second));
        it = held_.erase(it);
      }
    }
    for (auto& fn : taken) fn();
  }

  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

  // How many events named `name` there are once `n` have arrived and half a second more has passed
  // (time enough to read on, were a sender not to wait for the page).
  std::size_t settled_count(std::string_view name, std::size_t n) const {
    wait_count(name, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return payloads(name).size();
  }

  // The page takes what it holds, again and again, until `count` events named `name` have arrived;
  // false when nothing more came after it took what it held.
  bool take_until(std::string_view name, std::size_t count) {
    for (std::size_t seen = payloads(name).size(); seen < count;) {
      take_all();
      const std::size_t now = wait_count(name, seen + 1);
      if (now <= seen) return false;
      seen = now;
    }
    return true;
  }

  // Waits until at least `n` events named `name` arrived; how many there are then.
  std::size_t wait_count(std::string_view name, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    changed_.wait_for(lock, timeout, [&] {
      seen = 0;
      for (const auto& e : events_) seen += e.first == name;
      return seen >= n;
    });
    return seen;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::function<void()>>> held_;
};

}  // namespace vf::testkit
