/*
 * Opens, creates and removes entries below a root folder, holding descriptors rather than full
 * paths so that a folder renamed or swapped during the work cannot redirect it. An operation on an
 * entry splits its path, walks to the parent folder and then acts on the last name relative to
 * that folder's descriptor. Failures come back as errno values. The check for where links lead is
 * separate: it lets the kernel resolve the whole path.
 */
#include "core/fs_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vf::fs {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An empty path gives an empty list, which stands for the root. Iterating "a/b/" yields a final
// empty part, so a trailing slash is refused like "..".
OsResult<std::vector<std::string>> components(const std::filesystem::path& rel) {
  std::vector<std::string> out;
  if (rel.empty()) return out;
  if (rel.is_absolute()) return std::unexpected(EINVAL);
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    out.push_back(name);
  }
  return out;
}

// Opens `name` in `dir` as a folder without following a link; ELOOP for a link, ENOTDIR for a file.
OsResult<Fd> open_child_dir(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR, so the entry
  // itself is examined to tell a link from a file. If that fails too, the first error stands.
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  return std::unexpected(err);
}

OsResult<Fd> walk(int root, const std::vector<std::string>& parts, std::size_t count, bool create, unsigned mode) {
  // Works on a duplicate, so the returned descriptor can be closed without closing the root; with
  // count 0 the duplicate itself is the result.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    auto next = open_child_dir(current.get(), parts[i]);
    if (!next && next.error() == ENOENT && create) {
      // EEXIST means someone else made the entry in between. Opening it again decides whether it
      // is a folder, and a link put there still fails.
      if (::mkdirat(current.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = open_child_dir(current.get(), parts[i]);
    }
    if (!next) return std::unexpected(next.error());
    // The assignment closes the parent's descriptor, so a deep path does not pile up open ones.
    current = std::move(*next);
  }
  return current;
}

// Unlinks a non-folder entry; EISDIR for a folder, success when nothing is there.
OsResult<void> unlink_non_dir(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? OsResult<void>{} : std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  // The entry may vanish between the look and the removal, which is the outcome wanted anyway.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

}  // namespace

// "a/b/c" gives "a/b" and "c"; a single "c" gives an empty parent, which open_dir takes as the
// root. An empty path is refused, since it has no last name.
OsResult<std::pair<std::filesystem::path, std::string>> split_parent(const std::filesystem::path& rel) {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(EINVAL);
  std::filesystem::path parent;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  return std::pair{parent, parts->back()};
}

OsResult<Beneath> Beneath::open(const std::filesystem::path& root, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(ec.value());
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Beneath out;
  out.root_ = root;
  out.root_fd_ = Fd(fd);
  return out;
}

OsResult<Fd> Beneath::open_dir(const std::filesystem::path& rel, bool create, unsigned mode) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  return walk(root_fd_.get(), *parts, parts->size(), create, mode);
}

OsResult<Fd> Beneath::create_file(const std::filesystem::path& rel, unsigned mode) const {
  auto split = split_parent(rel);
  if (!split) return std::unexpected(split.error());
  auto dir = open_dir(split->first, false);
  if (!dir) return std::unexpected(dir.error());
  const auto& name = split->second;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL makes the call fail on anything already there, a dangling link included. The file
  // starts private and gets its real mode from fchmod, which the umask does not affect.
  int fd = ::openat(dir->get(), name.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A fresh inode every time: no write lands in a file that is linked elsewhere or running.
    if (auto gone = unlink_non_dir(dir->get(), name); !gone) return std::unexpected(gone.error());
    // Tried once more only: if another process recreates the name in between, the caller gets
    // EEXIST.
    fd = ::openat(dir->get(), name.c_str(), kFlags, 0600);
  }
  if (fd < 0) return std::unexpected(errno);
  // Owned from here on, so the error return below closes it; errno is copied into the result
  // before that happens.
  Fd out(fd);
  if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
  return out;
}

OsResult<Fd> Beneath::open_file(const std::filesystem::path& rel) const {
  auto split = split_parent(rel);
  if (!split) return std::unexpected(split.error());
  auto dir = open_dir(split->first, false);
  if (!dir) return std::unexpected(dir.error());
  const int fd = ::openat(dir->get(), split->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Fd out(fd);
  struct stat st {};
  // Asks the open descriptor rather than the name, so the type checked is that of the very file
  // returned.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return out;
}

OsResult<void> Beneath::make_symlink(const std::filesystem::path& rel, const std::string& target) const {
  auto split = split_parent(rel);
  if (!split) return std::unexpected(split.error());
  auto dir = open_dir(split->first, false);
  if (!dir) return std::unexpected(dir.error());
  if (auto gone = unlink_non_dir(dir->get(), split->second); !gone) return std::unexpected(gone.error());
  if (::symlinkat(target.c_str(), dir->get(), split->second.c_str()) != 0) return std::unexpected(errno);
  return {};
}

OsResult<void> Beneath::remove_file(const std::filesystem::path& rel) const {
  auto split = split_parent(rel);
  if (!split) return std::unexpected(split.error());
  auto dir = open_dir(split->first, false);
  // A missing parent folder means the entry is missing too, so this counts as removed.
  if (!dir) return dir.error() == ENOENT ? OsResult<void>{} : std::unexpected(dir.error());
  return unlink_non_dir(dir->get(), split->second);
}

bool Beneath::resolves_inside(const std::filesystem::path& rel) const {
  open_how how{};
  // O_PATH only locates the entry, so no read permission on it is needed and a device or pipe is
  // not really opened.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd_.get(), rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // ENOENT: the way stayed inside as far as it exists. ENOSYS: a kernel before 5.6, where the
  // callers' own lexical check is all there is.
  return errno == ENOENT || errno == ENOSYS;
}

}  // namespace vf::fs
