// Named events from the back-end to the front-end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vf::ipc {

// Receives every emitted event. Implementations must accept calls from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is compact JSON text.
  virtual void emit_json(std::string_view event, std::string payload_json) = 0;
  // As emit_json; `taken` runs once, on any thread, when the receiver has taken the event (the page
  // has run its listeners) or has dropped it. A sender that must not outrun the page waits for it.
  // A receiver that delivers at once calls it at once.
  virtual void emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken);

  void emit(std::string_view event, const nlohmann::json& payload);
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
};

// Drops every event (a headless application with no listener).
class NullEventSink final : public EventSink {
 public:
  void emit_json(std::string_view, std::string) override {}
};

// Keeps every event for tests; waiting helpers avoid sleeps.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void emit_json(std::string_view event, std::string payload_json) override;

  std::vector<Event> events() const;
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits until at least `n` events named `name` were emitted; returns the n-th payload.
  std::optional<nlohmann::json> wait_for(std::string_view name, std::size_t n = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace vf::ipc
