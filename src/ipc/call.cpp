/*
 * Turns values into answer text, delivers a call's reply through its resolver, and holds the state
 * that copies of an application handle share. A handler's Answer becomes a Reply in resolve or
 * finish, and send passes it to the sink while emptying the resolver. Handle copies point at one
 * Core, whose mutex guards the sink and control pointers.
 */
#include "ipc/call.hpp"

#include <mutex>

namespace vf::ipc {

namespace {
template <class J>
std::string compact(const J& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw out of the Answer constructor.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Answer::Answer(const Json& value) : text_(compact(value)) {}
Answer::Answer(const nlohmann::ordered_json& value) : text_(compact(value)) {}

Answer Answer::raw(std::string json_text) {
  Answer answer;
  answer.text_ = std::move(json_text);
  return answer;
}

Json Reply::value() const {
  if (kind != Kind::Value) return nullptr;
  // Exceptions are off, so malformed text, possible through Answer::raw, yields a discarded value.
  return Json::parse(text, nullptr, false);
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // The call being overwritten gets its Dropped reply before the new sink takes its place;
    // otherwise its caller would hear nothing.
    if (sink_) send(Reply{Reply::Kind::Dropped, {}});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) send(Reply{Reply::Kind::Dropped, {}});
}

void Resolver::send(Reply reply) {
  // Emptied before the sink runs, so the resolver is no longer pending during the call. After
  // resolve, a later reject finds no sink and does nothing, and the destructor stays silent.
  auto sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(reply));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value in the public signature, callers move answers in
void Resolver::resolve(Answer answer) { send(Reply{Reply::Kind::Value, answer.text()}); }

void Resolver::reject(std::string error) { send(Reply{Reply::Kind::Error, std::move(error)}); }

void Resolver::finish(Result<Answer> outcome) {
  if (outcome) {
    resolve(std::move(*outcome));
  } else {
    reject(std::move(outcome.error()));
  }
}

struct AppHandle::Core {
  // Not covered by the mutex below: the registry locks itself.
  StateRegistry states;
  mutable std::mutex mutex;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<AppControl> control;
};

AppHandle::AppHandle() : AppHandle(std::make_shared<NullEventSink>()) {}

AppHandle::AppHandle(std::shared_ptr<EventSink> events, std::shared_ptr<AppControl> control)
    : core_(std::make_shared<Core>()) {
  // Null is replaced by a dropping sink, so emit can use events() unchecked; control, in contrast,
  // may stay null.
  core_->events = events ? std::move(events) : std::make_shared<NullEventSink>();
  core_->control = std::move(control);
}

StateRegistry& AppHandle::states() const { return core_->states; }

std::shared_ptr<EventSink> AppHandle::events() const {
  std::lock_guard lock(core_->mutex);
  return core_->events;
}

void AppHandle::set_events(std::shared_ptr<EventSink> events) const {
  std::lock_guard lock(core_->mutex);
  core_->events = events ? std::move(events) : std::make_shared<NullEventSink>();
}

// events() returns its own shared pointer and releases the lock, so the sink runs unlocked and
// survives a concurrent set_events.
void AppHandle::emit(std::string_view event, const Json& payload) const { events()->emit(event, payload); }

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  events()->emit(event, payload);
}

std::shared_ptr<AppControl> AppHandle::control() const {
  std::lock_guard lock(core_->mutex);
  return core_->control;
}

void AppHandle::set_control(std::shared_ptr<AppControl> control) const {
  std::lock_guard lock(core_->mutex);
  core_->control = std::move(control);
}

}  // namespace vf::ipc
