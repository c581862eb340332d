#include "workspace/internal/workspace_state.hpp"

#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace vf::workspace {

using text::is_valid_utf8;
using text::trim;
using text::trim_end;
using text::utf8_lossy;
namespace {

namespace stdfs = std::filesystem;

std::string lossy(const stdfs::path& p) { return utf8_lossy(p.string()); }

bool is_under(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Component-wise equality: repeated and trailing separators do not matter, case does.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  auto parts = [](const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty() && c != ".") out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

nlohmann::ordered_json rejected(const char* reason) { return {{"status", "rejected"}, {"reason", reason}}; }

}  // namespace

std::optional<std::string> WorkspaceState::get() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status WorkspaceState::set(const std::string& path) {
  std::error_code ec;
  auto canonical = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return fail("Invalid path: " + fs::os_error_text(ec));
  if (!stdfs::is_directory(canonical, ec)) return fail("Path is not a directory");
  auto text = lossy(canonical);
  std::lock_guard lock(mutex_);
  current_ = std::move(text);
  return {};
}

Result<WorkspacePathStatus> workspace_path_status(std::string_view path) {
  auto trimmed = trim(path);
  if (trimmed.empty()) return WorkspacePathStatus{};
  struct stat st {};
  if (::stat(std::string(trimmed).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return WorkspacePathStatus{};
    return fail("Failed to check folder: " + fs::os_error_text(errno));
  }
  return WorkspacePathStatus{true, S_ISDIR(st.st_mode)};
}

nlohmann::ordered_json to_json(const WorkspacePathStatus& status) {
  return {{"exists", status.exists}, {"isDirectory", status.is_directory}};
}

Result<std::string> validate_conversation_id(std::string_view id) {
  auto trimmed = std::string(trim(id));
  if (trimmed.empty()) return fail("Conversation id is required.");
  if (trimmed.find_first_of("/\\") != std::string::npos || trimmed == "." || trimmed.find("..") != std::string::npos)
    return fail("Conversation id is not a safe workspace identifier.");
  return trimmed;
}

stdfs::path managed_chats_root() { return paths::app_data_dir() / "workspaces" / "chats"; }

Result<std::string> ensure_managed_chat_workspace(const stdfs::path& chats_root, std::string_view id) {
  VF_TRY(auto name, validate_conversation_id(id));
  auto folder = chats_root / name;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail("Failed to create managed chat workspace: " + fs::os_error_text(ec));
  if (!stdfs::is_directory(folder, ec))
    return fail("Failed to create managed chat workspace: " + fs::os_error_text(EEXIST));
  return lossy(folder);
}

Status delete_managed_chat_workspace(const stdfs::path& chats_root, std::string_view id,
                                     std::string_view workspace_path) {
  VF_TRY(auto name, validate_conversation_id(id));
  auto requested_text = std::string(trim(workspace_path));
  if (requested_text.empty()) return fail("Workspace path is required.");
  const stdfs::path requested(requested_text);
  const auto expected = chats_root / name;
  auto canonical_or_same = [](const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(stdfs::absolute(p, ec), ec);
    return ec ? p : c;
  };
  constexpr auto kNotManaged = "Refusing to delete a workspace that is not managed by this chat.";
  if (!same_path(canonical_or_same(requested), canonical_or_same(expected))) return fail(kNotManaged);
  std::error_code ec;
  // A link at either name is refused: its target is not a folder this chat owns.
  if (stdfs::is_symlink(stdfs::symlink_status(expected, ec)) || stdfs::is_symlink(stdfs::symlink_status(requested, ec)))
    return fail(kNotManaged);
  auto st = stdfs::status(requested, ec);
  if (ec || !stdfs::exists(st)) return {};
  if (!stdfs::is_directory(st)) return fail("Managed chat workspace path is not a directory.");
  stdfs::remove_all(requested, ec);
  if (ec) return fail("Failed to delete managed chat workspace: " + fs::os_error_text(ec));
  return {};
}

nlohmann::ordered_json read_workspace_permission_policy_file(std::string_view workspace_path) {
  auto trimmed = std::string(trim(workspace_path));
  if (trimmed.empty()) return rejected("invalid_workspace");
  const stdfs::path given(trimmed);
  auto last = given.filename().string();
  if (last.empty()) last = given.parent_path().filename().string();
  const bool names_settings_folder = last == ".veldrafenn" || last == ".veldraorlix";
  std::error_code ec;
  auto root = stdfs::canonical(given, ec);
  if (ec || !stdfs::is_directory(root, ec)) return rejected("invalid_workspace");

  stdfs::path file;
  if (names_settings_folder) {
    file = root / "permissions.json";
  } else {
    const auto current = root / ".veldrafenn";
    const auto target = current / "permissions.json";
    const auto legacy = root / ".veldraorlix";
    if (stdfs::exists(stdfs::symlink_status(target, ec))) {
      file = target;
    } else {
      file = legacy / "permissions.json";
      std::error_code a, b;
      if (stdfs::is_directory(stdfs::symlink_status(legacy, a)) && !stdfs::exists(stdfs::symlink_status(current, b))) {
        std::error_code rename_ec;
        stdfs::rename(legacy, current, rename_ec);
        if (!rename_ec) file = target;
      }
    }
  }

  auto link_status = stdfs::symlink_status(file, ec);
  if (ec || !stdfs::exists(link_status)) {
    if (!stdfs::exists(link_status) && (!ec || ec == std::errc::no_such_file_or_directory))
      return {{"status", "missing"}};
    return rejected("unreadable");
  }
  auto canonical = stdfs::canonical(file, ec);
  if (ec) return rejected("unreadable");
  if (!is_under(canonical, root)) return rejected("outside_workspace");
  auto st = stdfs::status(canonical, ec);
  if (ec) return rejected("unreadable");
  if (!stdfs::is_regular_file(st)) return rejected("not_a_file");
  auto size = stdfs::file_size(canonical, ec);
  if (ec) return rejected("unreadable");
  if (size > kPermissionPolicyMaxBytes) return rejected("too_large");
  auto text = fs::read_file(canonical);
  if (!text || !is_valid_utf8(*text)) return rejected("unreadable");
  if (text->size() > kPermissionPolicyMaxBytes) return rejected("too_large");
  return {{"status", "loaded"}, {"contents", std::move(*text)}};
}

}  // namespace vf::workspace
