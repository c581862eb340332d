// Mount allowlist: which host folders agents may reach and which names are never exposed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vf::policies
