// One root at a time: what state its old and new folders are in, and the move itself.
#pragma once

#include <cstdint>
#include <functional>

#include "migration/internal/plan.hpp"

namespace vf::migration {

enum class RootState : std::uint8_t { NothingToMove, MoveToNew, MoveIntoEmptyNew, AlreadyMoved, FinishVerifiedCopy };

// Refuses a link at `path` (never followed); a missing path passes.
Status ensure_not_link(const stdfs::path& path);
// A missing path holds nothing; a folder holds data when it lists anything; a file when it is not
// empty, or at all when `count_empty_files` is set. Links are refused.
Result<bool> path_has_data(const stdfs::path& path, bool count_empty_files);
Result<bool> new_root_has_data(const RootPair& root);

MigrationResult<RootState> classify_root(const RootPair& root, const stdfs::path& new_journal_dir, bool resumed);

// The checks run right before a copy that takes a while (predecessor closed, local AI stopped).
using PreMoveCheck = std::function<MigrationStatus()>;

MigrationStatus transfer_root(const RootPair& root, RootState state, const stdfs::path& copy_verified_marker,
                              const stdfs::path& delete_intents, const PreMoveCheck& checks);

Status remove_empty_placeholder(const stdfs::path& path);
Status rename_root(const RootPair& root);

}  // namespace vf::migration
