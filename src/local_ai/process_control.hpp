// Process control of the managed local AI servers. A server is found by what it runs: every process
// whose executable (/proc/<pid>/exe) is the managed executable. It is stopped by killing each such
// process together with its descendants. The pid file written at start is only a hint.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {

// The ids of every process running `executable`, in ascending order. A process whose executable
// was replaced or deleted since it started ("<path> (deleted)") counts too.
// Error: "Failed to list managed processes: {cause}" when the process table cannot be read.
Result<std::vector<std::uint32_t>> find_processes_by_path(const std::filesystem::path& executable);

// Whether some process runs the runtime's managed executable. A recorded pid that is not among
// them makes the pid file go. A listing failure answers false and leaves the pid file alone.
bool managed_runtime_process_running(LocalAIProviderType kind, const std::filesystem::path& executable);

// Kills every process of `executable` with its descendants, then deletes the pid file.
// A listing failure or a failed kill is an error and keeps the pid file.
Status stop_managed_runtime_processes(LocalAIProviderType kind, const std::filesystem::path& executable);

// SIGKILL to the process and every descendant (found through the parents in /proc/<pid>/stat).
// A process that is already gone is no error. Error: "Failed to stop managed process {pid}: {cause}".
Status kill_process_tree(std::uint32_t pid);

// The pid a pid file holds: its text trimmed, an optional "+" and decimal digits up to 4294967295.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file);
// Writes the pid (decimal digits only) to the runtime's pid file, creating its folder. Failures are
// ignored; nothing happens without a pid.
void write_local_ai_pid_file(LocalAIProviderType kind, std::optional<std::uint32_t> pid);
// Deletes the runtime's pid file; a failure (also a missing file) is ignored.
void remove_local_ai_pid_file(LocalAIProviderType kind);

// Parses a process id as read_pid_file does (after trimming).
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

}  // namespace vf::local_ai
