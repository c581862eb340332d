// Which files a command created, changed or deleted: metadata snapshots of the writable roots
// taken before and after it, compared by size and modification time. Contents are never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "records/workspace.hpp"

namespace vf::shell {

struct FileStamp {
  std::uint64_t size = 0;
  // Last-write time since 1970 in seconds and nanoseconds; 0 before it.
  std::uint64_t modified_seconds = 0;
  std::uint32_t modified_nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

// Keys: the path relative to its root when the root is the workspace or inside it, else the
// absolute path; "/" separators.
using WorkspaceSnapshot = std::unordered_map<std::string, FileStamp>;

// Heavy folders a snapshot skips unless the command names them.
inline constexpr std::string_view kSnapshotSkipDirs[] = {
    ".git", "node_modules", "target", "dist", "build", "coverage", "out", ".next", ".nuxt", ".turbo", ".cache"};
inline constexpr std::size_t kMaxChangedFiles = 200;

std::set<std::string> snapshot_ignore_set(std::string_view command);

// Walks the read-write access roots (the workspace root when none), links not followed.
// Fails with the I/O error of a file whose size and time cannot be read.
Result<WorkspaceSnapshot> snapshot_workspace_files(const std::string& workspace_root,
                                                   const std::vector<records::WorkspaceAccessRootPayload>& roots,
                                                   const std::set<std::string>& mentioned);

Result<WorkspaceSnapshot> snapshot_if_tracking(const std::string& workspace_root,
                                               const std::vector<records::WorkspaceAccessRootPayload>& roots,
                                               std::string_view command);

// Created, modified and deleted keys in byte order, at most 200.
std::vector<std::string> changed_files_between(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after);

}  // namespace vf::shell
