#include "folder_triggers/task.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::folder_triggers {
namespace {

std::string_view type_name(db::ValueType t) {
  switch (t) {
    case db::ValueType::Integer: return "Integer";
    case db::ValueType::Float: return "Real";
    case db::ValueType::Text: return "Text";
    case db::ValueType::Blob: return "Blob";
    case db::ValueType::Null: return "Null";
  }
  return "Unknown";
}

Result<std::string> required_text(const db::Statement& row, std::string_view name, std::string_view prefix) {
  auto i = row.column_index(name);
  if (!i) return failf("{}Invalid column name: {}", prefix, name);
  const auto t = row.column_type(*i);
  if (t != db::ValueType::Text)
    return failf("{}Invalid column type {} at index: {}, name: {}", prefix, type_name(t), *i, name);
  return row.column_string(*i);
}

std::optional<std::string> optional_text(const db::Statement& row, std::string_view name) {
  auto i = row.column_index(name);
  if (!i || row.column_type(*i) != db::ValueType::Text) return std::nullopt;
  return row.column_string(*i);
}

}  // namespace

Result<DecodedFolderTask> decode_folder_task_row(const db::Statement& row) {
  const auto trigger_json = optional_text(row, "trigger_json");
  if (!trigger_json) return SkippedTask{};
  auto trigger = parse_folder_trigger(*trigger_json);
  if (!trigger) return SkippedTask{};
  const std::string folder(text::trim(trigger->folder_path));
  if (folder.empty()) return SkippedTask{};
  std::error_code ec;
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return SkippedTask{};
  if (!std::filesystem::is_directory(root, ec) || ec) return SkippedTask{};

  FolderTask t;
  t.root_folder = root;
  t.root_path = fs::path_to_string_lossy(root);
  const auto name = trigger->folder_name ? text::trimmed_or_none(*trigger->folder_name) : std::nullopt;
  t.root_name = name ? *name : folder_display_name(root);
  t.trigger = std::move(*trigger);
  VF_TRY(t.id, required_text(row, "id", "Missing task id: "));
  VF_TRY(t.label, required_text(row, "label", "Missing task label: "));
  VF_TRY(t.job_kind, required_text(row, "job_kind", "Missing task kind: "));
  t.resource_kind = optional_text(row, "resource_kind");
  t.resource_id = optional_text(row, "resource_id");
  VF_TRY(t.payload_json, required_text(row, "payload_json", "Missing task payload: "));
  const auto policy_json = optional_text(row, "policy_json");
  if (policy_json) {
    if (auto p = parse_task_policy(*policy_json)) t.policy = *p;
    else t.policy = TaskPolicy{20, 1};
  } else {
    t.policy = TaskPolicy{20, 1};
  }
  return DecodedFolderTask{std::move(t)};
}

}  // namespace vf::folder_triggers
