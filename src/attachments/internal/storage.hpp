// Where attached files are kept: one folder per attachment id under the local application data
// folder's `attachments`, file names made safe, and the stored-file commands' reads and deletes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::attachments {

namespace stdfs = std::filesystem;

inline constexpr std::size_t kMaxStoredNameChars = 160;

stdfs::path attachments_storage_dir();
// "att_" and a random version-4 UUID.
std::string new_attachment_id();
// The display name: trimmed, last "/" or "\" piece, trimmed again (may be empty).
std::string clean_attachment_name(std::string_view name);
// At most 160 characters of [A-Za-z0-9 ()-._], others "_"; "attachment.txt" when nothing but
// spaces remains, or the name is "." or "..".
std::string safe_stored_file_name(std::string_view display_name);
// The stored file's path, its attachment folder created.
Result<stdfs::path> prepare_attachment_storage_path(std::string_view id, std::string_view file_name);
// The extension of the last component, ASCII lower-cased; none without one.
std::optional<std::string> lowercase_extension(std::string_view path);
// The last component of a path, ignoring trailing separators; none for "", a root or "..".
std::optional<std::string> last_path_component(std::string_view path);
// The canonical path of a stored PDF inside the attachments folder.
Result<stdfs::path> resolve_stored_pdf_path(std::string_view storage_path);
// Whether `path`, canonicalised, lies inside the attachments folder.
Result<stdfs::path> resolve_inside_attachments(std::string_view storage_path);

// The stored-file commands: only files inside the attachments folder are read or removed.
Result<std::string> read_stored_text(std::string_view storage_path);
Status delete_stored_file(std::string_view storage_path);

// The path as text, anything not valid UTF-8 replaced.
std::string path_text(const stdfs::path& path);
// Reads at most `limit` + 1 bytes, so the caller can tell an oversized file without holding it.
Result<std::string> read_file_capped(const stdfs::path& path, std::size_t limit);
// The OS text of an error code, "{message} (os error {code})".
std::string os_text(const std::error_code& ec);

}  // namespace vf::attachments
