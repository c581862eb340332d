/*
 * Decides which host paths may be exposed, by testing path text against forbidden names and
 * canonical paths against allowed roots. The name checks are substring searches on lower-cased
 * text, while the root check compares path components. Callers take a copy of the allowlist from
 * MountPolicyState and pass it to the check functions, which hold no state of their own. Lists
 * given to replace are normalized before they come into force.
 */
#include "policies/mount.hpp"

#include <iterator>
#include <system_error>
#include <unordered_set>

#include "core/fs.hpp"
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
    // Repeats are detected on the trimmed text and the first entry wins with its access flag: "/a"
    // read-only followed by "/a " read-write stays read-only. The comparison is textual, so "/a"
    // and "/a/" both remain.
    if (path.empty() || !seen.insert(path).second) continue;
    std::optional<std::string> desc;
    if (root.description) {
      auto d = text::trim(*root.description);
      if (!d.empty()) desc = std::string(d);
    }
    out.allowed_roots.push_back({std::move(path), root.read_write, std::move(desc)});
  }
  // A root that already names this folder is kept as given, even if read-only. A "*" root does not
  // count as naming it, so the folder is still appended.
  if (!seen.contains(workspaces_dir))
    out.allowed_roots.push_back({workspaces_dir, true, std::string(kManagedWorkspacesDescription)});
  std::unordered_set<std::string> seen_patterns;
  for (const auto& p : in.blocked_patterns) {
    std::string t(text::trim(p));
    // Repeats are compared with case intact, so ".SSH" and ".ssh" are both kept; matching
    // lower-cases them later.
    if (t.empty() || !seen_patterns.insert(t).second) continue;
    out.blocked_patterns.push_back(std::move(t));
  }
  return out;
}

bool is_sensitive_path(std::string_view path) {
  const std::string lower = text::unicode_lower(path);
  // The names are matched anywhere in the text, not per component: "/home/u/my.keyboard" is
  // sensitive because it contains ".key".
  for (const auto name : kSensitiveNames)
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

bool matches_blocked_pattern(const std::filesystem::path& path, const std::vector<std::string>& patterns) {
  const std::string lower = text::unicode_lower(fs::path_to_string_lossy(path));
  for (const auto& pattern : patterns) {
    const std::string p = text::unicode_lower(text::trim(pattern));
    // An empty pattern would be found in every string and block every path, hence the test before
    // the search.
    if (!p.empty() && lower.find(p) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool blocked_text(const std::string& path, const std::vector<std::string>& patterns) {
  return is_sensitive_path(path) || matches_blocked_pattern(std::filesystem::path(path), patterns);
}

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path, std::error_code& ec) {
  // canonical resolves symbolic links and fails if a component does not exist. The error_code
  // overload hands the reason back through `ec` instead of throwing.
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Whether `target` equals `root` or lies below it, compared component by component.
bool is_under(const std::filesystem::path& target, const std::filesystem::path& root) {
  // Walking components keeps "/data/ws2" from counting as below "/data/ws", which a plain text
  // prefix test would accept.
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    // The end test must come before the dereference: for target "/data" and root "/data/ws" the
    // target runs out first, and the answer is false.
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

bool is_path_blocked(std::string_view path, const MountAllowlist& policy) {
  const std::string text(path);
  if (blocked_text(text, policy.blocked_patterns)) return true;
  std::error_code ec;
  // A harmless-looking link can lead to a folder such as ".ssh", so the resolved path is judged
  // too. A path that does not resolve rests on the text check above.
  const auto real = canonical_or_none(std::filesystem::path(text), ec);
  return real && blocked_text(fs::path_to_string_lossy(*real), policy.blocked_patterns);
}

Status check_path_not_blocked(const std::filesystem::path& path, const std::vector<std::string>& patterns) {
  const std::string text = fs::path_to_string_lossy(path);
  if (is_sensitive_path(text) || matches_blocked_pattern(path, patterns))
    return failf("Path '{}' matches a blocked pattern", text);
  return {};
}

Result<std::string> resolve_allowed_root(std::string_view path, const MountAllowlist& policy) {
  const std::filesystem::path given{std::string(path)};
  VF_TRY_VOID(check_path_not_blocked(given, policy.blocked_patterns));
  std::error_code ec;
  const auto real = canonical_or_none(given, ec);
  if (!real) {
    return failf("Cannot resolve path '{}': {}", path, fs::os_error_text(ec));
  }
  VF_TRY_VOID(check_path_not_blocked(*real, policy.blocked_patterns));
  const std::string real_text = fs::path_to_string_lossy(*real);
  for (const auto& root : policy.allowed_roots) {
    // "*" is honoured after both blocked checks, so it lifts the root restriction but not the
    // forbidden names.
    if (root.path == "*") return real_text;
    std::error_code root_ec;
    // The root is canonicalized as well, so that a root reached through a link compares in the
    // same form as the target.
    const auto root_real = canonical_or_none(std::filesystem::path(root.path), root_ec);
    if (root_real && is_under(*real, *root_real)) return real_text;
  }
  return failf("Path '{}' is not under any allowed root", real_text);
}

async::Task<MountAllowlist> MountPolicyState::read() {
  auto guard = co_await lock_.read();
  // The copy is made while the read guard is still held, so the caller can use it without a lock.
  co_return allowlist_;
}

async::Task<void> MountPolicyState::replace(const MountAllowlist& allowlist) {
  // workspaces_dir_ is not changed after construction and can be read without the lock.
  // `allowlist` is a reference, so it must stay alive until the task has run.
  auto normalized = normalize_mount_allowlist(workspaces_dir_, allowlist);
  auto guard = co_await lock_.write();
  allowlist_ = std::move(normalized);
}

}  // namespace vf::policies
