// The command table: each area registers its command handlers here by exact name.
//
// Three kinds of handler:
//   runtime         the body is a coroutine, started detached on the async runtime; the caller's
//                   thread is free at once (most commands);
//   calling_thread  the body runs to completion on the caller's (main) thread; a deferred body
//                   (calling_thread_deferred) only checks its arguments and hands the resolver to
//                   work elsewhere, which answers later from its own thread;
//   inline_         like calling_thread; the body drives its own async work with async::block_on.
//
// A handler takes its parameters from `Args` in declaration order and stops at the first error, so
// later parameters are not examined and the body does not run. It returns a Result whose value is
// anything `Answer` accepts (Json, ordered_json, strings, numbers, ...), or `Status` for no value
// (answered as null); an error text is answered as the call's error.
//
//   void register_commands(ipc::CommandTable& table) {
//     table.runtime("get_bot", [](ipc::Args& a) -> async::Task<Result<Json>> {
//       VF_CO_TRY(auto id, a.arg<std::string>("botId"));
//       VF_CO_TRY(auto bots, a.state<BotManager>("state"));
//       co_return co_await bots->get(id);
//     });
//     table.calling_thread("get_home_dir", [](ipc::Args&) -> Result<Json> { return home_dir_text(); });
//   }
//
// Tests drive commands without a window: `table.call("get_bot", {{"botId", "b1"}}, app)` waits for
// the reply (the async runtime must be running for runtime commands).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/args.hpp"
#include "ipc/call.hpp"

namespace vf::ipc {

enum class Kind { Runtime, CallingThread, Inline };

using RuntimeBody = std::function<async::Task<Result<Answer>>(Args&)>;
using SyncBody = std::function<Result<Answer>(Args&)>;
// Takes the resolver when it accepts the call; an error it returns is answered by the table.
using DeferredBody = std::function<Status(Args&, Resolver&)>;

struct Entry {
  std::string name;
  Kind kind = Kind::Runtime;
  RuntimeBody runtime_body;    // runtime kind
  SyncBody sync_body;          // calling_thread and inline_ kinds
  DeferredBody deferred_body;  // calling_thread kind whose answer comes later
};

namespace detail {
template <class T>
struct task_value;
template <class T, class E>
struct task_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

template <class R>
Result<Answer> to_answer(R&& result) {
  using V = typename std::remove_cvref_t<R>::value_type;
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<V>) {
    return Answer{};
  } else if constexpr (std::is_same_v<V, Answer>) {
    return std::move(*result);
  } else {
    return Answer(std::move(*result));
  }
}
}  // namespace detail

// Runs a matched entry: a runtime body is started detached on the async runtime and answers when it
// ends; other kinds run and answer before this returns. Exceptions become error answers.
void run_entry(const Entry& entry, CommandCall call);

class CommandTable {
 public:
  // Registers a coroutine handler: F(Args&) -> async::Task<Result<X>> or async::Task<Status>.
  template <class F>
  void runtime(std::string_view name, F body) {
    using R = typename detail::task_value<std::invoke_result_t<F&, Args&>>::type;
    Entry entry{std::string(name), Kind::Runtime, {}, {}, {}};
    if constexpr (std::is_same_v<R, Result<Answer>>) {
      entry.runtime_body = std::move(body);
    } else {
      entry.runtime_body = [body = std::move(body)](Args& args) -> async::Task<Result<Answer>> {
        co_return detail::to_answer(co_await body(args));
      };
    }
    add(std::move(entry));
  }

  // Registers a handler that runs on the calling thread: F(Args&) -> Result<X> or Status.
  template <class F>
  void calling_thread(std::string_view name, F body) {
    add_sync(name, Kind::CallingThread, std::move(body));
  }

  // Registers a calling-thread handler that answers later: F(Args&, Resolver&) -> Status. The body
  // reads its arguments, moves the resolver into the work it starts (for example on a worker
  // thread) and returns at once; the caller's thread is not held while the work runs. An error
  // returned, or an exception thrown, while the resolver is still held is answered at once; a
  // body that returns without taking the resolver answers null.
  template <class F>
  void calling_thread_deferred(std::string_view name, F body) {
    Entry entry{std::string(name), Kind::CallingThread, {}, {}, {}};
    entry.deferred_body = std::move(body);
    add(std::move(entry));
  }

  // Registers a calling-thread handler that drives async work itself (async::block_on).
  template <class F>
  void inline_(std::string_view name, F body) {
    add_sync(name, Kind::Inline, std::move(body));
  }

  // The entry registered under exactly `name`, or null.
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  // Programming errors found while registering (a name registered twice).
  const std::vector<std::string>& problems() const { return problems_; }

  // Runs the call when its name is registered (true); otherwise releases it unanswered (false).
  bool invoke(CommandCall call) const;

  // Invokes `name` with `payload` and waits for the reply (tests and in-process callers).
  Reply call(std::string_view name, Payload payload, const AppHandle& app) const;
  Reply call(std::string_view name, Json payload = Json::object()) const;

 private:
  template <class F>
  void add_sync(std::string_view name, Kind kind, F body) {
    using R = std::invoke_result_t<F&, Args&>;
    Entry entry{std::string(name), kind, {}, {}, {}};
    if constexpr (std::is_same_v<R, Result<Answer>>) {
      entry.sync_body = std::move(body);
    } else {
      entry.sync_body = [body = std::move(body)](Args& args) -> Result<Answer> {
        return detail::to_answer(body(args));
      };
    }
    add(std::move(entry));
  }

  void add(Entry entry);

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> problems_;
};

}  // namespace vf::ipc
