// Mount allowlist: which host folders agents may reach and which names are never exposed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"

namespace vf::policies {

inline constexpr std::string_view kManagedWorkspacesDescription = "Managed agent workspaces";

struct AllowedRoot {
  std::string path;  // "*" stands for every path
  bool read_write = false;
  std::optional<std::string> description;
  bool operator==(const AllowedRoot&) const = default;
};
VF_JSON_RECORD(AllowedRoot, VF_FIELD(path), VF_FIELD(read_write), VF_OPTIONAL(description));

struct MountAllowlist {
  std::vector<AllowedRoot> allowed_roots;
  std::vector<std::string> blocked_patterns;
  bool operator==(const MountAllowlist&) const = default;
};
VF_JSON_RECORD(MountAllowlist, VF_FIELD(allowed_roots), VF_FIELD(blocked_patterns));

// The allowlist in force at start-up: the managed workspaces folder read-write and the
// default blocked patterns.
MountAllowlist startup_mount_allowlist(const std::string& workspaces_dir);

// Roots trimmed, blank and repeated paths dropped, blank descriptions cleared, the managed
// workspaces folder appended when no root names it; patterns trimmed, blank and repeated
// ones dropped (first occurrence order is kept).
MountAllowlist normalize_mount_allowlist(const std::string& workspaces_dir, const MountAllowlist& in);

// The managed mount policy: the managed workspaces folder and the allowlist in force.
class MountPolicyState {
 public:
  explicit MountPolicyState(std::string workspaces_dir)
      : workspaces_dir_(std::move(workspaces_dir)), allowlist_(startup_mount_allowlist(workspaces_dir_)) {}

  const std::string& workspaces_dir() const { return workspaces_dir_; }
  // A copy of the allowlist in force.
  async::Task<MountAllowlist> read();
  // Normalizes outside the lock, then replaces the allowlist whole.
  async::Task<void> replace(const MountAllowlist& allowlist);

 private:
  std::string workspaces_dir_;
  async::AsyncRwLock lock_;
  MountAllowlist allowlist_;
};

}  // namespace vf::policies
