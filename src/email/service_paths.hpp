// The e-mail service folder, the tool's location, the credential script and the process-wide
// service lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/sync.hpp"
#include "core/result.hpp"

namespace vf::email {

namespace stdfs = std::filesystem;

#ifdef _WIN32
inline constexpr std::string_view kEmailToolExe = "himalaya.exe";
inline constexpr std::string_view kCredentialScriptName = "email-credential.cmd";
#else
inline constexpr std::string_view kEmailToolExe = "himalaya";
inline constexpr std::string_view kCredentialScriptName = "email-credential";
#endif
inline constexpr std::string_view kPasswordVariable = "VELDRA_EMAIL_PASSWORD";

// <app data>/email-service, or the application-data folder's error text.
Result<stdfs::path> email_service_dir();
Result<stdfs::path> email_helper_exe_path();
Result<stdfs::path> email_credential_script_path();

// The credential script: prints the password variable with no line end (nothing when unset).
std::string credential_script_text();
// The script path as the tool's `cmd`: quoted for the shell the tool runs it through, so a folder
// holding a space (or any other character) still names the one script.
std::string credential_command_for(const stdfs::path& script);

// The one reader-writer lock of the e-mail service, fair in arrival order: every tool run holds the
// read side, install/remove/delete and account removal hold the write side.
async::AsyncRwLock& email_service_lock();

}  // namespace vf::email
