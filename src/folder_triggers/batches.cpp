/*
 * Holds file changes per task in an in-memory map and turns a due batch into one row of
 * `scheduled_job_dispatches`. Changes enter through queue_folder_changes, which sets the deadline;
 * dispatch_due_folder_changes later takes the due batches out and hands them one by one to
 * dispatch_folder_changes. A retry or a failure puts the batch back with a later deadline, while a
 * queued or dropped one is gone. The queue has no lock of its own, so two threads must not use it
 * at once.
 */
#include "folder_triggers/internal/batches.hpp"

#include "core/ids.hpp"
#include "core/json/codec.hpp"
#include "core/log.hpp"
#include "folder_triggers/internal/scan.hpp"
#include "jobs/commands.hpp"
#include "jobs/dispatch.hpp"

namespace vf::folder_triggers {
namespace {

constexpr std::string_view kTarget = "vf::task_folder_watcher::dispatch";

}  // namespace

// Each non-empty addition moves the deadline to now plus `delay`, so a batch falls due only after
// that long without further changes: with 1500 ms, changes at 0 and 1000 ms make it due at 2500
// ms. A call without changes leaves the queue as it is and does not add its `ignored` count.
void queue_folder_changes(FolderDispatchQueue& queue, const FolderTask& task, std::vector<jobs::FolderChange> changes,
                          std::uint64_t ignored, std::chrono::nanoseconds delay, const FolderClocks& clocks) {
  if (changes.empty()) return;
  const auto deadline = clocks.steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  auto it = queue.find(task.id);
  if (it == queue.end()) {
    queue.emplace(task.id, PendingFolderDispatch{task, std::move(changes), deadline, ignored});
    return;
  }
  auto& batch = it->second;
  batch.changes.insert(batch.changes.end(), std::make_move_iterator(changes.begin()),
                       std::make_move_iterator(changes.end()));
  batch.ignored += ignored;
  batch.deadline = deadline;
}

std::optional<SteadyTime> next_folder_dispatch_deadline(const FolderDispatchQueue& queue) {
  std::optional<SteadyTime> out;
  for (const auto& [_, b] : queue)
    if (!out || b.deadline < *out) out = b.deadline;
  return out;
}

FolderDispatchOutcome dispatch_folder_changes(const std::filesystem::path& db_path, const PendingFolderDispatch& batch,
                                              const FolderClocks& clocks) {
  auto pooled = jobs::open_dispatch_connection(db_path);
  if (!pooled) return DispatchFailed{pooled.error()};
  auto& conn = **pooled;

  FolderTask task;
  {
    // The stored copy may be out of date, so the run is built from the row as it is now. A task
    // deleted, disabled or given another trigger kind yields no row, and its batch is dropped
    // rather than retried.
    auto st = conn.prepare(
        "SELECT id, label, job_kind, resource_kind, resource_id, trigger_json, payload_json, policy_json "
        "FROM scheduled_jobs WHERE id = ?1 AND enabled = 1 AND trigger_kind = 'folder.changed' LIMIT 1");
    if (!st) return DispatchFailed{"Failed to reload folder task: " + st.error()};
    st->bind(1, batch.task.id);
    auto row = st->step();
    if (!row) return DispatchFailed{"Failed to reload folder task: " + row.error()};
    if (!*row) return DispatchDropped{};
    auto decoded = decode_folder_task_row(*st);
    if (!decoded) return DispatchFailed{decoded.error()};
    if (std::holds_alternative<SkippedTask>(*decoded)) return DispatchDropped{};
    task = std::get<FolderTask>(std::move(*decoded));
  }
  // The collected changes belong to the folder the task had then; if it now points to another one,
  // they say nothing about it.
  if (task.root_folder.compare(batch.task.root_folder) != 0) return DispatchDropped{};

  auto active = conn.prepare(
      "SELECT COUNT(*) FROM scheduled_job_dispatches WHERE job_id = ?1 AND status IN ('pending', 'running')");
  if (!active) return DispatchFailed{"Failed to check active folder task runs: " + active.error()};
  active->bind(1, task.id);
  if (auto r = active->step(); !r) return DispatchFailed{"Failed to check active folder task runs: " + r.error()};
  // Pending runs count as well as running ones, so with a limit of 1 a single waiting run holds
  // the batch back for a later try.
  if (active->column_int64(0) >= effective_max_concurrent_runs(task.policy)) return DispatchRetry{};

  // `created_at` is compared as text, which orders by time because the cutoff has the same UTC
  // form, with three fraction digits, that the insert below writes through strftime.
  const auto cutoff = time::rfc3339_millis(clocks.utc() - std::chrono::seconds(3600));
  auto recent = conn.prepare(
      "SELECT COUNT(*) FROM scheduled_job_dispatches WHERE job_id = ?1 AND origin_kind = 'folder.changed' "
      "AND created_at >= ?2 AND status != 'cancelled'");
  if (!recent) return DispatchFailed{"Failed to check folder task run rate: " + recent.error()};
  recent->bind(1, task.id).bind(2, cutoff);
  if (auto r = recent->step(); !r) return DispatchFailed{"Failed to check folder task run rate: " + r.error()};
  // With a limit of 20, a batch that finds 20 runs from the last hour is not queued: it disables
  // the task and is dropped. The reload above asks for `enabled = 1`, so later batches are dropped
  // too until the task is enabled again.
  if (recent->column_int64(0) >= effective_max_runs_per_hour(task.policy)) {
    auto paused = conn.execute(
        "UPDATE scheduled_jobs SET enabled = 0, last_error = ?2, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
        task.id, kRanTooOften);
    if (!paused) return DispatchFailed{"Failed to pause folder task: " + paused.error()};
    return DispatchDropped{};
  }

  const std::string triggered_at = time::rfc3339_millis(clocks.utc());
  jobs::FolderTriggerEvent event;
  event.kind = "folder.changed";
  event.root_name = task.root_name;
  event.root_path = task.root_path;
  event.triggered_at = triggered_at;
  event.changes = coalesce_folder_changes(batch.changes);
  // Takes the raw changes because it merges them itself; `matched` therefore equals the number of
  // entries in event.changes.
  event.summary = summarize_folder_changes(batch.changes, batch.ignored);
  const std::string summary = event.summary.matched == 1 ? std::string("1 file changed.")
                                                         : std::to_string(event.summary.matched) + " files changed.";
  const std::string dispatch_id = "folder-dispatch-" + ids::uuid_v4_simple();
  std::string event_json;
  try {
    event_json = json::to_text(event);
  } catch (const std::exception& e) {
    return DispatchFailed{std::string("Failed to encode folder trigger event: ") + e.what()};
  }
  auto inserted = conn.execute(
      "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, "
      "origin_kind, trigger_kind, trigger_event_json, summary, scheduled_for, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'folder.changed', 'folder.changed', ?8, ?9, ?10, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
      "ON CONFLICT(job_id, scheduled_for) DO NOTHING",
      dispatch_id, task.id, task.label, task.job_kind, task.resource_kind, task.resource_id, task.payload_json,
      event_json, summary, triggered_at);
  if (!inserted) return DispatchFailed{"Failed to queue folder task run: " + inserted.error()};
  // Another run of this task already has the same millisecond in `scheduled_for`, so nothing was
  // inserted; a retry gets a new time.
  if (conn.changes() == 0) return DispatchRetry{};
  return DispatchQueued{dispatch_id};
}

namespace {

void requeue(FolderDispatchQueue& queue, PendingFolderDispatch batch, const FolderClocks& clocks) {
  if (batch.changes.empty()) return;
  batch.deadline = clocks.steady() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(clocks.retry_delay);
  // Copied first, so that the key does not refer into the batch being moved.
  const auto id = batch.task.id;
  queue.insert_or_assign(id, std::move(batch));
}

}  // namespace

void dispatch_due_folder_changes(const ipc::AppHandle& app, const std::filesystem::path& db_path,
                                 FolderDispatchQueue& queue, const FolderClocks& clocks) {
  const auto now = clocks.steady();
  // Ids are gathered first because the loop below extracts from and inserts into the map. The list
  // is then fixed, so a requeued batch waits for a later call.
  std::vector<std::string> due;
  for (const auto& [id, b] : queue)
    if (b.deadline <= now && !b.changes.empty()) due.push_back(id);
  for (const auto& id : due) {
    auto node = queue.extract(id);
    auto batch = std::move(node.mapped());
    auto outcome = dispatch_folder_changes(db_path, batch, clocks);
    // DispatchDropped matches no branch: the batch has already left the queue and ends with this
    // iteration.
    if (auto* q = std::get_if<DispatchQueued>(&outcome)) {
      jobs::emit_dispatch_ready(app, {q->dispatch_id});
    } else if (std::holds_alternative<DispatchRetry>(outcome)) {
      requeue(queue, std::move(batch), clocks);
    } else if (auto* f = std::get_if<DispatchFailed>(&outcome)) {
      VF_LOG_WARN(kTarget, "[task-folder-watcher] dispatch failed: {}", f->error);
      requeue(queue, std::move(batch), clocks);
    }
  }
}

}  // namespace vf::folder_triggers
