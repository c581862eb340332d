/*
 * Copies a skill folder into place and computes a hash over a folder's content. The copy keeps its
 * own stack of folder listings and hands one entry at a time to CopyWalk, which holds the running
 * totals and decides whether the entry is skipped, refused, created or copied. The hash walk reads
 * files through the same no-follow open as the copy. Both leave out entries with a .git component
 * in their relative path. A failed copy returns at once and leaves what it has already written, so
 * cleaning the destination is up to the caller.
 */
#include "skills_catalog/internal/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "skills_catalog/installed.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

// Compares whole components, so "a/.git/config" matches and "a/.gitignore" does not; a file named
// .git matches as well.
bool has_git_component(const fs::path& p) {
  for (const auto& c : p) {
    if (c == ".git") return true;
  }
  return false;
}

// Whole components are compared, so "/s/ab" does not lie under "/s/a" although the text begins
// alike; a path equal to root counts as under it.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Opens a regular file for reading without following a link at its last component. A FIFO or a
// device is refused rather than read: opening or reading one could wait for ever.
Result<int> open_regular_nofollow(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the check below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  // The type is read from the open descriptor and not from the path, so the file checked is the
  // file read later. On success the caller owns the descriptor and closes it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  return fd;
}

// Reads a regular file without following a link at its last component.
Result<std::string> read_file_nofollow(const fs::path& path) {
  VF_TRY(const int fd, open_regular_nofollow(path));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(std::error_code(e, std::generic_category()).message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status copy_file_nofollow(const fs::path& from, const fs::path& to) {
  VF_TRY(const int in, open_regular_nofollow(from));
  struct stat st {};
  ::fstat(in, &st);
  // A file or link already at the name is replaced, never written through.
  ::unlink(to.c_str());
  // O_EXCL makes the open fail if the name is taken again after the unlink. The mask keeps the
  // permission bits and drops set-user-ID, set-group-ID and sticky: 04755 becomes 0755, which the
  // umask may narrow further.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(std::error_code(e, std::generic_category()).message());
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take less than it was given: of 65536 bytes read, a write of 40000 leaves 25536
    // for the next pass, from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // Closing the output can report a write error that came late, so it counts as a failure unless
  // an earlier error is already held.
  if (::close(out) != 0 && !err) err = errno;
  if (err) return fail(std::error_code(err, std::generic_category()).message());
  return {};
}

}  // namespace

// KB is whole-number division and rounds down, MB has one decimal: 1023 gives "1023 B", 1536 gives
// "1 KB" and 1572864 gives "1.5 MB".
std::string skill_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1'048'576) return std::to_string(bytes / 1024) + " KB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1'048'576.0);
  return buf;
}

namespace {

struct CopyWalk {
  fs::path source, canonical_source, destination;
  std::uint64_t files = 0, bytes = 0;

  // Copies one entry of the source; a folder that can be opened comes back as its listing.
  Result<std::optional<fs::directory_iterator>> copy_entry(const fs::path& path) {
    std::error_code ec;
    const fs::path rel = path.lexically_relative(source);
    if (has_git_component(rel)) return std::nullopt;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return fail("Failed to inspect " + path.string() + ": " + ec.message());
    // A link is never copied: one that resolves inside the skill folder is left out, and one that
    // resolves outside it or does not resolve at all stops the copy.
    if (fs::is_symlink(status)) {
      auto target = fs::read_symlink(path, ec);
      if (ec) return fail("Failed to inspect symlink " + path.string() + ": " + ec.message());
      if (target.is_relative()) target = path.parent_path() / target;
      const auto resolved = fs::canonical(target, ec);
      if (ec) return fail("Failed to resolve symlink target for " + path.string() + ": " + ec.message());
      if (starts_with_components(resolved, canonical_source)) return std::nullopt;
      return fail("Refusing to install symlink '" + path.string() + "' because it points outside the skill folder.");
    }
    const fs::path out = destination / rel;
    if (fs::is_directory(status)) {
      fs::create_directories(out, ec);
      if (ec) return fail("Failed to create " + out.string() + ": " + ec.message());
      fs::directory_iterator inner(path, ec);
      if (ec) return std::nullopt;  // a folder the walk cannot open is passed over
      return std::optional<fs::directory_iterator>(std::move(inner));
    }
    const std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
    // Counted before the file is written, so the file that exceeds a limit is not copied. The sum
    // stops at UINT64_MAX instead of wrapping round to a small number that would pass the check.
    ++files;
    bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
    if (files > kMaxSkillCopyFiles || bytes > kMaxSkillCopyBytes) {
      return fail("Skill bundle is too large to install without manual review (" + std::to_string(files) + " files, " +
                  skill_size_text(bytes) + ").");
    }
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail("Failed to prepare " + out.parent_path().string() + ": " + ec.message());
    if (auto copied = copy_file_nofollow(path, out); !copied) {
      return fail("Failed to copy " + path.string() + ": " + copied.error());
    }
    return std::nullopt;
  }
};

}  // namespace

Status copy_skill_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // An empty canonical_source would match any link target, so ec is checked before the first entry
  // is handled.
  CopyWalk walk{source, fs::canonical(source, ec), destination};
  if (ec) return fail("Failed to resolve skill source path: " + ec.message());
  // One listing per folder on the way down, each folder before its content. A folder that cannot
  // be opened, or whose listing breaks off, loses only its own (remaining) entries: the walk goes
  // on with the next entry of the folders above it, where one recursive iterator would end
  // altogether and the copy would pass for complete.
  std::vector<fs::directory_iterator> open;
  open.emplace_back(source, ec);
  if (ec) return fail("Failed to inspect " + source.string() + ": " + ec.message());
  auto next = [&ec](fs::directory_iterator& listing) {
    listing.increment(ec);  // a failure ends this listing
    ec.clear();
  };
  while (!open.empty()) {
    if (open.back() == fs::directory_iterator()) {
      open.pop_back();
      // The folder above still stands on the entry that was opened and moves on only now. With a
      // folder a holding x, and b beside a, the stack goes from root at a, to root at a with a at
      // x, to root at b.
      if (!open.empty()) next(open.back());
      continue;
    }
    VF_TRY(auto inner, walk.copy_entry(open.back()->path()));
    if (inner) open.push_back(std::move(*inner));
    else next(open.back());
  }
  return {};
}

Result<SkillTreeFingerprint> compute_skill_tree_fingerprint(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Failed to resolve skill directory: " + ec.message());
  SkillTreeFingerprint fp;
  fs::recursive_directory_iterator walk(root, ec);
  if (ec) return fail("Failed to read skill files: " + ec.message());
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return fail("Failed to read skill files: " + ec.message());
    const fs::path path = walk->path();
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty()) return fail("Failed to resolve skill file path.");
    if (has_git_component(rel)) {
      if (!walk->is_symlink(ec) && walk->is_directory(ec)) walk.disable_recursion_pending();
      continue;
    }
    const std::string key = path_to_slash_string(rel);
    const auto status = fs::symlink_status(path, ec);
    if (ec) return fail("Failed to inspect '" + key + "': " + ec.message());
    if (fs::is_symlink(status)) {
      // The target plays no part in the hash, so pointing a link elsewhere does not change it.
      // Folders get no entry of their own, so an empty folder adds nothing.
      fp.files[key] = "symlink";
    } else if (!fs::is_directory(status)) {
      auto data = read_file_nofollow(path);
      if (!data) return fail("Failed to read '" + key + "': " + data.error());
      fp.files[key] = crypto::sha256_hex(*data);
    }
  }
  // The map is ordered by path, so the order in which the disk lists files does not matter. The
  // NUL after each part keeps the parts distinct: "ab" with "c" and "a" with "bc" would otherwise
  // feed the same bytes. Its length is given because a plain "\0" literal would make an empty
  // view.
  crypto::Sha256 all;
  for (const auto& [key, value] : fp.files) {
    all.update(key);
    all.update(std::string_view("\0", 1));
    all.update(value);
    all.update(std::string_view("\0", 1));
  }
  fp.tree_sha = all.finish_hex();
  return fp;
}

}  // namespace vf::skills_catalog
