/*
 * Keeps commands by name and runs each call through its entry, turning a body's result or
 * exception into the reply. invoke finds the entry and hands the call to run_entry, which posts
 * runtime bodies to the async runtime and runs the other kinds on the caller's thread. Posted work
 * refers to the entry without owning it, so the table must outlive its running calls.
 */
#include "ipc/table.hpp"

#include <exception>
#include <future>

#include <fmt/core.h>
#include <boost/asio/post.hpp>

namespace vf::ipc {

namespace {

std::string panic_text(std::string_view command, std::string_view what) {
  return fmt::format("command {} failed unexpectedly: {}", command, what);
}

// The call is taken by value so that it lives in the coroutine frame: Args holds a reference to it
// across the co_await.
async::Task<void> run_runtime(const Entry* entry, CommandCall call) {
  Result<Answer> outcome = Answer{};
  try {
    Args args(call);
    outcome = co_await entry->runtime_body(args);
  } catch (const std::exception& e) {
    outcome = fail(panic_text(call.command, e.what()));
  } catch (...) {
    outcome = fail(panic_text(call.command, "unknown error"));
  }
  call.resolver.finish(std::move(outcome));
}

}  // namespace

void run_entry(const Entry& entry, CommandCall call) {
  if (auto depth = check_args_depth(call.command, call.payload); !depth) {
    call.resolver.reject(std::move(depth.error()));
    return;
  }
  if (entry.kind == Kind::Runtime) {
    // The task is made on the worker that runs it: its frames come from that worker's recycled
    // memory and are freed there, and the caller's thread only posts the call.
    boost::asio::post(async::Runtime::get().executor(), [&entry, call = std::move(call)]() mutable {
      async::spawn_detached(run_runtime(&entry, std::move(call)));
    });
    return;
  }
  Result<Answer> outcome = Answer{};
  try {
    Args args(call);
    if (entry.deferred_body) {
      auto accepted = entry.deferred_body(args, call.resolver);
      if (!accepted) outcome = fail(std::move(accepted.error()));
    } else {
      outcome = entry.sync_body(args);
    }
  } catch (const std::exception& e) {
    outcome = fail(panic_text(call.command, e.what()));
  } catch (...) {
    outcome = fail(panic_text(call.command, "unknown error"));
  }
  // A deferred body that moved the resolver away leaves it empty, so nothing is sent here and the
  // answer comes from the new holder. An error returned after such a move is therefore discarded.
  if (call.resolver.pending()) call.resolver.finish(std::move(outcome));
}

void CommandTable::add(Entry entry) {
  // Copied first because emplace may consume the entry even when the name is taken. On a duplicate
  // the first registration stays and the second is only recorded as a problem.
  std::string name = entry.name;
  if (!entries_.emplace(name, std::move(entry)).second) {
    problems_.push_back(fmt::format("command {} is registered twice", name));
  }
}

const Entry* CommandTable::find(std::string_view name) const {
  // The map's transparent comparison allows a lookup by string_view without building a string.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  // Map order makes the list ascending by name.
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

bool CommandTable::invoke(CommandCall call) const {
  const Entry* entry = find(call.command);
  if (!entry) return false;  // `call` is released here; its resolver reports the drop
  run_entry(*entry, std::move(call));
  return true;
}

Reply CommandTable::call(std::string_view name, Payload payload, const AppHandle& app) const {
  // Shared because std::function needs a copyable target and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke(CommandCall{std::string(name), std::move(payload),
                     Resolver([promise](Reply reply) { promise->set_value(std::move(reply)); }), app});
  // Blocks until a reply arrives. An unregistered name does not hang: invoke destroys the call,
  // and its resolver fulfils the promise with a Dropped reply.
  return future.get();
}

Reply CommandTable::call(std::string_view name, Json payload) const {
  return call(name, Payload(std::move(payload)), AppHandle());
}

}  // namespace vf::ipc
