/*
 * Runs the watch on task folders as one loop that sleeps until a notification, a refresh or a
 * deadline. Notifier callbacks push into the inbox; the loop turns these reports into pending
 * scans, compares quiet folders with their baselines, and hands the differences to the dispatch
 * queue. A refresh rescans the old state before it loads a new one, because loading replaces the
 * baselines. Watch state, scans and queue belong to the loop, which awaits each blocking step;
 * only the inbox and the refresh flags are shared with other threads.
 */
#include "folder_triggers/watcher.hpp"

#include <atomic>

#include "core/log.hpp"
#include "db/app_db.hpp"
#include "db/changes.hpp"
#include "jobs/dispatch.hpp"

namespace vf::folder_triggers {
namespace {

constexpr std::string_view kTarget = "vf::task_folder_watcher";

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

// The item is stored before the signal, so a woken loop finds it. Signalling after the lock is
// released spares the woken side a wait for the mutex.
void FolderInbox::push(FolderNotification n) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(n));
  }
  activity_.notify_all();
}

// Swaps the queue out under the lock, so the reports are handled without holding up senders.
std::deque<FolderNotification> FolderInbox::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(items_, {});
}

bool FolderInbox::empty() {
  std::lock_guard lock(mu_);
  return items_.empty();
}

// Builds a complete new state and leaves the caller's old one alone. On an error the caller can
// keep watching with what it has, though error marks already written to the rows stay.
Result<FolderWatchState> reload_folder_tasks(const std::filesystem::path& db_path,
                                             const std::shared_ptr<FolderInbox>& inbox) {
  VF_TRY(auto pooled, jobs::open_dispatch_connection(db_path));
  auto& conn = *pooled;
  std::vector<FolderTask> tasks;
  std::size_t unavailable = 0;
  {
    auto st = conn.prepare(
        "SELECT id, label, job_kind, resource_kind, resource_id, trigger_json, payload_json, policy_json "
        "FROM scheduled_jobs WHERE enabled = 1 AND trigger_kind = 'folder.changed' ORDER BY updated_at ASC");
    if (!st) return failf("Failed to load folder tasks: {}", st.error());
    std::vector<std::pair<std::string, DecodedFolderTask>> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return failf("Failed to load folder tasks: {}", more.error());
      if (!*more) break;
      const auto t = st->column_type(0);
      if (t != db::ValueType::Text) return failf("Missing task id: Invalid column type at index: 0, name: id");
      std::string id = st->column_string(0);
      VF_TRY(auto decoded, decode_folder_task_row(*st));
      rows.emplace_back(std::move(id), std::move(decoded));
    }
    // All rows are read and the statement is reset before the updates run, because these change
    // updated_at, the column the query sorts by.
    st->reset();
    for (auto& [id, decoded] : rows) {
      // IS NOT also holds when last_error is NULL, so a task without an error gets marked; a plain
      // <> would pass it over.
      if (std::holds_alternative<SkippedTask>(decoded)) {
        // Written only when it changes: the column is synced, and idle reloads repeat this.
        (void)conn.execute(
            "UPDATE scheduled_jobs SET last_error = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
            "WHERE id = ?2 AND last_error IS NOT ?1",
            kFolderUnavailable, id);
        ++unavailable;
        continue;
      }
      (void)conn.execute(  // the dispatch row is best effort; the next change batch is queued anyway
          "UPDATE scheduled_jobs SET last_error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
          "WHERE id = ?1 AND last_error = 'Folder is unavailable.'",
          id);
      tasks.push_back(std::get<FolderTask>(std::move(decoded)));
    }
  }

  FolderWatchState out;
  out.unavailable = unavailable;
  for (auto& task : tasks) {
    // A snapshot that fails leaves the task without a baseline, and compare_with_baseline takes
    // one later. Baselines come before the watches, so a change made in between still shows as a
    // difference at the next comparison.
    if (auto snap = snapshot_folder(task.root_folder, task.trigger)) out.baselines[task.id] = std::move(*snap);
    // Tasks on the same folder share one entry and so one watch. The key and root folder are
    // copied out before the task is moved.
    auto [it, fresh] = out.folders.try_emplace(task.root_path);
    if (fresh) it->second.root_folder = task.root_folder;
    it->second.tasks.push_back(std::move(task));
  }
  const auto executor = async::Runtime::get().executor();
  for (const auto& [key, folder] : out.folders) {
    // The callback holds the inbox weakly, so reports that arrive after the loop has ended are
    // dropped.
    std::weak_ptr<FolderInbox> weak = inbox;
    auto watch = FolderNotifier::watch(
        folder.root_folder,
        [weak, key](FolderEvent event) {
          if (auto live = weak.lock()) live->push({key, std::move(event)});
        },
        executor);
    // One watch that cannot be created fails the whole reload, and the watches made so far are
    // released with the unfinished state.
    if (!watch) return std::unexpected(watch.error());
    out.watches.push_back(std::move(*watch));
  }
  return out;
}

// Starts or extends a pending scan for each task on the reported folder. Every report restarts the
// quiet period: with 10 seconds, reports at 0 and 7 put the scan at 17. A report for a folder no
// longer in the state is ignored.
void note_folder_notification(const FolderWatchState& state, const FolderNotification& n, PendingFolderScans& scans,
                              const FolderWatcherOptions& options) {
  auto folder = state.folders.find(n.folder);
  if (folder == state.folders.end()) return;
  for (const auto& task : folder->second.tasks) {
    const auto ignored = count_ignored_event_paths(folder->second.root_folder, n.event.paths, task.trigger);
    const auto deadline = options.clocks.steady() +
                          steady(effective_quiet_period(task.trigger, options.shortest_quiet_period));
    auto it = scans.find(task.id);
    if (it == scans.end()) {
      // The scan holds its own copy of the task and root, so it survives a reload that replaces
      // the state.
      scans.emplace(task.id, PendingFolderScan{task, folder->second.root_folder, deadline, ignored});
      continue;
    }
    it->second.task = task;
    it->second.root_folder = folder->second.root_folder;
    it->second.ignored += ignored;
    it->second.deadline = deadline;
  }
}

namespace {

// Compares the task's folder with its baseline; an unreadable folder keeps the baseline and
// reports nothing (it is marked unavailable at the next reload).
std::optional<std::pair<std::vector<jobs::FolderChange>, std::uint64_t>> compare_with_baseline(
    FolderWatchState& state, const FolderTask& task, const std::filesystem::path& root, std::uint64_t ignored) {
  auto base = state.baselines.find(task.id);
  // Without a baseline, files already present are not reported as new: the first snapshot becomes
  // the baseline, and only what changes before the second one counts.
  if (base == state.baselines.end()) {
    auto first = snapshot_folder(root, task.trigger);
    if (!first) return std::nullopt;
    base = state.baselines.emplace(task.id, std::move(*first)).first;
  }
  auto current = snapshot_folder(root, task.trigger);
  if (!current) return std::nullopt;
  auto changes = diff_folder_snapshots(base->second, *current, task.trigger, ignored);
  // Moved in after the diff has read the old snapshot. From here on the same change is not
  // reported again.
  base->second = std::move(*current);
  return std::make_pair(std::move(changes), ignored);
}

}  // namespace

void scan_due_folders(FolderWatchState& state, PendingFolderScans& scans, FolderDispatchQueue& queue,
                      const FolderWatcherOptions& options) {
  const auto now = options.clocks.steady();
  // The ids are collected first, since extracting an entry while iterating the map would
  // invalidate the iterator.
  std::vector<std::string> due;
  for (const auto& [id, scan] : scans)
    if (scan.deadline <= now) due.push_back(id);
  for (const auto& id : due) {
    // The extracted node owns the scan, so the reference stays valid for this pass. If the folder
    // cannot be read the scan is gone, but its baseline remains for a later comparison.
    auto node = scans.extract(id);
    const auto& scan = node.mapped();
    auto found = compare_with_baseline(state, scan.task, scan.root_folder, scan.ignored);
    if (!found) continue;
    // No further delay, because the quiet period has already passed.
    queue_folder_changes(queue, scan.task, std::move(found->first), found->second, std::chrono::nanoseconds(0),
                         options.clocks);
  }
}

// No notification has measured a quiet time here, so the quiet period is passed on as the delay in
// the queue. The ignored count is 0 because there are no event paths to count.
void rescan_watched_folders(FolderWatchState& state, FolderDispatchQueue& queue, const FolderWatcherOptions& options) {
  for (const auto& [key, folder] : state.folders) {
    for (const auto& task : folder.tasks) {
      auto found = compare_with_baseline(state, task, folder.root_folder, 0);
      if (!found) continue;
      queue_folder_changes(queue, task, std::move(found->first), found->second,
                           effective_quiet_period(task.trigger, options.shortest_quiet_period), options.clocks);
    }
  }
}

namespace {

// Carries refresh-signal permits over to the loop's wake-up: the loop waits on one notifier for
// both notifications and refreshes.
struct RefreshBridge {
  std::atomic<bool> pending{false};
  std::atomic<bool> stopped{false};
};

async::Task<void> bridge_refresh(std::shared_ptr<jobs::TaskFolderWatcherState> state,
                                 std::shared_ptr<RefreshBridge> bridge, std::shared_ptr<FolderInbox> inbox) {
  for (;;) {
    co_await state->refresh.wait();
    if (bridge->stopped.load()) co_return;
    // The flag is set before the wake-up; the other way round, the loop could wake, see nothing
    // and go back to sleep.
    bridge->pending.store(true);
    inbox->activity().notify_all();
  }
}

}  // namespace

async::Task<void> task_folder_watcher_loop(ipc::WeakAppHandle app, std::filesystem::path db_path,
                                           std::weak_ptr<sync::SyncRuntimeState> gates,
                                           std::shared_ptr<jobs::TaskFolderWatcherState> state,
                                           FolderWatcherOptions options) {
  auto inbox = std::make_shared<FolderInbox>();
  auto bridge = std::make_shared<RefreshBridge>();
  async::spawn_detached(bridge_refresh(state, bridge, inbox), "task-folder-watcher-refresh");
  // Ends the bridge coroutine on every way out of the loop. stopped is set before the notify, so
  // the bridge wakes from its wait, sees the flag and returns.
  struct StopBridge {
    std::shared_ptr<RefreshBridge> bridge;
    std::shared_ptr<jobs::TaskFolderWatcherState> state;
    ~StopBridge() {
      bridge->stopped.store(true);
      state->refresh.notify();
    }
  } stop_bridge{bridge, state};
  // A task added or edited by any connection of the process is picked up like a refresh.
  const db::TableWatch jobs_changed = db::watch_table(db_path, "scheduled_jobs", [state] { state->refresh.notify(); });

  FolderWatchState watch;
  PendingFolderScans scans;
  FolderDispatchQueue queue;
  // Makes the first pass load the tasks; the rescan before it then finds no folders and does
  // nothing.
  bool refresh_needed = true;
  bool reload_failed = false;
  for (;;) {
    if (!co_await sync::wait_for_background_work_enabled(gates)) co_return;
    if (!co_await sync::wait_for_database_ready(gates)) co_return;
    if (refresh_needed) {
      // Must precede the reload, whose fresh baselines would otherwise swallow changes not yet
      // reported.
      co_await async::run_blocking([&] { rescan_watched_folders(watch, queue, options); });
      auto guard = co_await sync::acquire_database_write_guard(gates);
      if (!guard) co_return;
      auto fresh = co_await async::run_blocking([&] { return reload_folder_tasks(db_path, inbox); });
      guard->release();
      reload_failed = !fresh;
      if (fresh) watch = std::move(*fresh);  // the old watches end only now
      else VF_LOG_WARN(kTarget, "[task-folder-watcher] refresh failed: {}", fresh.error());
      // Cleared after a failure too, so the next try waits for a timer or a signal instead of
      // repeating at once.
      refresh_needed = false;
      if (options.after_reload) options.after_reload();
    }

    std::optional<SteadyTime> wake;
    for (const auto& [_, scan] : scans)
      if (!wake || scan.deadline < *wake) wake = scan.deadline;
    if (auto next = next_folder_dispatch_deadline(queue); next && (!wake || *next < *wake)) wake = next;
    const bool idle = !wake;
    const auto now = options.clocks.steady();
    // A failed reload does not count as having nothing to watch, so by default it is tried again
    // after 30 seconds, not 5 minutes.
    const bool nothing_watched = watch.folders.empty() && watch.unavailable == 0 && !reload_failed;
    const auto until = idle ? now + steady(nothing_watched ? options.unwatched_wait : options.idle_wait) : *wake;

    // The ticket is taken before the flags are read; taken afterwards, a report arriving in
    // between could go unnoticed until the timeout.
    auto ticket = inbox->activity().prepare();
    if (!bridge->pending.load() && inbox->empty() && until > now) {
      // Long waits are clamped; the cycle then simply measures again.
      const auto limit = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::hours(24));
      co_await inbox->activity().wait_for(ticket, limit);
    }
    // A refresh goes ahead of waiting reports. They stay in the inbox and are matched against the
    // new state in the next pass.
    if (bridge->pending.exchange(false)) {
      refresh_needed = true;
      continue;
    }
    if (!inbox->empty()) {
      for (auto& n : inbox->take_all()) note_folder_notification(watch, n, scans, options);
      // New reports move deadlines, so the wake-up time is worked out again.
      continue;
    }
    if (options.clocks.steady() < until) continue;
    // Scanned changes are queued without delay, ahead of the dispatch below, so the same pass can
    // take them up. The write guard is acquired only afterwards, since scanning just reads folders
    // and fills the queue.
    co_await async::run_blocking([&] { scan_due_folders(watch, scans, queue, options); });
    auto guard = co_await sync::acquire_database_write_guard(gates);
    if (!guard) co_return;
    if (auto live = app.lock()) {
      co_await async::run_blocking([&] { dispatch_due_folder_changes(*live, db_path, queue, options.clocks); });
    }
    guard->release();
    // A full idle wait leads to a rescan and reload, which also finds changes that no notification
    // announced.
    if (idle) refresh_needed = true;
  }
}

// The loop gets only weak handles to the app and the gates, so it does not keep them alive. If the
// database path cannot be resolved, a warning is logged and no loop is started.
void start_task_folder_watcher(const ipc::AppHandle& app, std::shared_ptr<jobs::TaskFolderWatcherState> state,
                               const std::shared_ptr<sync::SyncRuntimeState>& gates) {
  auto path = db::app_database_path();
  if (!path) {
    VF_LOG_WARN(kTarget, "[task-folder-watcher] failed to resolve database path: {}", path.error());
    return;
  }
  async::spawn_detached(task_folder_watcher_loop(ipc::WeakAppHandle(app), *path, gates, std::move(state)),
                        "task-folder-watcher");
}

}  // namespace vf::folder_triggers
