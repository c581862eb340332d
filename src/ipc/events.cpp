/*
 * Serializes events to JSON text for a sink and implements the recording sink, which stores them
 * and lets a thread wait for one. Both emit overloads end in the virtual emit_json. The recorder's
 * methods share one mutex, and storing an event wakes the waiters.
 */
#include "ipc/events.hpp"

namespace vf::ipc {

void EventSink::emit(std::string_view event, const nlohmann::json& payload) {
  emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventSink::emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken) {
  emit_json(event, std::move(payload_json));
  const std::function<void()> done = std::move(taken);
  // `taken` must hold a callable, since calling an empty std::function throws.
  done();
}

void RecordingEventSink::emit_json(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    // Malformed text is stored as a discarded value, so the event still counts.
    events_.push_back(Event{std::string(event), nlohmann::json::parse(payload_json, nullptr, false)});
  }
  // Notified after the lock is released, so a woken waiter need not block on it.
  changed_.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> RecordingEventSink::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::size_t RecordingEventSink::count(std::string_view name) const { return payloads(name).size(); }

std::optional<nlohmann::json> RecordingEventSink::wait_for(std::string_view name, std::size_t n,
                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      // Counts from 1: for events a, b, a with name a and n = 2, the third one matches. Each wake
      // rescans from the start, so clear() during a wait restarts the count. With n = 0 nothing
      // matches and the wait runs to its timeout.
      if (e.name == name && ++seen == n) {
        found = e.payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace vf::ipc
