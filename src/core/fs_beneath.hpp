// Opening and creating files beneath a root folder without ever passing through a link.
//
// Every path below the root is walked one component at a time, each opened relative to its
// parent's descriptor with O_NOFOLLOW, so a symbolic link anywhere below the root (placed there
// by an archive, a tool or another process, before or during the walk) is never followed: the
// walk fails with ELOOP at the link instead. The root itself is opened normally (links in the
// root's own path are the caller's choice).
//
// Relative paths given here are plain component lists: no empty component, no "." and no "..";
// a path that holds one is refused with EINVAL.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vf::fs {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// errno on failure.
template <class T>
using OsResult = std::expected<T, int>;

class Beneath {
 public:
  // Opens (and with `create`, first creates with its parents, mode 0755 less the umask) the root.
  static OsResult<Beneath> open(const std::filesystem::path& root, bool create = false);

  const std::filesystem::path& root() const { return root_; }
  int fd() const { return root_fd_.get(); }

  // The folder at `rel` ("" is the root itself). With `create`, missing folders are made with
  // `mode` (less the umask). A link on the way fails with ELOOP, a file with ENOTDIR.
  OsResult<Fd> open_dir(const std::filesystem::path& rel, bool create, unsigned mode = 0755) const;

  // A new regular file at `rel` (its folder must exist), opened for writing with exactly `mode`.
  // Whatever non-folder stood at that name (a file, a link) is unlinked first and never written
  // through; a folder there gives EISDIR.
  OsResult<Fd> create_file(const std::filesystem::path& rel, unsigned mode) const;

  // An existing regular file at `rel` for reading; a link anywhere on the way (the file itself
  // included) fails with ELOOP.
  OsResult<Fd> open_file(const std::filesystem::path& rel) const;

  // Makes a symbolic link at `rel` holding `target` (not checked here), replacing a file or link.
  OsResult<void> make_symlink(const std::filesystem::path& rel, const std::string& target) const;

  // Removes the non-folder entry at `rel` (missing is fine).
  OsResult<void> remove_file(const std::filesystem::path& rel) const;

  // Whether `rel`, with every link on the way resolved, stays beneath the root. False for a path
  // that leads outside (or through an absolute link); a missing end is fine when what exists of
  // the way stays inside.
  bool resolves_inside(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path root_;
  Fd root_fd_;
};

// Splits a relative path into its components; EINVAL when it is absolute or holds "", "." or "..".
OsResult<std::pair<std::filesystem::path, std::string>> split_parent(const std::filesystem::path& rel);

}  // namespace vf::fs
