// The front-end's workspace commands: the current workspace (memory only), path status, the
// managed per-chat workspaces and a workspace's permission policy file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::workspace {

class WorkspaceState {
 public:
  std::optional<std::string> get() const;
  // Canonical, existing directory; "Invalid path: {os error}" or "Path is not a directory".
  Status set(const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

struct WorkspacePathStatus {
  bool exists = false;
  bool is_directory = false;
};
// "Failed to check folder: {os error}" for failures other than a missing path.
Result<WorkspacePathStatus> workspace_path_status(std::string_view path);
nlohmann::ordered_json to_json(const WorkspacePathStatus& status);

// The trimmed id, or "Conversation id is required." / "Conversation id is not a safe workspace
// identifier.".
Result<std::string> validate_conversation_id(std::string_view id);

// `chats_root` is the app data folder's workspaces/chats.
Result<std::string> ensure_managed_chat_workspace(const std::filesystem::path& chats_root, std::string_view id);
// Removes the folder only when `workspace_path` is this conversation's own folder and that folder
// is a real directory (never a link: what a link names is not ours to delete).
Status delete_managed_chat_workspace(const std::filesystem::path& chats_root, std::string_view id,
                                     std::string_view workspace_path);
std::filesystem::path managed_chats_root();

inline constexpr std::uint64_t kPermissionPolicyMaxBytes = 256000;

// {"status":"missing"} | {"status":"loaded","contents":..} | {"status":"rejected","reason":..}
nlohmann::ordered_json read_workspace_permission_policy_file(std::string_view workspace_path);

}  // namespace vf::workspace
