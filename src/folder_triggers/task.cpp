/*
 * Decodes one scheduled job row into a folder task ready to be watched. Trouble with the trigger
 * or its folder gives SkippedTask, so the caller can go on with other rows, while a missing
 * required column is an error. The folder is checked first, so a row with both problems is
 * skipped.
 */
#include "folder_triggers/internal/task.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "jobs/dispatch.hpp"

namespace vf::folder_triggers {
namespace {

using jobs::optional_text_column;
using jobs::required_text_column;

}  // namespace

Result<DecodedFolderTask> decode_folder_task_row(const db::Statement& row) {
  const auto trigger_json = optional_text_column(row, "trigger_json");
  if (!trigger_json) return SkippedTask{};
  auto trigger = parse_folder_trigger(*trigger_json);
  if (!trigger) return SkippedTask{};
  const std::string folder(text::trim(trigger->folder_path));
  if (folder.empty()) return SkippedTask{};
  std::error_code ec;
  // Resolves links and relative parts and fails if the path does not exist. Different spellings of
  // one folder thus get the same root_path, the key under which tasks share a watch.
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return SkippedTask{};
  if (!std::filesystem::is_directory(root, ec) || ec) return SkippedTask{};

  FolderTask t;
  t.root_folder = root;
  t.root_path = fs::path_to_string_lossy(root);
  const auto name = trigger->folder_name ? text::trimmed_or_none(*trigger->folder_name) : std::nullopt;
  t.root_name = name ? *name : folder_display_name(root);
  t.trigger = std::move(*trigger);
  VF_TRY(t.id, required_text_column(row, "id", "Missing task id: "));
  VF_TRY(t.label, required_text_column(row, "label", "Missing task label: "));
  VF_TRY(t.job_kind, required_text_column(row, "job_kind", "Missing task kind: "));
  t.resource_kind = optional_text_column(row, "resource_kind");
  t.resource_id = optional_text_column(row, "resource_id");
  VF_TRY(t.payload_json, required_text_column(row, "payload_json", "Missing task payload: "));
  const auto policy_json = optional_text_column(row, "policy_json");
  if (policy_json) {
    // An unreadable policy falls back to the defaults and does not cost the task its run.
    if (auto p = parse_task_policy(*policy_json)) t.policy = *p;
    else t.policy = TaskPolicy{20, 1};
  } else {
    t.policy = TaskPolicy{20, 1};
  }
  return DecodedFolderTask{std::move(t)};
}

}  // namespace vf::folder_triggers
