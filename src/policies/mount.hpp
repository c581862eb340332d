// Mount allowlist: which host folders agents may reach and which names are never exposed.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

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

// Names that are never exposed, whatever the policy says (compared lower-cased, anywhere in a
// path: ".env" also catches ".envrc"; ".docker/config.json" only with a forward slash).
inline constexpr std::array<std::string_view, 15> kSensitiveNames = {
    ".ssh",        ".gnupg", ".aws",   ".azure", ".kube",  ".docker/config.json",
    "credentials", ".env",   ".netrc", ".npmrc", "id_rsa", "id_ed25519",
    "private_key", ".pem",   ".key"};

// True when the lower-cased path text contains one of the sensitive names.
bool is_sensitive_path(std::string_view path);

// True when the lower-cased path text contains one of the patterns, each trimmed and lower-cased
// (blank ones skipped). Patterns are plain texts, not globs.
bool matches_blocked_pattern(const std::filesystem::path& path, const std::vector<std::string>& patterns);

// Sensitive or blocked, judged on the text and, when the path exists, on its canonical form.
bool is_path_blocked(std::string_view path, const MountAllowlist& policy);

// Fails with "Path '{path}' matches a blocked pattern" when the path is sensitive or matches a
// pattern.
Status check_path_not_blocked(const std::filesystem::path& path, const std::vector<std::string>& patterns);

// The canonical form of a path that is not blocked (before and after canonicalization), exists,
// and lies under an allowed root (component by component; "*" allows everything). Failures:
// "Path '{}' matches a blocked pattern", "Cannot resolve path '{}': {os error}",
// "Path '{canonical}' is not under any allowed root". Roots that do not resolve are skipped;
// read_write is not looked at.
Result<std::string> resolve_allowed_root(std::string_view path, const MountAllowlist& policy);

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
