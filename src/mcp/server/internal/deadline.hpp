// Waits with a time limit on work that cannot be cancelled: the work runs as its own task, the
// caller stops waiting at the limit, and a result that arrives later is dropped (destroyed, so a
// guard it holds is released).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"

namespace vf::mcp {

namespace detail {

template <class T>
struct DeadlineSlot {
  std::mutex mu;
  std::optional<T> value;
  std::optional<std::string> failure;
  bool abandoned = false;
  async::Signal done;
};

template <class T>
async::Task<void> finish_into(std::shared_ptr<DeadlineSlot<T>> slot, async::Task<T> work) {
  std::optional<T> out;
  std::optional<std::string> failure;
  try {
    out.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    failure = std::string("failed unexpectedly: ") + e.what();
  } catch (...) {
    failure = "failed unexpectedly";
  }
  {
    std::lock_guard lock(slot->mu);
    if (!slot->abandoned) {
      slot->value = std::move(out);
      slot->failure = std::move(failure);
    }
  }
  // A late result is destroyed here, outside the lock.
  out.reset();  // NOLINT(bugprone-use-after-move): reset() empties the moved-from optional on purpose
  slot->done.notify();
}

inline async::Task<std::monostate> as_unit(async::Task<void> work) {
  co_await std::move(work);
  co_return std::monostate{};
}

}  // namespace detail

// "3 s", "250 ms": a limit as the error texts show it.
inline std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The work's value, or "did not finish within {limit}" / "failed unexpectedly: {what}".
template <class T>
async::Task<Result<T>> within(std::chrono::milliseconds limit, async::Task<T> work, std::string name) {
  auto slot = std::make_shared<detail::DeadlineSlot<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  async::spawn_detached(executor, detail::finish_into(slot, std::move(work)), std::move(name));
  co_await slot->done.wait_for(limit);
  std::lock_guard lock(slot->mu);
  if (slot->value) co_return std::move(*slot->value);
  if (slot->failure) co_return fail(*slot->failure);
  slot->abandoned = true;
  co_return fail("did not finish within " + describe_limit(limit));
}

inline async::Task<Status> within(std::chrono::milliseconds limit, async::Task<void> work, std::string name) {
  auto done = co_await within(limit, detail::as_unit(std::move(work)), std::move(name));
  if (!done) co_return fail(done.error());
  co_return Status{};
}

}  // namespace vf::mcp
