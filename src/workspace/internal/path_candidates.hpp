// Which words of a shell command name local files or folders, for the shell path guard.
//
// Tokens that look like paths (starting with ".", a separator, "~/" or a drive) are candidates
// whether or not they exist; bare words only when they exist below the working folder. URLs other
// than file URLs and remote copy specifications (user@host:path) are never local paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vf::workspace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> resolve_path_candidate(std::string_view token, const stdfs::path& cwd);

// Paths that a flag of a known program takes as its argument ("docker -v SRC:DST", "ssh -i KEY",
// "curl -F f=@FILE", "--config-file X", ...). `command` is the lower-case program name, if any.
std::vector<stdfs::path> flag_path_arguments(std::optional<std::string_view> command, std::string_view flag,
                                             std::string_view argument, const stdfs::path& cwd);

// The source of one comma-separated part of a --mount specification ("source=..." or "src=...").
std::optional<stdfs::path> mount_source_path(std::string_view part, const stdfs::path& cwd);

}  // namespace vf::workspace
