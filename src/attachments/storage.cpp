/*
 * Decides where attachments live on disk and which paths the stored-file functions may touch. For
 * a new file, the display name is reduced to its last piece, made into a plain file name and
 * placed in a folder named by the attachment id. For an existing file, the given path and the
 * attachments folder are both made canonical and compared part by part before anything is read or
 * removed. That comparison needs the attachments folder to exist; without it, resolving fails.
 */
#include "attachments/internal/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace vf::attachments {

namespace {

// Both separators count on every platform, so a name such as "C:\docs\a.txt" is split on a POSIX
// system too.
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool safe_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

// Component-wise prefix test of canonical paths.
bool is_inside(const stdfs::path& file, const stdfs::path& folder) {
  // Compares whole components, so "/data/attachments-old/x" is not inside "/data/attachments", as
  // a plain string prefix test would claim.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  // Something must remain after the folder's own components, so the folder does not count as
  // inside itself.
  return f != file.end();
}

}  // namespace

std::string os_text(const std::error_code& ec) { return fs::os_error_text(ec); }

std::string path_text(const stdfs::path& path) { return text::utf8_lossy(path.native()); }

stdfs::path attachments_storage_dir() { return paths::local_app_data_dir() / "attachments"; }

std::string new_attachment_id() { return "att_" + ids::uuid_v4(); }

// "photos/ cat.png " gives "cat.png", while "photos/" gives an empty name because nothing follows
// the last separator.
std::string clean_attachment_name(std::string_view name) {
  std::string_view t = text::trim(name);
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (is_separator(t[i])) cut = i;
  if (cut != std::string_view::npos) t = t.substr(cut + 1);
  return std::string(text::trim(t));
}

// Replaces one character with one byte, so the result has at most 160 bytes: "résumé.pdf" becomes
// "r_sum_.pdf".
std::string safe_stored_file_name(std::string_view display_name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < display_name.size() && chars < kMaxStoredNameChars; ++chars) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8(display_name, i, cp);
    out.push_back(safe_char(cp) ? static_cast<char>(cp) : '_');
    // Steps at least one byte when nothing could be decoded, so malformed names cannot stall the
    // loop.
    i += n == 0 ? 1 : n;
  }
  // "." and ".." would name the folder itself or its parent.
  if (out.find_first_not_of(' ') == std::string::npos || out == "." || out == "..") return "attachment.txt";
  return out;
}

Result<stdfs::path> prepare_attachment_storage_path(std::string_view id, std::string_view file_name) {
  const auto folder = attachments_storage_dir() / std::string(id);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail("Failed to prepare file storage: " + os_text(ec));
  // The name is cut to its last piece first. In the other order the separators would already be
  // underscores, and "a/b.txt" would be stored as "a_b.txt" instead of "b.txt".
  return folder / safe_stored_file_name(clean_attachment_name(file_name));
}

// Unlike clean_attachment_name, this drops trailing separators, so "docs/" gives "docs" and not an
// empty name.
std::optional<std::string> last_path_component(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (is_separator(path[i])) cut = i;
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (cut == std::string_view::npos && last.size() == 2 && last[1] == ':') return std::nullopt;  // a drive alone
  return std::string(last);
}

// "a.tar.GZ" gives "gz" and ".profile" gives none. "name." gives an empty string, which is not the
// same as none.
std::optional<std::string> lowercase_extension(std::string_view path) {
  auto last = last_path_component(path);
  if (!last || *last == ".") return std::nullopt;
  const auto dot = last->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = last->substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

Result<stdfs::path> resolve_inside_attachments(std::string_view storage_path) {
  std::error_code ec;
  // canonical needs an existing file and follows links, so a link inside the folder is judged by
  // where it points.
  const auto file = stdfs::canonical(stdfs::path(std::string(storage_path)), ec);
  if (ec) return fail(os_text(ec));
  const auto root = stdfs::canonical(attachments_storage_dir(), ec);
  if (ec) return fail(os_text(ec));
  // The empty message tells read_stored_text that the path lies outside, and it then reports no
  // further reason.
  if (!is_inside(file, root)) return fail("");
  return file;
}

Result<stdfs::path> resolve_stored_pdf_path(std::string_view storage_path) {
  std::error_code ec;
  const auto file = stdfs::canonical(stdfs::path(std::string(storage_path)), ec);
  if (ec) return fail("Could not read this PDF: " + os_text(ec));
  const auto root = stdfs::canonical(attachments_storage_dir(), ec);
  if (ec) return fail("Could not read this PDF: " + os_text(ec));
  // The extension is taken from the canonical path, so a link named x.pdf does not pass if its
  // target has another extension.
  if (!is_inside(file, root) || lowercase_extension(path_text(file)) != "pdf")
    return fail("This PDF attachment is not available.");
  return file;
}

Result<std::string> read_file_capped(const stdfs::path& path, std::size_t limit) {
  // Non-blocking open, so a FIFO cannot hang the call; only regular files (and the folder error) go on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for no more than one byte past the limit. With a limit of 10 the loop ends at 11 bytes
    // at the latest, and a result longer than 10 tells the caller that the file is too big.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(fs::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_stored_text(std::string_view storage_path) {
  auto inside = resolve_inside_attachments(storage_path);
  if (!inside) {
    if (inside.error().empty()) return fail("This file is no longer available.");
    return fail("This file is no longer available: " + inside.error());
  }
  auto bytes = fs::read_file(*inside);
  if (!bytes) return fail("This file is no longer available: " + bytes.error());
  // A NUL byte is valid UTF-8 but a sign of binary content, so it is refused as well.
  if (!text::is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos)
    return fail("This file is no longer available.");
  return std::move(*bytes);
}

Status delete_stored_file(std::string_view storage_path) {
  std::error_code ec;
  const stdfs::path given{std::string(storage_path)};
  // A file that is already gone counts as deleted. symlink_status looks at the link itself, so a
  // link with a missing target still exists here and can be removed.
  if (!stdfs::exists(stdfs::symlink_status(given, ec))) return {};
  // The file itself is removed, never what a link points at; its folder must lie inside.
  const auto folder = stdfs::canonical(given.has_parent_path() ? given.parent_path() : stdfs::path("."), ec);
  if (ec) return fail("Could not remove file: " + os_text(ec));
  const auto root = stdfs::canonical(attachments_storage_dir(), ec);
  if (ec || !is_inside(folder / given.filename(), root) || given.filename().empty())
    return fail("Could not remove file: this file is not an attachment.");
  stdfs::remove(folder / given.filename(), ec);
  // A file that vanishes between the check above and the removal is not an error either.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Could not remove file: " + os_text(ec));
  return {};
}

}  // namespace vf::attachments
