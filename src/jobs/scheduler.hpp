// The job scheduler: one long-lived task that queues a dispatch row for every enabled job whose
// `next_run_at` has come, then sleeps until the next one, a refresh or a committed change of
// `scheduled_jobs` by any connection of the process. It never writes `scheduled_jobs`; moving
// `next_run_at` on is the front-end's business.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "ipc/call.hpp"
#include "jobs/commands.hpp"
#include "sync/gates.hpp"

namespace vf::jobs {

using UtcClock = std::function<time::Clock::time_point()>;

// Sleeps up to `limit` or until `wake` fires, whichever comes first.
using WakeableSleep = std::function<async::Task<void>(async::Signal& wake, std::chrono::nanoseconds limit)>;

// The longest single sleep; a longer wait ends early with a pass that measures again, so no
// deadline arithmetic can overflow however far away the next run lies.
inline constexpr std::chrono::hours kLongestSleep{24};

// The wait on the runtime's steady timer, clamped to kLongestSleep.
async::Task<void> sleep_or_wake(async::Signal& wake, std::chrono::nanoseconds limit);

struct SchedulerPassOutcome {
  std::vector<std::string> dispatch_ids;
  std::chrono::nanoseconds next_wait{0};
};

// One pass in one transaction on its own connection; nothing is stored when it fails. Blocking.
Result<SchedulerPassOutcome> queue_due_dispatches(const std::filesystem::path& db_path, const UtcClock& now);

// Without a next run: kNoNextRunWait (a committed change of the jobs ends the wait sooner); 30 s
// when it is not RFC 3339; otherwise the time until it, never negative.
inline constexpr std::chrono::minutes kNoNextRunWait{5};
std::chrono::nanoseconds time_until_next_run(const std::optional<std::string>& next_run_at,
                                             time::Clock::time_point pass_clock);

struct SchedulerOptions {
  UtcClock now = [] { return time::Clock::now(); };
  WakeableSleep sleep = sleep_or_wake;
  std::chrono::nanoseconds error_wait = std::chrono::seconds(5);
};

// The task body. It ends only when the gates are gone (at the end of the process or a test).
async::Task<void> scheduled_job_loop(ipc::WeakAppHandle app, std::filesystem::path db_path,
                                     std::weak_ptr<sync::SyncRuntimeState> gates,
                                     std::shared_ptr<ScheduledJobSchedulerState> state, SchedulerOptions options = {});

// Resolves the database path and starts the loop; logs one warning and starts nothing when the
// path cannot be resolved.
void start_scheduled_job_scheduler(const ipc::AppHandle& app, std::shared_ptr<ScheduledJobSchedulerState> state,
                                   const std::shared_ptr<sync::SyncRuntimeState>& gates);

}  // namespace vf::jobs
