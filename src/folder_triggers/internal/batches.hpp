// Change batches of folder tasks: one batch per task gathers the changes found until it falls
// due; a due batch is dispatched against the task as it now stands in the database: queued as one
// run, retried 2 s later, the task paused for running too often, or dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "folder_triggers/internal/task.hpp"
#include "ipc/call.hpp"
#include "jobs/folder_event.hpp"

namespace vf::folder_triggers {

using SteadyTime = std::chrono::steady_clock::time_point;

// The clocks the batches and the watcher read; tests replace them.
struct FolderClocks {
  std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<vf::time::Clock::time_point()> utc = [] { return vf::time::Clock::now(); };
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(2);
};

struct PendingFolderDispatch {
  FolderTask task;
  std::vector<jobs::FolderChange> changes;
  SteadyTime deadline;
  std::uint64_t ignored = 0;
};

using FolderDispatchQueue = std::map<std::string, PendingFolderDispatch>;

inline constexpr std::string_view kRanTooOften = "The task ran too often, so Veldra paused it.";

void queue_folder_changes(FolderDispatchQueue& queue, const FolderTask& task, std::vector<jobs::FolderChange> changes,
                          std::uint64_t ignored, std::chrono::nanoseconds delay, const FolderClocks& clocks);

std::optional<SteadyTime> next_folder_dispatch_deadline(const FolderDispatchQueue& queue);

struct DispatchQueued {
  std::string dispatch_id;
};
struct DispatchRetry {};
struct DispatchDropped {};
struct DispatchFailed {
  std::string error;
};
using FolderDispatchOutcome = std::variant<DispatchQueued, DispatchRetry, DispatchDropped, DispatchFailed>;

// One batch against the database (blocking; own connection, every statement commits by itself).
FolderDispatchOutcome dispatch_folder_changes(const std::filesystem::path& db_path, const PendingFolderDispatch& batch,
                                              const FolderClocks& clocks);

// Dispatches every due, non-empty batch and announces the queued ones. The caller holds the
// database write guard. Blocking.
void dispatch_due_folder_changes(const ipc::AppHandle& app, const std::filesystem::path& db_path,
                                 FolderDispatchQueue& queue, const FolderClocks& clocks);

}  // namespace vf::folder_triggers
