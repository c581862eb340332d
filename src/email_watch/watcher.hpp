// The e-mail watcher: one background task that waits for the sync gates, keeps the accounts'
// connection health (the "checking" ones once the tool is present, the "ready" ones every tenth
// cycle), runs one pass over the trigger subscriptions and direct routes per cycle, and sleeps
// 30 s after a good pass or 15, 30, 60 ... 900 s after failed ones, unless woken.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "email/status.hpp"
#include "email_watch/internal/trigger_events.hpp"
#include "ipc/call.hpp"
#include "jobs/scheduler.hpp"
#include "sync/gates.hpp"

namespace vf::email_watch {

// One pass: purge expired message memory, then serve every ready subscription and route.
// Success tells whether anything was watched.
async::Task<Result<bool>> run_email_watcher_pass(ipc::AppHandle app, std::filesystem::path db_path,
                                                 std::weak_ptr<sync::SyncRuntimeState> gates,
                                                 WatcherClock now = system_now);

// 15 s doubled per failure in a row, at most 900 s.
std::chrono::seconds email_watcher_backoff(unsigned failures);

// What the loop calls; tests replace them.
struct EmailWatcherHooks {
  std::function<bool()> tool_present;
  std::function<async::Task<Status>(std::string state)> check_health;
  std::function<async::Task<Result<bool>>()> pass;
  jobs::WakeableSleep sleep = jobs::sleep_or_wake;
};

// The default hooks over the application, the database path and the gates.
EmailWatcherHooks default_email_watcher_hooks(const ipc::AppHandle& app, const std::filesystem::path& db_path,
                                              const std::weak_ptr<sync::SyncRuntimeState>& gates);

// The task body; ends only when the gates are gone.
async::Task<void> email_watcher_loop(std::weak_ptr<sync::SyncRuntimeState> gates,
                                     std::shared_ptr<email::EmailWatcherState> state, EmailWatcherHooks hooks);

void start_email_watcher(const ipc::AppHandle& app, std::shared_ptr<email::EmailWatcherState> state,
                         const std::shared_ptr<sync::SyncRuntimeState>& gates);

}  // namespace vf::email_watch
