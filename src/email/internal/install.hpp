// Installing, updating and removing the outside e-mail tool in <app data>/email-service:
// download the release archive (size cap, digest check), unpack it into `staging` under the
// installer's strict rules, find and test the executable, add the credential script and the
// version file, then swap `staging` into `current`, keeping the former installation until the
// swap has succeeded.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/archive/extract.hpp"
#include "core/result.hpp"
#include "email/service_settings.hpp"

namespace vf::email {

inline constexpr std::uint64_t kEmailToolMaxDownload = 104'857'600;
inline constexpr std::string_view kEmailToolVersion = "1.2.0";
inline constexpr std::string_view kEmailInstallUserAgent = "VeldraFenn/0.14.1";
inline constexpr unsigned kEmailToolSearchDepth = 4;

// The unpacking rules: only files and folders, no "..", a root is dropped.
archive::Policy email_unpack_policy();
// The installer's text for an unpacking failure.
std::string email_unpack_error_text(const archive::ExtractError& e);

// Blocking: the whole installation (hold the service lock's write side around it).
Status install_email_tool(const EmailServiceSettings& settings, const std::stop_token& stop = {});

// The first plain file named exactly as the tool within 4 levels below `folder` (unreadable
// folders are passed over), or nothing.
std::optional<std::filesystem::path> find_email_tool_exe(const std::filesystem::path& folder);

// Runs `exe --version` within `limit`: exit 0 and "1.2.0", "+imap", "+smtp" in its output.
Status check_email_tool_version(const std::filesystem::path& exe, std::chrono::milliseconds limit);

// Writes the credential script (owner-only, executable) into `folder`.
Status write_email_credential_script(const std::filesystem::path& folder);

}  // namespace vf::email
