// The one builder of child processes for programs on the host: inside a Flatpak sandbox the
// program goes through the sandbox's host launcher, and every child gets the application's
// child-process PATH. Describes the process only; the caller adds arguments and stdio, then
// starts it with process::spawn / process::output.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/process.hpp"

namespace vf::process {

// Windows CREATE_NO_WINDOW, set on every host command (unused on Linux).
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// True when FLATPAK_ID is set (to anything, the empty text included), else when `marker`
// (normally /.flatpak-info, a file or folder) exists. Asked afresh on every call.
bool in_flatpak_sandbox(const std::filesystem::path& marker = "/.flatpak-info");

// The host program `program` (a bare name or a full path, passed on unchanged). In a sandbox:
// "flatpak-spawn" with the arguments "--host", then "--directory=<dir>" when a directory is
// given, then the program (the launcher's own working directory stays unset); otherwise the
// program in `dir`. PATH is set to child_process_path({}) when that gives a value.
Command host_command(std::string program);
Command host_command_in_dir(std::string program, const std::optional<std::filesystem::path>& dir);

// The PATH for child processes: the extra directories first, then the entries of the inherited
// PATH; entries trimmed, empty ones and exact repeats dropped, joined with ":". Nothing when no
// entry remains.
std::optional<std::string> child_process_path(const std::vector<std::string>& extra_dirs);

// The Windows form of the child PATH (what child_process_path gives on Windows), from the given
// environment reader: the extra directories, then the inherited PATH (";"-separated, double
// quotes removed), then those standard system folders under SystemRoot (default C:\Windows) and
// ProgramFiles (default C:\Program Files) that the PATH lacks (ASCII case ignored); entries
// trimmed, empty ones and exact repeats dropped, joined with ";".
std::optional<std::string> windows_child_process_path(
    const std::vector<std::string>& extra_dirs,
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

// What PowerShell's -EncodedCommand takes: standard Base64 (padded) of the text's UTF-16LE code
// units. "abc" gives "YQBiAGMA".
std::string encode_powershell_command(std::string_view text);

}  // namespace vf::process
