// File helpers: atomic replace, whole-file reads, lossy path text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::fs {

namespace stdfs = std::filesystem;

// Writes to a uniquely named temporary file in the same folder, flushes it to disk
// and renames it over `path`. The old file stays intact when any step fails.
Status atomic_write(const stdfs::path& path, std::string_view bytes, unsigned mode = 0644);

// The whole file; the error is the system's text (a folder gives "Is a directory").
Result<std::string> read_file(const stdfs::path& path);

// The path as UTF-8 text; invalid sequences become U+FFFD.
std::string path_to_string_lossy(const stdfs::path& path);

// Creates the folder and its parents with the given mode for folders it creates.
Status create_dirs(const stdfs::path& dir, unsigned mode = 0755);

}  // namespace vf::fs
