#include "core/async/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/defer.hpp>

#include "core/log.hpp"

namespace vf::async {

namespace {
// Tasks mostly wait; a few io workers keep a command's round trip close to a bare post and wake
// (each extra worker adds scheduler contention and wake-ups), while the blocking pool takes every
// call that can block.
constexpr std::size_t kMaxIoWorkers = 4;
constexpr std::size_t kBlockingThreads = 64;
constexpr std::string_view kTarget = "vf::async";

std::size_t io_worker_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxIoWorkers);
}
}  // namespace

namespace {
std::atomic<Runtime*> process_runtime{nullptr};
}  // namespace

Runtime& Runtime::get() {
  static Runtime runtime(io_worker_count(), kBlockingThreads);
  static const bool registered = (process_runtime.store(&runtime), true);
  (void)registered;  // only its one-time initialisation matters
  return runtime;
}

void Runtime::shutdown_process_runtime() {
  if (auto* runtime = process_runtime.load()) runtime->shutdown();
}

void Runtime::shutdown_process_runtime(std::chrono::steady_clock::duration blocking_grace) {
  if (auto* runtime = process_runtime.load()) runtime->shutdown(blocking_grace);
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(workers)),
      blocking_(new boost::asio::io_context()),
      blocking_cap_(std::max<std::size_t>(1, blocking_threads)) {
  blocking_work_.emplace(blocking_->get_executor());
  work_.emplace(io_.get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler threw outside any task boundary: log it and keep the worker alive.
          detail::log_task_failure("runtime handler", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  if (!blocking_abandoned_) delete blocking_;
}

Runtime::BlockingJob Runtime::blocking_job() {
  const std::size_t jobs = ++blocking_jobs_;
  if (jobs > blocking_started_.load() && blocking_started_.load() < blocking_cap_) {
    std::lock_guard lock(blocking_grow_);
    if (!stopped_.load() && jobs > blocking_started_.load() && blocking_started_.load() < blocking_cap_) {
      ++blocking_started_;
      blocking_threads_.emplace_back([pool = blocking_] {
        for (;;) {
          try {
            pool->run();
            return;
          } catch (...) {
            detail::log_task_failure("blocking job", std::current_exception());
          }
        }
      });
    }
  }
  return BlockingJob(this);
}

void Runtime::shutdown() { shutdown_impl(std::nullopt); }

void Runtime::shutdown(std::chrono::steady_clock::duration blocking_grace) { shutdown_impl(blocking_grace); }

void Runtime::shutdown_impl(std::optional<std::chrono::steady_clock::duration> blocking_grace) {
  if (stopped_.exchange(true)) return;
  // Blocking jobs first, while the workers still run: a job may be waiting on a task, and a job
  // that finishes hands its result to a worker. Queued jobs that have not started never run.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(blocking_grow_);  // no thread starts after this
    threads.swap(blocking_threads_);
  }
  blocking_work_.reset();
  blocking_->stop();
  const auto self = std::this_thread::get_id();
  auto join_all = [self](std::vector<std::thread>& ts) {
    for (auto& t : ts) {
      if (!t.joinable()) continue;
      if (t.get_id() == self) {
        t.detach();  // a blocking job ending the runtime
      } else {
        t.join();
      }
    }
  };
  if (!blocking_grace) {
    join_all(threads);
  } else {
    struct GraceJoin {
      std::mutex mu;
      std::condition_variable cv;
      bool joined = false;
      bool abandoned = false;
    };
    auto state = std::make_shared<GraceJoin>();
    std::thread joiner([state, join_all, pool = blocking_, ts = std::move(threads)]() mutable {
      join_all(ts);
      std::unique_lock lock(state->mu);
      state->joined = true;
      if (state->abandoned) {
        lock.unlock();
        delete pool;  // the runtime let go of it
        return;
      }
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    if (state->cv.wait_for(lock, *blocking_grace, [&] { return state->joined; })) {
      lock.unlock();
      joiner.join();
    } else {
      // The stuck jobs' threads still use the pool: the joiner frees it once they end. Later jobs
      // go to the stopped pool and never run.
      state->abandoned = true;
      blocking_abandoned_ = true;
      lock.unlock();
      joiner.detach();
      VF_LOG_WARN(kTarget, "blocking jobs still running at shutdown; leaving them");
    }
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();  // a worker ending the runtime returns to io_.run(), which returns at once
    } else {
      t.join();
    }
  }
}

namespace detail {
void log_task_failure(const std::string& name, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    VF_LOG_ERROR(kTarget, "{} failed: {}", name, e.what());
  } catch (...) {
    VF_LOG_ERROR(kTarget, "{} failed: unknown exception", name);
  }
}
}  // namespace detail

void spawn_detached(Task<void> task, std::string name) {
  spawn_detached(Runtime::get().executor(), std::move(task), std::move(name));
}

namespace {
// co_spawn hands the end of a task that never suspended to the shared queue of the io context, so
// that its completion handler does not run inside the call that resumed it: a lock and the wake of
// another worker for every command that answers without waiting. Ending the task with a deferred
// continuation instead queues that step on this worker's own queue, which it runs next without
// waking anyone; the task has then suspended, so co_spawn completes it in place.
Task<void> end_as_continuation(Task<void> task) {
  co_await std::move(task);
  co_await boost::asio::defer(boost::asio::use_awaitable);
}
}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): executors go by value throughout, as asio passes them
void spawn_detached(Executor executor, Task<void> task, std::string name) {
  boost::asio::co_spawn(executor, end_as_continuation(std::move(task)),
                        [name = std::move(name)](const std::exception_ptr& e) {
                          if (e) detail::log_task_failure(name, e);
                        });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {
struct ThreadStart {
  std::function<void()> fn;
  std::shared_ptr<std::string> failure;
};

extern "C" void* large_stack_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  try {
    start->fn();
  } catch (const std::exception& e) {
    *start->failure = e.what();
    if (start->failure->empty()) *start->failure = "exception";
  } catch (...) {
    *start->failure = "unknown exception";
  }
  return nullptr;
}
}  // namespace

LargeStackThread::LargeStackThread(LargeStackThread&& o) noexcept
    : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)), failure_(std::move(o.failure_)) {}

LargeStackThread& LargeStackThread::operator=(LargeStackThread&& o) noexcept {
  if (this != &o) {
    if (joinable_) (void)join();  // a failed join leaves the thread to the process's end
    handle_ = o.handle_;
    joinable_ = std::exchange(o.joinable_, false);
    failure_ = std::move(o.failure_);
  }
  return *this;
}

LargeStackThread::~LargeStackThread() {
  if (joinable_) (void)join();  // a failed join leaves the thread to the process's end
}

Status LargeStackThread::join() {
  if (!joinable_) return fail("thread is not joinable");
  joinable_ = false;
  const int rc = pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) return failf("thread join failed: {}", std::strerror(rc));
  if (!failure_->empty()) return failf("thread panicked: {}", *failure_);
  return {};
}

Result<LargeStackThread> spawn_large_stack(std::size_t stack_bytes, std::function<void()> fn) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  size = (size + page_size - 1) / page_size * page_size;

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return failf("thread spawn failed: {}", std::strerror(rc));
  rc = pthread_attr_setstacksize(&attr, size);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return failf("thread spawn failed: {}", std::strerror(rc));
  }
  auto failure = std::make_shared<std::string>();
  auto* start = new ThreadStart{std::move(fn), failure};
  pthread_t handle;
  rc = pthread_create(&handle, &attr, large_stack_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return failf("thread spawn failed: {}", std::strerror(rc));
  }
  return LargeStackThread(static_cast<unsigned long>(handle), std::move(failure));
}

}  // namespace vf::async
