// A folder task: a `scheduled_jobs` row with trigger_kind 'folder.changed', its settings parsed
// and its folder resolved on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "folder_triggers/internal/settings.hpp"

namespace vf::folder_triggers {

struct FolderTask {
  FolderChangedTrigger trigger;
  TaskPolicy policy;
  std::string id;
  std::string label;
  std::string job_kind;
  std::string payload_json;
  std::string root_name;
  std::filesystem::path root_folder;
  std::string root_path;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
};

// The row cannot be watched (no usable trigger or folder).
struct SkippedTask {};

using DecodedFolderTask = std::variant<FolderTask, SkippedTask>;

// Reads the columns id, label, job_kind, resource_kind, resource_id, trigger_json, payload_json
// and policy_json by name. The folder checks come first, so an unusable folder skips the row even
// when a required column is also broken. Reads the file system, writes nothing.
Result<DecodedFolderTask> decode_folder_task_row(const db::Statement& row);

}  // namespace vf::folder_triggers
