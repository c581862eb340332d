// Finding PowerShell for the worker and the one-shot run: executables searched on the child
// PATH, the ordered launch candidates, the folded error of failed launches, and the plain form of
// the locations PowerShell reports. Nothing is cached: every launch looks afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vf::shell {

// The path of an existing regular file (links followed) named `name`: tested directly when it
// holds a directory part or is absolute, else searched in the directories of the child PATH,
// probing the name and, on Windows only and when it has no extension, the name with ".exe".
std::optional<std::string> find_executable(std::string_view name);

// Windows PowerShell first, then PowerShell 7: found paths, or bare names when neither is found.
std::vector<std::string> powershell_candidates();
// Appends unless an entry equal to it ignoring ASCII case is already there.
void push_unique_candidate(std::vector<std::string>& candidates, std::string candidate);

// True when either PowerShell edition is on the child PATH: host sessions then use the worker.
bool powershell_available();

// One text for the failures of every launch attempt (blank and repeated messages dropped).
std::string powershell_startup_error(const std::vector<std::string>& messages);

// The file-system form of a location PowerShell reports: provider prefix and extended-length
// forms removed.
std::string normalize_powershell_path(std::string_view text);

}  // namespace vf::shell
