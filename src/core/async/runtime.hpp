// The process-wide async runtime: one multi-threaded io_context for tasks and a separate thread
// pool for blocking work, plus the helpers to start, await and bridge tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace vf::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  using BlockingExecutor = boost::asio::io_context::executor_type;

  // The process-wide runtime, started on first use: a few io workers (see runtime.cpp) and a
  // blocking pool whose threads are started as jobs need them.
  static Runtime& get();

  // `blocking_threads` caps the blocking pool; its threads start when a job would find every
  // started thread busy.
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // Work posted here must hold a BlockingJob from blocking_job() until it ends.
  boost::asio::io_context& blocking_pool() { return *blocking_; }
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t blocking_thread_count() const { return blocking_started_.load(); }

  // Counts one job of the blocking pool while it lives; taken before the job is posted, it starts
  // another pool thread when every started thread already has a job (up to the cap).
  class BlockingJob {
   public:
    BlockingJob() = default;
    explicit BlockingJob(Runtime* rt) : rt_(rt) {}
    BlockingJob(BlockingJob&& o) noexcept : rt_(std::exchange(o.rt_, nullptr)) {}
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
      if (rt_) --rt_->blocking_jobs_;
    }

   private:
    Runtime* rt_ = nullptr;
  };
  BlockingJob blocking_job();

  // Stops the runtime before the objects its threads use go away: the blocking pool takes no
  // new job and the jobs already running finish (the workers still run, so a job may wait on a
  // task); then the workers stop and are joined. Tasks still pending are never resumed; their
  // frames are destroyed with the runtime. Called by the destructor; safe to call twice and from
  // any thread (a worker calling it is not joined by itself).
  //
  // With `blocking_grace`, waits at most that long for running blocking jobs (one stuck in a
  // system call must not hold up the end of the process) and leaves the rest running; only for a
  // process that ends without running destructors right after.
  void shutdown();
  void shutdown(std::chrono::steady_clock::duration blocking_grace);
  bool stopped() const { return stopped_.load(); }

  // Shuts down the process-wide runtime if it was ever started (never starts it); for the end of
  // main(), so that no task or blocking job outlives the objects destroyed after it.
  static void shutdown_process_runtime();
  static void shutdown_process_runtime(std::chrono::steady_clock::duration blocking_grace);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  boost::asio::io_context* blocking_;  // left to its threads when a graceful shutdown gives up on them
  std::optional<boost::asio::executor_work_guard<BlockingExecutor>> blocking_work_;
  std::size_t blocking_cap_;
  std::atomic<std::size_t> blocking_jobs_{0};
  std::atomic<std::size_t> blocking_started_{0};
  std::mutex blocking_grow_;  // guards blocking_threads_ and starting threads
  std::vector<std::thread> blocking_threads_;
  bool blocking_abandoned_ = false;
  std::atomic<bool> stopped_{false};

  void shutdown_impl(std::optional<std::chrono::steady_clock::duration> blocking_grace);
};

namespace detail {
// Logs an exception that ended a detached task.
void log_task_failure(const std::string& name, std::exception_ptr error);
}  // namespace detail

// Starts a task on the runtime without waiting for it. An exception that escapes the task is
// caught at its boundary and logged; it never ends the process.
void spawn_detached(Task<void> task, std::string name = "task");
void spawn_detached(Executor executor, Task<void> task, std::string name = "task");

// Runs a task on the runtime and blocks the calling thread until it finishes; an exception from
// the task is rethrown here. Never call this from a runtime worker thread.
template <class T>
T block_on(Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(Runtime::get().executor(), std::move(task), [&promise](std::exception_ptr e) {
      if (e) promise.set_exception(e);
      else promise.set_value();
    });
  } else {
    boost::asio::co_spawn(Runtime::get().executor(), std::move(task), [&promise](std::exception_ptr e, T value) {
      if (e) promise.set_exception(e);
      else promise.set_value(std::move(value));
    });
  }
  return future.get();
}

// Runs a blocking callable on the blocking pool and resumes the awaiting task with its result
// (or its exception) on the task's own executor.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto& rt = Runtime::get();
  auto& pool = rt.blocking_pool();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&rt, &pool, &fn](auto handler) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [job = rt.blocking_job(), fn = std::move(fn), handler = std::move(handler),
                                   work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                void(std::exception_ptr, std::optional<R>)>(
        [&rt, &pool, &fn](auto handler) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [job = rt.blocking_job(), fn = std::move(fn), handler = std::move(handler),
                                   work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            boost::asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Suspends the task for the given time.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A joinable thread started with an explicit stack size.
class LargeStackThread {
 public:
  LargeStackThread() = default;
  explicit LargeStackThread(unsigned long handle, std::shared_ptr<std::string> failure)
      : handle_(handle), joinable_(true), failure_(std::move(failure)) {}
  LargeStackThread(LargeStackThread&& o) noexcept;
  LargeStackThread& operator=(LargeStackThread&& o) noexcept;
  ~LargeStackThread();  // joins when still joinable

  bool joinable() const { return joinable_; }
  // Waits for the thread. Fails with "thread panicked: <what>" when the function threw.
  Status join();

 private:
  unsigned long handle_ = 0;
  bool joinable_ = false;
  std::shared_ptr<std::string> failure_;
};

// Starts fn on a new thread whose stack is `stack_bytes` (rounded up to the page size).
// Fails with "thread spawn failed: <error>".
Result<LargeStackThread> spawn_large_stack(std::size_t stack_bytes, std::function<void()> fn);

// Runs fn on a large-stack thread and waits for its value.
template <class F>
auto run_on_large_stack(std::size_t stack_bytes, F fn) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    VF_TRY(auto thread, spawn_large_stack(stack_bytes, std::move(fn)));
    return thread.join();
  } else {
    std::optional<R> out;
    VF_TRY(auto thread, spawn_large_stack(stack_bytes, [&out, &fn] { out.emplace(fn()); }));
    VF_TRY_VOID(thread.join());
    return std::move(*out);
  }
}

}  // namespace vf::async
