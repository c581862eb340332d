// The call record of one front-end command: name, payload, one-shot resolver and application handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "ipc/events.hpp"
#include "ipc/internal/state.hpp"

namespace vf::ipc {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A call's payload: a JSON value (an object of arguments for every command) or a raw byte body.
using Payload = std::variant<Json, Bytes>;

// A successful answer, kept as compact JSON text. Built from a dynamic value (keys ascending), from an
// ordered value (records in declared field order) or from JSON text made elsewhere. Default: null.
class Answer {
 public:
  Answer() = default;
  Answer(std::nullptr_t) {}
  Answer(const Json& value);
  Answer(const nlohmann::ordered_json& value);
  // Anything a dynamic value can be made from: strings, numbers, booleans, vectors, maps.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Answer> && !std::is_same_v<std::remove_cvref_t<T>, Json> &&
           !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> && std::is_constructible_v<Json, T>)
      Answer(T&& value)  // NOLINT(bugprone-forwarding-reference-overload): constrained to non-Answer types
      : Answer(Json(std::forward<T>(value))) {}

  // JSON text produced elsewhere (for example by the record codec); taken as is.
  static Answer raw(std::string json_text);

  const std::string& text() const { return text_; }

 private:
  std::string text_ = "null";
};

// What reaches the caller: the value's JSON text, an error text, or notice that the call was
// released without an answer.
struct Reply {
  enum class Kind { Value, Error, Dropped };
  Kind kind = Kind::Dropped;
  std::string text;

  bool ok() const { return kind == Kind::Value; }
  // The value as JSON (null unless the kind is `Value`); for tests and in-process callers.
  Json value() const;
};

// One-shot answer channel. Exactly one of resolve/reject/finish may be used; when the resolver is
// destroyed without one, its sink receives a Reply of kind `Dropped`, so a lost answer is detectable.
class Resolver {
 public:
  using Sink = std::function<void(Reply)>;

  Resolver() = default;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(Resolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  bool pending() const { return static_cast<bool>(sink_); }
  void resolve(Answer answer);
  void reject(std::string error);
  void finish(Result<Answer> outcome);

 private:
  void send(Reply reply);
  Sink sink_;
};

// Operations of the desktop host on the main window; absent when running headless.
class AppControl {
 public:
  virtual ~AppControl() = default;
  virtual bool has_main_window() = 0;
  // Shows, unminimizes and focuses the main window; the first failing step's text on failure.
  virtual Status focus_main_window() = 0;
  virtual Status hide_main_window() = 0;
  // Ends the event loop; the process exits with `status`. Callable from any thread.
  virtual void exit(int status) = 0;
};

// The application as commands and workers see it: registered state, the event sink and, when a
// window exists, the window operations. Cheap to copy; every copy refers to the same application, so
// a sink or control installed later (by the desktop host) is seen by all copies.
class AppHandle {
 public:
  // A fresh headless application: an empty registry and an event sink that drops every event.
  AppHandle();
  explicit AppHandle(std::shared_ptr<EventSink> events, std::shared_ptr<AppControl> control = nullptr);

  StateRegistry& states() const;
  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  template <class T>
  bool manage(std::shared_ptr<T> object) const {
    return states().manage<T>(std::move(object));
  }

  // Emits a named event to the front-end; callable from any thread.
  void emit(std::string_view event, const Json& payload) const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  std::shared_ptr<EventSink> events() const;
  void set_events(std::shared_ptr<EventSink> events) const;

  // Window operations, or null when there is no window.
  std::shared_ptr<AppControl> control() const;
  void set_control(std::shared_ptr<AppControl> control) const;

 private:
  friend class WeakAppHandle;
  struct Core;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The application without keeping it alive, for objects that the application's own registry
// holds: a full handle there would be a cycle that is never freed.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
  // The application while it exists.
  std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<AppHandle::Core> core_;
};

// The call record. Every field moves with the call into its handler or task.
struct CommandCall {
  std::string command;
  Payload payload = Json::object();
  Resolver resolver;
  AppHandle app;
};

}  // namespace vf::ipc
