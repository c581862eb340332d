/*
 * Copies files aside before a turn changes them and puts them back on request. Recording turns the
 * two ids into one turn folder, copies each new path into blobs/ and then writes index.json, which
 * alone decides what a restore touches. Restoring reads that index and rewrites, deletes or skips
 * each path. Both go through the same id and index helpers, so they agree on the folder and on
 * what a valid index is. Nothing here takes a lock, so callers must keep calls for one turn apart.
 */
#include "turns/internal/checkpoints.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"

namespace vf::turns {
namespace stdfs = std::filesystem;
namespace {

constexpr const char* kNoCheckpoint = "No file checkpoint exists for this turn.";

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string blob_name(std::size_t n) { return std::to_string(n) + ".blob"; }

// A path text with a NUL byte names no file; the system calls would see only its prefix.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

// Drops characters outside the set instead of rejecting the id, so the key has no dot or separator
// and stays one folder level: "../t 1" becomes "t1".
Result<std::string> sanitize_checkpoint_id(std::string_view id) {
  std::string key;
  for (const char c : id)
    if (is_key_char(c)) key.push_back(c);
  if (key.empty()) return fail("invalid checkpoint id");
  return key;
}

Result<stdfs::path> checkpoint_dir(const stdfs::path& data_dir, std::string_view conversation_id,
                                   std::string_view turn_id) {
  VF_TRY(const auto conversation_key, sanitize_checkpoint_id(conversation_id));
  VF_TRY(const auto turn_key, sanitize_checkpoint_id(turn_id));
  return data_dir / kTurnCheckpointsDir / conversation_key / turn_key;
}

static bool is_blob_name(std::string_view name) {
  constexpr std::string_view suffix = ".blob";
  // The length check turns away a bare ".blob", whose empty stem all_of would accept. "12.blob"
  // passes; "../1.blob" fails on its dots and slash.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One bad blob name discards the whole index, not just its entry. Recording then starts from an
// empty index, and restoring reports that no checkpoint exists.
CheckpointIndex load_checkpoint_index(const stdfs::path& turn_dir) {
  auto text = fs::read_file(turn_dir / "index.json");
  if (!text) return {};
  auto index = json::from_text<CheckpointIndex>(*text);
  if (!index) return {};
  // A blob is only ever a bare "<n>.blob" inside blobs/; anything else is not an index we wrote.
  for (const auto& entry : index->entries)
    if (entry.blob && !is_blob_name(*entry.blob)) return {};
  return std::move(*index);
}

Status write_checkpoint_index(const stdfs::path& turn_dir, const CheckpointIndex& index) {
  std::string text;
  try {
    text = json::to_text(index);
  } catch (const std::exception& e) {
    return failf("Failed to encode checkpoint index: {}", e.what());
  }
  if (auto written = fs::atomic_write(turn_dir / "index.json", text); !written)
    return failf("Failed to write checkpoint index: {}", written.error());
  return {};
}

void prune_turn_checkpoints(const stdfs::path& conversation_dir) {
  std::error_code ec;
  stdfs::directory_iterator it(conversation_dir, ec);
  if (ec) return;
  std::vector<std::pair<stdfs::path, stdfs::file_time_type>> folders;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code item_ec;
    if (!it->is_directory(item_ec) || item_ec) continue;
    const auto mtime = it->last_write_time(item_ec);
    if (item_ec) continue;
    folders.emplace_back(it->path(), mtime);
  }
  // Returning here also keeps the unsigned subtraction below from wrapping.
  if (folders.size() <= kTurnCheckpointsKept) return;
  // Oldest first, so the excess sits at the front: with 23 folders it is 3, and indexes 0 to 2 are
  // removed.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto excess = folders.size() - kTurnCheckpointsKept;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rm_ec;
    stdfs::remove_all(folders[i].first, rm_ec);
  }
}

Result<std::size_t> record_turn_files(const stdfs::path& data_dir, std::string_view conversation_id,
                                      std::string_view turn_id, const std::vector<std::string>& paths) {
  VF_TRY(const auto turn_dir, checkpoint_dir(data_dir, conversation_id, turn_id));
  const auto blobs = turn_dir / "blobs";
  if (auto made = fs::create_dirs(blobs); !made)
    return failf("Failed to create checkpoint directory: {}", made.error());

  auto index = load_checkpoint_index(turn_dir);
  std::size_t appended = 0;
  for (const auto& path : paths) {
    // The first record of a path wins, since a later one could hold content the turn has already
    // changed. Entries added by this loop count too, so a path listed twice is stored once.
    const bool known = std::any_of(index.entries.begin(), index.entries.end(),
                                   [&](const CheckpointEntry& e) { return e.path == path; });
    if (known) continue;
    CheckpointEntry entry{path, false, std::nullopt, false};
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) {
      // Absent (or unreadable metadata): a restore deletes whatever appears here.
    } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxCheckpointFileBytes) {
      // A file of exactly 5,242,880 bytes is still copied; one byte more lands here. The entry is
      // kept without a blob so that a restore reports the path as skipped.
      entry.existed = true;
      entry.skipped_too_large = true;
    } else {
      entry.existed = true;
      // Numbered by position in the index, so absent and skipped paths use up numbers too: the
      // third entry gets "2.blob" even if it is the first one copied.
      const auto name = blob_name(index.entries.size());
      std::error_code ec;
      // Overwriting is needed because a call that failed before its index write can leave blobs
      // under numbers that are used again.
      stdfs::copy_file(path, blobs / name, stdfs::copy_options::overwrite_existing, ec);
      // The copy takes the user's file mode; the snapshot itself stays private.
      if (!ec) stdfs::permissions(blobs / name, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
      if (ec) return failf("Failed to snapshot {}: {}", path, ec.message());
      entry.blob = name;
    }
    index.entries.push_back(std::move(entry));
    ++appended;
  }
  // Written after all the copies, so the index never names a blob still to be copied. A failed
  // copy returns earlier and leaves the previous index in place.
  VF_TRY_VOID(write_checkpoint_index(turn_dir, index));
  prune_turn_checkpoints(turn_dir.parent_path());
  return appended;
}

// Follows index order and stops at the first failure; paths handled before it stay changed, and
// the caller gets only the error. The checkpoint is not removed, so a turn can be restored again.
Result<CheckpointRestoreResult> restore_turn_files(const stdfs::path& data_dir, std::string_view conversation_id,
                                                   std::string_view turn_id) {
  VF_TRY(const auto turn_dir, checkpoint_dir(data_dir, conversation_id, turn_id));
  std::error_code ec;
  if (!stdfs::is_directory(turn_dir, ec)) return fail(kNoCheckpoint);
  const auto index = load_checkpoint_index(turn_dir);
  if (index.entries.empty()) return fail(kNoCheckpoint);

  CheckpointRestoreResult out;
  for (const auto& entry : index.entries) {
    // NOLINTNEXTLINE(bugprone-branch-clone): a file too large to keep and one with no copy kept are both skipped
    if (entry.skipped_too_large) {
      out.skipped.push_back(entry.path);
    } else if (!entry.existed) {
      if (has_nul(entry.path)) return failf("Failed to remove {}: {}", entry.path, kNulInPath);
      if (::unlink(entry.path.c_str()) != 0) {
        const int err = errno;
        // Both codes mean the path is already gone (ENOTDIR: a parent is no longer a directory),
        // and it still counts as deleted.
        if (err != ENOENT && err != ENOTDIR) return failf("Failed to remove {}: {}", entry.path, std::strerror(err));
      }
      out.deleted.push_back(entry.path);
    } else if (entry.blob) {
      if (has_nul(entry.path)) return failf("Failed to restore {}: {}", entry.path, kNulInPath);
      const stdfs::path target(entry.path);
      if (target.has_parent_path()) {
        if (auto made = fs::create_dirs(target.parent_path(), fs::kUserDirMode); !made)
          return failf("Failed to recreate {}: {}", entry.path, made.error());
      }
      // The user's file keeps its own mode, not the snapshot's.
      auto bytes = fs::read_file(turn_dir / "blobs" / *entry.blob);
      if (!bytes) return failf("Failed to restore {}: {}", entry.path, bytes.error());
      if (auto written = fs::atomic_write(target, *bytes, fs::FileMode::keep_existing()); !written)
        return failf("Failed to restore {}: {}", entry.path, written.error());
      out.restored.push_back(entry.path);
    } else {
      out.skipped.push_back(entry.path);
    }
  }
  return out;
}

// Counts entries, not copies, so absent and too-large paths are included. A missing folder gives
// 0, where a restore gives an error.
Result<std::size_t> turn_file_count(const stdfs::path& data_dir, std::string_view conversation_id,
                                    std::string_view turn_id) {
  VF_TRY(const auto turn_dir, checkpoint_dir(data_dir, conversation_id, turn_id));
  std::error_code ec;
  if (!stdfs::is_directory(turn_dir, ec)) return std::size_t{0};
  return load_checkpoint_index(turn_dir).entries.size();
}

}  // namespace vf::turns
