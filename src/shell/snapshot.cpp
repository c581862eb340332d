#include "shell/snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/text/command_line.hpp"

namespace vf::shell {
namespace stdfs = std::filesystem;
namespace {

// Canonical form when it exists, the path itself when only its metadata can be read, else none.
std::optional<stdfs::path> stat_path(const stdfs::path& path) {
  std::error_code ec;
  auto canonical = stdfs::canonical(path, ec);
  if (!ec) return canonical;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return path;
  return std::nullopt;
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<std::string_view> skip_name(std::string_view name) {
  for (auto dir : kSnapshotSkipDirs) {
    if (text::iequals_ascii(name, dir)) return dir;
  }
  return std::nullopt;
}

std::string key_text(const stdfs::path& p) {
  auto s = text::utf8_lossy(p.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Records the files below `root` into `out` (relative paths).
Status walk_root(const stdfs::path& root, const std::set<std::string>& mentioned,
                 std::vector<std::pair<stdfs::path, FileStamp>>& out) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const auto& entry = *it;
    std::error_code type_ec;
    const auto link = entry.is_symlink(type_ec);
    const bool dir = !link && entry.is_directory(type_ec);
    if (dir) {
      if (auto name = skip_name(entry.path().filename().native()); name && !mentioned.contains(std::string(*name)))
        it.disable_recursion_pending();
      continue;
    }
    if (link) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      return fail(fs::os_error_text(errno));
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
      stamp.modified_seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      stamp.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    auto rel = entry.path().lexically_relative(root);
    if (rel.empty()) rel = entry.path();
    out.emplace_back(std::move(rel), stamp);
  }
  return {};
}

}  // namespace

std::set<std::string> snapshot_ignore_set(std::string_view command) {
  std::set<std::string> mentioned;
  for (const auto& word : text::split_shell_words(command)) {
    std::size_t start = 0;
    while (start <= word.size()) {
      const auto sep = word.find_first_of("/\\", start);
      const auto segment = std::string_view(word).substr(start, sep == std::string::npos ? sep : sep - start);
      if (auto name = skip_name(segment)) mentioned.emplace(*name);
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  }
  return mentioned;
}

Result<WorkspaceSnapshot> snapshot_workspace_files(const std::string& workspace_root,
                                                   const std::vector<records::WorkspaceAccessRootPayload>& roots,
                                                   const std::set<std::string>& mentioned) {
  const auto base = stat_path(workspace_root).value_or(stdfs::path(workspace_root));
  std::vector<stdfs::path> collected;
  for (const auto& root : roots) {
    if (!root.read_write) continue;
    if (auto p = stat_path(std::string(text::trim(root.path)))) collected.push_back(std::move(*p));
  }
  if (collected.empty()) collected.push_back(stat_path(base).value_or(base));
  std::sort(collected.begin(), collected.end());
  std::vector<stdfs::path> accepted;
  for (auto& root : collected) {
    const bool covered = std::any_of(accepted.begin(), accepted.end(),
                                     [&](const auto& a) { return is_within(root, a); });
    if (!covered) accepted.push_back(std::move(root));
  }
  WorkspaceSnapshot snapshot;
  for (const auto& root : accepted) {
    std::vector<std::pair<stdfs::path, FileStamp>> records;
    VF_TRY_VOID(walk_root(root, mentioned, records));
    const bool inside = is_within(root, base);
    for (auto& [rel, stamp] : records) {
      const auto key = inside ? rel : root / rel;
      snapshot[key_text(key)] = stamp;
    }
  }
  return snapshot;
}

Result<WorkspaceSnapshot> snapshot_if_tracking(const std::string& workspace_root,
                                               const std::vector<records::WorkspaceAccessRootPayload>& roots,
                                               std::string_view command) {
  return snapshot_workspace_files(workspace_root, roots, snapshot_ignore_set(command));
}

std::vector<std::string> changed_files_between(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after) {
  std::set<std::string> changed;
  for (const auto& [key, stamp] : after) {
    const auto it = before.find(key);
    if (it == before.end() || !(it->second == stamp)) changed.insert(key);
  }
  for (const auto& [key, stamp] : before) {
    if (!after.contains(key)) changed.insert(key);
  }
  std::vector<std::string> out;
  for (const auto& key : changed) {
    if (out.size() == kMaxChangedFiles) break;
    out.push_back(key);
  }
  return out;
}

}  // namespace vf::shell
