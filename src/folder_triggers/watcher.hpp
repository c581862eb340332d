// The folder watcher: one long-lived task that watches the folder of every enabled folder task,
// waits until a folder has been quiet for the task's quiet period, compares it with its last
// snapshot, and hands the changes to the batches, which queue the runs. Notifications only say
// when to look; the snapshots decide what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "folder_triggers/internal/batches.hpp"
#include "folder_triggers/internal/notifier.hpp"
#include "folder_triggers/internal/scan.hpp"
#include "ipc/call.hpp"
#include "jobs/commands.hpp"
#include "sync/gates.hpp"

namespace vf::folder_triggers {

inline constexpr std::string_view kFolderUnavailable = "Folder is unavailable.";

struct FolderNotification {
  std::string folder;  // the watched folder's key (its root path text)
  FolderEvent event;
};

// Where the notifiers' callbacks leave their reports; never blocks a sender.
class FolderInbox {
 public:
  void push(FolderNotification n);
  std::deque<FolderNotification> take_all();
  bool empty();
  async::Notify& activity() { return activity_; }

 private:
  std::mutex mu_;
  std::deque<FolderNotification> items_;
  async::Notify activity_;
};

struct WatchedFolder {
  std::filesystem::path root_folder;
  std::vector<FolderTask> tasks;
};

struct FolderWatchState {
  std::vector<std::unique_ptr<FolderNotifier>> watches;
  std::map<std::string, WatchedFolder> folders;
  std::map<std::string, FolderSnapshot> baselines;
  std::size_t unavailable = 0;  // enabled tasks whose folder could not be watched
};

struct PendingFolderScan {
  FolderTask task;
  std::filesystem::path root_folder;
  SteadyTime deadline;
  std::uint64_t ignored = 0;
};

using PendingFolderScans = std::map<std::string, PendingFolderScan>;

struct FolderWatcherOptions {
  FolderClocks clocks;
  std::chrono::milliseconds shortest_quiet_period = kShortestQuietPeriod;
  // Idle with folders watched (or some unavailable, or the last reload failed): rescanned and
  // reloaded after this long.
  std::chrono::nanoseconds idle_wait = std::chrono::seconds(30);
  // Idle with no folder task at all: reloaded after this long, or at once when a committed change
  // of `scheduled_jobs` (a task added or edited) or a refresh wakes the task.
  std::chrono::nanoseconds unwatched_wait = std::chrono::minutes(5);
  // Called after every reload attempt (tests wait on it).
  std::function<void()> after_reload;
};

// Loads the enabled folder tasks, marks unusable ones "Folder is unavailable." (only when that is
// not already their error) and clears the mark of usable ones, takes the baselines and creates the
// watches. Blocking.
Result<FolderWatchState> reload_folder_tasks(const std::filesystem::path& db_path,
                                             const std::shared_ptr<FolderInbox>& inbox);

void note_folder_notification(const FolderWatchState& state, const FolderNotification& n, PendingFolderScans& scans,
                              const FolderWatcherOptions& options);

// Blocking: snapshots of the quiet folders, their changes queued at once.
void scan_due_folders(FolderWatchState& state, PendingFolderScans& scans, FolderDispatchQueue& queue,
                      const FolderWatcherOptions& options);

// Blocking: every watched task's folder compared with its baseline now; due after the quiet period.
void rescan_watched_folders(FolderWatchState& state, FolderDispatchQueue& queue, const FolderWatcherOptions& options);

// The task body; ends only when the gates are gone.
async::Task<void> task_folder_watcher_loop(ipc::WeakAppHandle app, std::filesystem::path db_path,
                                           std::weak_ptr<sync::SyncRuntimeState> gates,
                                           std::shared_ptr<jobs::TaskFolderWatcherState> state,
                                           FolderWatcherOptions options = {});

void start_task_folder_watcher(const ipc::AppHandle& app, std::shared_ptr<jobs::TaskFolderWatcherState> state,
                               const std::shared_ptr<sync::SyncRuntimeState>& gates);

}  // namespace vf::folder_triggers
