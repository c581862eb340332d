// A folder task's trigger settings and run policy, read from the job's `trigger_json` and
// `policy_json`, with their effective values and the path filter that decides which files count.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "jobs/folder_event.hpp"

namespace vf::folder_triggers {

using jobs::FolderChangeKind;

struct FolderChangedTrigger {
  std::string folder_path;
  std::optional<std::string> folder_name;
  std::vector<std::string> include;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::vector<FolderChangeKind>> change_kinds;
  std::optional<std::uint64_t> debounce_ms;
  std::optional<std::uint64_t> quiet_period_ms;
};

struct TaskPolicy {
  std::optional<std::int64_t> max_runs_per_hour;
  std::optional<std::int64_t> max_concurrent_runs;
};

// Strict readers: one JSON value, unknown keys skipped, a known key twice is an error, integers
// only where integers are due.
Result<FolderChangedTrigger> parse_folder_trigger(std::string_view text);
Result<TaskPolicy> parse_task_policy(std::string_view text);

// Quiet period: quietPeriodMs, else debounceMs, at least 1500 ms; 10000 ms when neither is given.
// Capped at one year so that deadlines stay representable.
inline constexpr std::chrono::milliseconds kShortestQuietPeriod{1500};
std::chrono::milliseconds effective_quiet_period(const FolderChangedTrigger& trigger,
                                                 std::chrono::milliseconds shortest = kShortestQuietPeriod);
bool accepts_change_kind(const FolderChangedTrigger& trigger, FolderChangeKind kind);
std::int64_t effective_max_runs_per_hour(const TaskPolicy& policy);    // 20 when absent, at least 1
std::int64_t effective_max_concurrent_runs(const TaskPolicy& policy);  // 1 when absent, at least 1

// Patterns no trigger can switch off.
inline constexpr std::string_view kDefaultFolderTriggerExcludes[] = {
    "**/.git/**", "**/node_modules/**", "**/.veldra/**", "**/dist/**", "**/build/**", "**/.cache/**"};

// One pattern against one relative path ("/" between components). Case-sensitive; `*` and `?`
// cross separators; `**` only as a whole component; `[...]` and `[!...]` classes; `/` and `\`
// are both separators. Blank and invalid patterns match nothing.
bool folder_glob_matches(std::string_view pattern, std::string_view path);

// Whether a file at this relative path counts for the trigger.
bool folder_trigger_accepts_path(const FolderChangedTrigger& trigger, std::string_view relative_path);

// The last component when it is a normal, valid UTF-8 name; otherwise the whole path as text.
std::string folder_display_name(const std::filesystem::path& path);

}  // namespace vf::folder_triggers
