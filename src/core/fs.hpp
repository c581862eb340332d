// File helpers: atomic replace, whole-file reads, lossy path text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace vf::fs {

namespace stdfs = std::filesystem;

// Files and folders holding user data are readable by their owner only.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;
// Programs we install.
inline constexpr unsigned kExecutableMode = 0755;
// Folders made for the user's own files (workspaces): what mkdir -p would give, less the umask.
inline constexpr unsigned kUserDirMode = 0777;

// The permission bits of a file that atomic_write puts in place.
class FileMode {
 public:
  // Exactly these bits, whatever the umask.
  constexpr FileMode(unsigned bits) : bits_(bits) {}  // NOLINT: a plain number reads as "exactly"
  // The bits of the file being replaced, so writing back a user's file leaves its mode alone; a
  // file that does not exist yet gets 0666 less the umask, like any new file the user's tools make.
  // A symbolic link is written through to the file it names.
  static constexpr FileMode keep_existing() {
    FileMode m(0666);
    m.keep_ = true;
    return m;
  }
  constexpr bool keeps_existing() const { return keep_; }
  constexpr unsigned bits() const { return bits_; }

 private:
  unsigned bits_;
  bool keep_ = false;
};

// Writes to a uniquely named temporary file in the same folder (".<name>.<32 hex>.tmp"), flushes
// it to disk and renames it over `path`. The old file stays intact when any step fails.
Status atomic_write(const stdfs::path& path, std::string_view bytes, FileMode mode = kPrivateFileMode);

// Removes the temporary files that interrupted atomic_write calls for `dir/name` left behind
// (only that exact name pattern, only directly in `dir`); returns how many were removed. Call it
// where nothing else can be writing that file, e.g. when its owner loads it at start-up.
std::size_t remove_stale_temporaries(const stdfs::path& dir, std::string_view name);

// The whole file; the error is the system's text (a folder gives "Is a directory").
Result<std::string> read_file(const stdfs::path& path);

// "{system message} (os error {code})", the form every operating-system error text takes.
std::string os_error_text(int err);
// The same for an error code of the system or generic category; other codes give their message.
std::string os_error_text(const std::error_code& ec);

// The path as UTF-8 text; invalid sequences become U+FFFD.
std::string path_to_string_lossy(const stdfs::path& path);

// Creates the folder and its parents with the given mode (less the umask) for folders it creates;
// folders that exist already keep their mode.
Status create_dirs(const stdfs::path& dir, unsigned mode = kPrivateDirMode);

}  // namespace vf::fs
