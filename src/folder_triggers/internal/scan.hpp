// Snapshots of a watched folder and the changes between two of them: renames paired by size and
// modification time, the trigger's kind filter, one merged change per file, and summary counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "folder_triggers/internal/settings.hpp"
#include "jobs/folder_event.hpp"

namespace vf::folder_triggers {

using jobs::FolderChange;
using jobs::FolderChangeSummary;

struct FolderFileState {
  std::string path;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> modified_at;  // UTC, three fraction digits, "Z"
  std::optional<std::string> file_type;    // lower-cased extension
  bool operator==(const FolderFileState&) const = default;
};

using FolderSnapshot = std::unordered_map<std::string, FolderFileState>;

// The path relative to root with "/" between components, or none when it does not lie strictly
// under root (a relative path is taken relative to root).
std::optional<std::string> folder_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The extension of the last component, lower-cased; empty when the name ends with a dot; none
// without a dot or when the only dot leads the name.
std::optional<std::string> file_type_of(std::string_view relative_path);

// Every accepted regular file under root, walked without following links; unreadable entries are
// left out. None when the root itself cannot be read: the caller then keeps its earlier snapshot
// rather than reporting every file deleted.
std::optional<FolderSnapshot> snapshot_folder(const std::filesystem::path& root, const FolderChangedTrigger& trigger);

// Merged and sorted changes from previous to current; changes of kinds the trigger does not
// accept are dropped and counted into `ignored`.
std::vector<FolderChange> diff_folder_snapshots(const FolderSnapshot& previous, const FolderSnapshot& current,
                                                const FolderChangedTrigger& trigger, std::uint64_t& ignored);

// At most one change per path, oldest first in; sorted by path, then by kind name.
std::vector<FolderChange> coalesce_folder_changes(const std::vector<FolderChange>& changes);

FolderChangeSummary summarize_folder_changes(const std::vector<FolderChange>& changes, std::uint64_t ignored);

// How many of one notification's paths lie outside root or are refused by the trigger's filter.
std::uint64_t count_ignored_event_paths(const std::filesystem::path& root,
                                        const std::vector<std::filesystem::path>& paths,
                                        const FolderChangedTrigger& trigger);

FolderChange make_folder_change(const FolderFileState& state, FolderChangeKind kind,
                                std::optional<std::string> previous_path = std::nullopt);

}  // namespace vf::folder_triggers
