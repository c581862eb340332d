/*
 * Turns inotify records into FolderEvent callbacks. FolderNotifier::watch opens the descriptor,
 * watches the root and the folders below it, and starts a loop: read_next waits for data, handle
 * parses it, adds watches for new folders and calls back, then read_next runs again. Adding a
 * watch fills `dirs`; parsing uses it to build paths and removes ended watches. Where both mutexes
 * are held, `calling` is taken before `mu`, since the other order could deadlock stop against
 * handle.
 */
#include "folder_triggers/internal/notifier.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/fs.hpp"

namespace vf::folder_triggers {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

InotifyReports parse_inotify_reports(std::span<const char> bytes,
                                     std::unordered_map<int, std::filesystem::path>& dirs) {
  InotifyReports out;
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= bytes.size()) {
    inotify_event e;
    // Copied out because the byte buffer promises no alignment for the struct. A record is a
    // 16-byte header plus `e.len` bytes of padded name, so with a length of 16 the next record
    // begins 32 bytes on.
    std::memcpy(&e, bytes.data() + off, sizeof e);
    const char* name = bytes.data() + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + e.len;
    if (off > bytes.size()) break;
    // Tested before the lookup, since an overflow record carries descriptor -1 and would be
    // skipped as unknown.
    if (e.mask & IN_Q_OVERFLOW) {
      out.overflow = true;
      continue;
    }
    auto dir = dirs.find(e.wd);
    if (dir == dirs.end()) continue;
    if (e.mask & IN_IGNORED) {
      dirs.erase(dir);
      continue;
    }
    // A zero length means that the report concerns the watched folder itself; strnlen cuts the
    // zero padding off a name.
    const auto path = e.len > 0 ? dir->second / std::string(name, ::strnlen(name, e.len)) : dir->second;
    out.paths.push_back(path);
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) out.new_folders.push_back(path);
  }
  return out;
}

struct FolderNotifier::Impl : std::enable_shared_from_this<FolderNotifier::Impl> {
  std::mutex mu;  // guards everything below; the callback runs outside it but under `calling`
  // Held during a callback, so the callback must not destroy its own notifier: stop would wait for
  // a lock its own thread holds.
  std::mutex calling;
  boost::asio::posix::stream_descriptor stream;
  std::unordered_map<int, std::filesystem::path> dirs;
  Callback callback;
  bool stopped = false;
  std::array<char, std::size_t{64} * 1024> buffer{};

  Impl(const async::Executor& ex, int fd, Callback cb) : stream(ex, fd), callback(std::move(cb)) {}

  // Watches dir and every folder below it (links not followed); false when the watch limit or
  // memory ran out on the way.
  bool add_tree(const std::filesystem::path& dir) {
    // Needs `mu` held. The watch comes before the listing, so that a folder created meanwhile is
    // either listed or reported.
    const int wd = inotify_add_watch(stream.native_handle(), dir.c_str(), kMask | IN_DONT_FOLLOW);
    // Other errors, such as a folder that is already gone, do not make the tree count as
    // incomplete.
    if (wd < 0) return errno != ENOSPC && errno != ENOMEM;
    // A folder moved within the tree keeps its descriptor, so this replaces its old path with the
    // new one.
    dirs[wd] = dir;
    bool complete = true;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return true;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // The recursive call stands left of `&&`, so the remaining folders are still tried after one
      // has failed.
      if (it->symlink_status(sec).type() == std::filesystem::file_type::directory)
        complete = add_tree(it->path()) && complete;
    }
    return complete;
  }

  void read_next() {
    std::lock_guard lock(mu);
    if (stopped) return;
    // The handler holds a shared pointer, which keeps the buffer alive until the read ends even if
    // the notifier is gone.
    stream.async_read_some(boost::asio::buffer(buffer),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                             if (ec) return;  // closed, or the descriptor failed: no more reports
                             self->handle(n);
                             self->read_next();
                           });
  }

  void handle(std::size_t n) {
    FolderEvent event;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      auto reports = parse_inotify_reports(std::span<const char>(buffer.data(), n), dirs);
      event.overflow = reports.overflow;
      event.paths = std::move(reports.paths);
      // New folders: watched with everything already in them (files written before their watch
      // existed are found by the comparison the report leads to).
      for (const auto& folder : reports.new_folders)
        if (!add_tree(folder)) event.overflow = true;
    }
    if (event.paths.empty() && !event.overflow) return;
    std::lock_guard call(calling);
    // stop may have run since `mu` was released above, so the flag is read again.
    if (!stopped_flag()) callback(std::move(event));
  }

  bool stopped_flag() {
    std::lock_guard lock(mu);
    return stopped;
  }

  void stop() {
    std::lock_guard call(calling);  // waits for a running callback
    std::lock_guard lock(mu);
    stopped = true;
    boost::system::error_code ignored;
    stream.close(ignored);
  }
};

Result<std::unique_ptr<FolderNotifier>> FolderNotifier::watch(const std::filesystem::path& root, Callback callback,
                                                              const async::Executor& executor) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return failf("Failed to start folder watcher: {}", std::strerror(errno));
  auto impl = std::make_shared<Impl>(executor, fd, std::move(callback));
  bool complete = true;
  {
    std::lock_guard lock(impl->mu);
    // Unlike add_tree, this follows links, so the root may itself be a link to a folder.
    const int wd = inotify_add_watch(fd, root.c_str(), kMask);
    if (wd < 0) {
      // Saved first, because building the message could change errno.
      const int err = errno;
      return failf("Failed to watch {}: {}", fs::path_to_string_lossy(root), std::strerror(err));
    }
    impl->dirs[wd] = root;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (!ec) {
      for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (it->symlink_status(sec).type() == std::filesystem::file_type::directory)
          complete = impl->add_tree(it->path()) && complete;
      }
    }
  }
  impl->read_next();
  if (!complete) {
    // Part of the tree is not watched: let the reader compare everything once.
    boost::asio::post(executor, [impl] {
      std::lock_guard call(impl->calling);
      if (!impl->stopped_flag()) impl->callback(FolderEvent{{}, true});
    });
  }
  return std::unique_ptr<FolderNotifier>(new FolderNotifier(std::move(impl)));
}

FolderNotifier::~FolderNotifier() {
  if (impl_) impl_->stop();
}

}  // namespace vf::folder_triggers
