// A suspended task's completion handler together with the executor it must resume on.
#pragma once

#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/async/runtime.hpp"

namespace vf::async::detail {

template <class Signature>
struct Pending;

template <class... Args>
struct Pending<void(Args...)> {
  Executor executor;
  boost::asio::any_completion_handler<void(Args...)> handler;

  template <class Handler>
  static Pending from(Handler&& h) {
    Executor ex = boost::asio::get_associated_executor(h);
    return Pending{std::move(ex), boost::asio::any_completion_handler<void(Args...)>(std::forward<Handler>(h))};
  }

  // Resumes the waiter later on its own executor, never inline.
  void complete(Args... args) && {
    boost::asio::post(executor, [h = std::move(handler), tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
    });
  }
};

using Waker = Pending<void()>;

}  // namespace vf::async::detail
