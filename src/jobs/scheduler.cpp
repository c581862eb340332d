#include "jobs/scheduler.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/app_db.hpp"
#include "db/changes.hpp"
#include "jobs/dispatch.hpp"

namespace vf::jobs {
namespace {

constexpr std::string_view kTarget = "vf::scheduled_job_scheduler";

}  // namespace

async::Task<void> sleep_or_wake(async::Signal& wake, std::chrono::nanoseconds limit) {
  const auto clamped = std::clamp<std::chrono::nanoseconds>(limit, std::chrono::nanoseconds(0), kLongestSleep);
  co_await wake.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(clamped));
}

std::chrono::nanoseconds time_until_next_run(const std::optional<std::string>& next_run_at,
                                             time::Clock::time_point pass_clock) {
  constexpr std::chrono::nanoseconds kUnreadableNextRun = std::chrono::seconds(30);
  if (!next_run_at) return kNoNextRunWait;
  const auto at = time::parse_rfc3339(*next_run_at);
  if (!at) return kUnreadableNextRun;
  if (*at <= pass_clock) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - pass_clock);
}

Result<SchedulerPassOutcome> queue_due_dispatches(const std::filesystem::path& db_path, const UtcClock& now) {
  VF_TRY(auto pooled, open_dispatch_connection(db_path));
  auto& conn = *pooled;
  auto tx = db::Transaction::begin(conn, /*immediate=*/false);
  if (!tx) return failf("Failed to start scheduled job transaction: {}", tx.error());
  const auto pass_clock = now();
  const std::string now_text = time::rfc3339_millis(pass_clock);

  std::vector<DueJob> due;
  {
    auto st = conn.prepare(
        "SELECT id, label, job_kind, resource_kind, resource_id, trigger_kind, payload_json, next_run_at "
        "FROM scheduled_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at <= ?1 "
        "ORDER BY next_run_at ASC, created_at ASC");
    if (!st) return failf("Failed to load due scheduled jobs: {}", st.error());
    st->bind(1, now_text);
    // Every row is decoded before the first insert; a row that does not decode ends the pass.
    std::vector<Result<DueJob>> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return failf("Failed to load due scheduled jobs: {}", more.error());
      if (!*more) break;
      rows.push_back(decode_due_job_row(*st));
    }
    for (auto& r : rows) {
      if (!r) return std::unexpected(r.error());
      due.push_back(std::move(*r));
    }
  }

  SchedulerPassOutcome out;
  for (const auto& job : due) {
    const std::string id = "scheduled-dispatch-" + ids::uuid_v4_simple();
    const std::string triggered_at = time::rfc3339_millis(now());
    auto inserted = conn.execute(
        "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, "
        "origin_kind, trigger_kind, trigger_event_json, summary, scheduled_for, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'scheduled', ?8, ?9, 'Scheduled run.', ?10, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
        "ON CONFLICT(job_id, scheduled_for) DO NOTHING",
        id, job.id, job.label, job.job_kind, job.resource_kind, job.resource_id, job.payload_json, job.trigger_kind,
        scheduled_trigger_event_json(job.next_run_at, triggered_at), job.next_run_at);
    if (!inserted) return failf("Failed to queue scheduled job dispatch: {}", inserted.error());
    if (conn.changes() > 0) out.dispatch_ids.push_back(id);
  }

  if (out.dispatch_ids.empty()) {
    auto st = conn.prepare(
        "SELECT next_run_at FROM scheduled_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at > ?1 "
        "ORDER BY next_run_at ASC, created_at ASC LIMIT 1");
    if (!st) return failf("Failed to load the next scheduled run: {}", st.error());
    st->bind(1, now_text);
    auto row = st->step();
    if (!row) return failf("Failed to load the next scheduled run: {}", row.error());
    std::optional<std::string> next;
    if (*row) next = st->column_optional_string(0);
    out.next_wait = time_until_next_run(next, pass_clock);
  }
  if (auto done = tx->commit(); !done) return failf("Failed to commit scheduled job work: {}", done.error());
  return out;
}

async::Task<void> scheduled_job_loop(ipc::WeakAppHandle app, std::filesystem::path db_path,
                                     std::weak_ptr<sync::SyncRuntimeState> gates,
                                     std::shared_ptr<ScheduledJobSchedulerState> state, SchedulerOptions options) {
  // An added, enabled or moved job ends the sleep like a refresh.
  const db::TableWatch watch = db::watch_table(db_path, "scheduled_jobs", [state] { state->refresh.notify(); });
  for (;;) {
    if (!co_await sync::wait_for_background_work_enabled(gates)) co_return;
    if (!co_await sync::wait_for_database_ready(gates)) co_return;
    auto guard = co_await sync::acquire_database_write_guard(gates);
    if (!guard) co_return;
    auto pass = co_await async::run_blocking(
        [&db_path, &options] { return queue_due_dispatches(db_path, options.now); });
    guard->release();
    if (pass && !pass->dispatch_ids.empty()) {
      if (auto live = app.lock()) emit_dispatch_ready(*live, pass->dispatch_ids);
      continue;
    }
    if (!pass) VF_LOG_WARN(kTarget, "[scheduled-job-scheduler] processor error: {}", pass.error());
    co_await options.sleep(state->refresh, pass ? pass->next_wait : options.error_wait);
  }
}

void start_scheduled_job_scheduler(const ipc::AppHandle& app, std::shared_ptr<ScheduledJobSchedulerState> state,
                                   const std::shared_ptr<sync::SyncRuntimeState>& gates) {
  auto path = db::app_database_path();
  if (!path) {
    VF_LOG_WARN(kTarget, "[scheduled-job-scheduler] failed to resolve database path: {}", path.error());
    return;
  }
  async::spawn_detached(scheduled_job_loop(ipc::WeakAppHandle(app), *path, gates, std::move(state)),
                        "scheduled-job-scheduler");
}

}  // namespace vf::jobs
