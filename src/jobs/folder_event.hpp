// The trigger event record of a folder-triggered run, as stored in `trigger_event_json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::jobs {

enum class FolderChangeKind { created, modified, deleted, renamed };
VF_JSON_ENUM(FolderChangeKind, {FolderChangeKind::created, "created"}, {FolderChangeKind::modified, "modified"},
             {FolderChangeKind::deleted, "deleted"}, {FolderChangeKind::renamed, "renamed"});

struct FolderChange {
  std::string path;
  std::optional<std::string> previous_path;
  FolderChangeKind kind = FolderChangeKind::modified;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> modified_at;
  std::optional<std::string> file_type;
};
VF_JSON_RECORD(FolderChange, VF_FIELD(path), VF_OPTIONAL(previous_path).key("previousPath").skip_if_absent(),
               VF_FIELD(kind), VF_OPTIONAL(size_bytes).key("sizeBytes").skip_if_absent(),
               VF_OPTIONAL(modified_at).key("modifiedAt").skip_if_absent(),
               VF_OPTIONAL(file_type).key("fileType").skip_if_absent());

struct FolderChangeSummary {
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t renamed = 0;
  std::uint64_t matched = 0;
  std::uint64_t ignored = 0;
};
VF_JSON_RECORD(FolderChangeSummary, VF_FIELD(created), VF_FIELD(modified), VF_FIELD(deleted), VF_FIELD(renamed),
               VF_FIELD(matched), VF_FIELD(ignored));

struct FolderTriggerEvent {
  std::string kind;
  std::string root_name;
  std::string root_path;
  std::string triggered_at;
  std::vector<FolderChange> changes;
  FolderChangeSummary summary;
};
VF_JSON_RECORD(FolderTriggerEvent, VF_FIELD(kind), VF_FIELD(root_name).key("rootName"),
               VF_FIELD(root_path).key("rootPath"), VF_FIELD(triggered_at).key("triggeredAt"), VF_FIELD(changes),
               VF_FIELD(summary));

}  // namespace vf::jobs
