/*
 * Replaces, reads and cleans up files through plain system calls and reports failures as text. A
 * replacement is built in a temporary file next to the target and renamed over it, so a reader
 * sees the old content or the new, not a mixture. The temporary's name pattern is shared by the
 * writer and the clean-up, and has to change in both together.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::fs {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A write may take fewer bytes than offered: of 100 bytes, 40 may go out and the loop offers the
// other 60. On failure errno is left for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempIdDigits = 32;

std::string temp_name(std::string_view name, std::string_view id) {
  std::string out;
  out.reserve(name.size() + id.size() + 6);
  out.append(".").append(name).append(".").append(id).append(kTempSuffix);
  return out;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Where a write of `path` lands and which bits the new file gets.
struct WriteTarget {
  stdfs::path path;
  unsigned bits = 0;
  bool exact = true;  // false: leave the bits to open() and the umask
};

// A fixed mode keeps the path as given, so the rename replaces a link itself; keep_existing first
// resolves a link to the file behind it.
WriteTarget resolve_target(const stdfs::path& path, FileMode mode) {
  if (!mode.keeps_existing()) return {path, mode.bits(), true};
  WriteTarget target{path, mode.bits(), false};
  std::error_code ec;
  if (stdfs::is_symlink(path, ec)) {
    if (auto real = stdfs::canonical(path, ec); !ec) target.path = std::move(real);
  }
  struct stat st {};
  if (::stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The mask drops the file-type part of st_mode and keeps the permission, set-id and sticky
    // bits.
    target.bits = st.st_mode & 07777;
    target.exact = true;
  }
  return target;
}

}  // namespace

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

Status atomic_write(const stdfs::path& path, std::string_view bytes, FileMode mode) {
  const auto target = resolve_target(path, mode);
  // The temporary must share the target's folder, because rename cannot cross file systems. A bare
  // file name has no parent, hence ".".
  const auto dir = target.path.has_parent_path() ? target.path.parent_path() : stdfs::path(".");
  const auto tmp = dir / temp_name(target.path.filename().string(), ids::uuid_v4_simple());
  // Created private; the final bits are set before any byte is written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.exact ? 0600 : target.bits);
  if (fd < 0) return failf("{}", errno_text(errno));
  // The chain stops at the first failure, so errno still belongs to the step that failed. Syncing
  // before the rename keeps a crash from leaving the new name on unwritten data.
  const bool ok = (!target.exact || ::fchmod(fd, target.bits) == 0) && write_all(fd, bytes) && ::fsync(fd) == 0;
  if (!ok) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failf("{}", errno_text(err));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failf("{}", errno_text(err));
  }
  // Syncing the folder makes the rename itself durable. A failure here is ignored, as the new file
  // is already in place.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::size_t remove_stale_temporaries(const stdfs::path& dir, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  std::size_t removed = 0;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto entry = it->path().filename().string();
    // The exact length tells apart names that share a start: for "a" it is 3 + 32 + 4 = 39, so a
    // temporary of "a.json", 44 long, is left alone.
    if (entry.size() != prefix.size() + kTempIdDigits + kTempSuffix.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(kTempSuffix) || !is_lower_hex(std::string_view(entry).substr(prefix.size(), kTempIdDigits)))
      continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;  // never ours
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> read_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("{}", errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // Opening a folder for reading succeeds; the error appears at this read.
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failf("{}", errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string path_to_string_lossy(const stdfs::path& path) { return text::utf8_lossy(path.native()); }

Status create_dirs(const stdfs::path& dir, unsigned mode) {
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return {};
  // The recursion ends at a folder that exists, or at a path with no parent or one that is its own
  // parent, as "/" is.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    VF_TRY_VOID(create_dirs(dir.parent_path(), mode));
  }
  // Another process may create the folder first, so EEXIST passes; the check below still refuses a
  // file of that name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failf("{}", errno_text(errno));
  if (!stdfs::is_directory(dir, ec)) return failf("{}", errno_text(ENOTDIR));
  return {};
}

}  // namespace vf::fs
