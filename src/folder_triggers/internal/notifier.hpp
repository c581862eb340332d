// A recursive folder notifier over inotify(7): one watch per folder of the tree, folders that
// appear later are watched as they appear, and a kernel queue overflow or an exhausted watch limit
// is reported as `overflow` so that the reader falls back to a full comparison. The inotify
// descriptor is read through an Asio stream descriptor on the given executor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::folder_triggers {

struct FolderEvent {
  std::vector<std::filesystem::path> paths;  // absolute paths the reports concern
  bool overflow = false;                     // some reports were lost: compare everything
};

// One read of inotify reports: the affected paths (the watched folder joined with the reported
// name), the new folders among them, and whether the kernel dropped reports. `dirs` maps watch
// descriptors to their folders; a descriptor whose watch has ended is removed from it.
struct InotifyReports {
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> new_folders;
  bool overflow = false;
};
InotifyReports parse_inotify_reports(std::span<const char> bytes, std::unordered_map<int, std::filesystem::path>& dirs);

class FolderNotifier {
 public:
  // Called on a runtime thread for each batch of reports; must not block.
  using Callback = std::function<void(FolderEvent)>;

  // Errors: "Failed to start folder watcher: {cause}", "Failed to watch {path}: {cause}".
  static Result<std::unique_ptr<FolderNotifier>> watch(const std::filesystem::path& root, Callback callback,
                                                       const async::Executor& executor);
  ~FolderNotifier();  // stops the reports; no callback runs after it returns
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  struct Impl;

 private:
  explicit FolderNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vf::folder_triggers
