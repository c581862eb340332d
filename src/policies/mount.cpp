#include "policies/mount.hpp"

#include <unordered_set>

#include "core/text.hpp"

namespace vf::policies {

MountAllowlist startup_mount_allowlist(const std::string& workspaces_dir) {
  MountAllowlist a;
  a.allowed_roots.push_back({workspaces_dir, true, std::string(kManagedWorkspacesDescription)});
  a.blocked_patterns = {".ssh", ".gnupg", ".aws", ".env", "credentials", "private_key", "id_rsa", "id_ed25519"};
  return a;
}

MountAllowlist normalize_mount_allowlist(const std::string& workspaces_dir, const MountAllowlist& in) {
  MountAllowlist out;
  std::unordered_set<std::string> seen;
  for (const auto& root : in.allowed_roots) {
    std::string path(text::trim(root.path));
    if (path.empty() || !seen.insert(path).second) continue;
    std::optional<std::string> desc;
    if (root.description) {
      auto d = text::trim(*root.description);
      if (!d.empty()) desc = std::string(d);
    }
    out.allowed_roots.push_back({std::move(path), root.read_write, std::move(desc)});
  }
  if (!seen.contains(workspaces_dir))
    out.allowed_roots.push_back({workspaces_dir, true, std::string(kManagedWorkspacesDescription)});
  std::unordered_set<std::string> seen_patterns;
  for (const auto& p : in.blocked_patterns) {
    std::string t(text::trim(p));
    if (t.empty() || !seen_patterns.insert(t).second) continue;
    out.blocked_patterns.push_back(std::move(t));
  }
  return out;
}

async::Task<MountAllowlist> MountPolicyState::read() {
  auto guard = co_await lock_.read();
  co_return allowlist_;
}

async::Task<void> MountPolicyState::replace(const MountAllowlist& allowlist) {
  auto normalized = normalize_mount_allowlist(workspaces_dir_, allowlist);
  auto guard = co_await lock_.write();
  allowlist_ = std::move(normalized);
}

}  // namespace vf::policies
