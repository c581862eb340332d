// Path helpers of the workspace tools: lexical normalisation, joining, and canonicalisation of
// paths whose last names do not exist yet (a write target in new folders).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace vf::workspace {

namespace stdfs = std::filesystem;

// "." dropped, ".." removes the name before it and never climbs above the root (leading ".." of a
// relative path disappear); empty becomes ".". The file system is not consulted.
stdfs::path normalize_path_lexically(const stdfs::path& path);

// An absolute path as it is, anything else (the empty path included) joined onto `base`; then
// normalised lexically.
stdfs::path join_and_normalize_path(const stdfs::path& path, const stdfs::path& base);

// The canonical path of the nearest existing ancestor with the missing names appended.
// Errors: "Cannot resolve path '{path}': {io error}", "Cannot resolve path '{path}'".
Result<stdfs::path> canonicalize_with_missing_tail(const stdfs::path& path);

// Path text for messages and results: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const stdfs::path& path);

}  // namespace vf::workspace
