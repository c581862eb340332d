// File checkpoints around agent turns: record files before a turn changes them, put them back later.
//
// Layout under the data folder: turn-checkpoints/<conversation key>/<turn key>/{index.json, blobs/N.blob}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::turns {

inline constexpr std::uintmax_t kMaxCheckpointFileBytes = 5'242'880;
inline constexpr std::size_t kTurnCheckpointsKept = 20;
inline constexpr std::string_view kTurnCheckpointsDir = "turn-checkpoints";

struct CheckpointEntry {
  std::string path;  // exactly as the caller gave it
  bool existed = false;
  std::optional<std::string> blob;  // file name inside blobs/
  bool skipped_too_large = false;
  bool operator==(const CheckpointEntry&) const = default;
};
VF_JSON_RECORD(CheckpointEntry, VF_FIELD(path), VF_FIELD(existed), VF_OPTIONAL(blob), VF_FIELD(skipped_too_large));

struct CheckpointIndex {
  std::vector<CheckpointEntry> entries;
};
VF_JSON_RECORD(CheckpointIndex, VF_FIELD(entries));

struct CheckpointRestoreResult {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<std::string> skipped;
};
VF_JSON_RECORD(CheckpointRestoreResult, VF_FIELD(restored), VF_FIELD(deleted), VF_FIELD(skipped));

// Keeps ASCII letters, digits, '_' and '-'; "invalid checkpoint id" when nothing is left.
Result<std::string> sanitize_checkpoint_id(std::string_view id);

// <data_dir>/turn-checkpoints/<conversation key>/<turn key>; creates nothing.
Result<std::filesystem::path> checkpoint_dir(const std::filesystem::path& data_dir, std::string_view conversation_id,
                                             std::string_view turn_id);

// Never fails: a missing, unreadable or malformed index reads as empty.
CheckpointIndex load_checkpoint_index(const std::filesystem::path& turn_dir);
Status write_checkpoint_index(const std::filesystem::path& turn_dir, const CheckpointIndex& index);

// Keeps the 20 most recently modified turn folders of a conversation folder; never fails.
void prune_turn_checkpoints(const std::filesystem::path& conversation_dir);

// The three operations. They block on file work; the commands run them on the blocking pool, one
// call per turn folder at a time.
Result<std::size_t> record_turn_files(const std::filesystem::path& data_dir, std::string_view conversation_id,
                                      std::string_view turn_id, const std::vector<std::string>& paths);
Result<CheckpointRestoreResult> restore_turn_files(const std::filesystem::path& data_dir,
                                                   std::string_view conversation_id, std::string_view turn_id);
Result<std::size_t> turn_file_count(const std::filesystem::path& data_dir, std::string_view conversation_id,
                                    std::string_view turn_id);

}  // namespace vf::turns
