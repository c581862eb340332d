/*
 * Reads, writes and edits workspace files for the agent tools and reports outcomes as
 * AgentToolResult text. The tool functions first pass the caller's path through
 * resolve_workspace_tool_path with the mount policy; locate then turns the result into a path
 * relative to the canonical root, and files are opened from an fs::Beneath handle on that root.
 * Writes go through write_beneath, which replaces the target by renaming a finished temporary
 * file. An edit reads the whole file, applies the batch in memory and writes only if every edit
 * succeeded. read_workspace_file and write_workspace_file do no policy check themselves and expect
 * a path that is already resolved.
 */
#include "workspace/internal/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/fs_beneath.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "workspace/file_edit.hpp"
#include "workspace/path_resolution.hpp"

namespace vf::workspace {

using text::is_valid_utf8;
using text::trim;
using text::trim_end;
using text::utf8_lossy;
namespace {

namespace stdfs = std::filesystem;

// The canonical workspace root and the resolved path relative to it. The resolution only hands
// out paths inside the canonical root, so the relative part has no "..".
struct BeneathTarget {
  fs::Beneath root;
  stdfs::path rel;
};

fs::OsResult<BeneathTarget> locate(const std::string& resolved, const std::string& workspace_root) {
  std::error_code ec;
  auto canonical_root = stdfs::canonical(workspace_root, ec);
  if (ec) return std::unexpected(ec.value());
  // A purely lexical comparison, so `resolved` must already be canonical like the root. With root
  // /w, /w/src/a.c gives src/a.c, whereas /w gives "." and /x gives "../x", both refused with
  // EINVAL. The ".." test compares a whole path component, so a file named "..a" passes.
  auto rel = stdfs::path(resolved).lexically_relative(canonical_root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::unexpected(EINVAL);
  auto root = fs::Beneath::open(canonical_root);
  if (!root) return std::unexpected(root.error());
  return BeneathTarget{std::move(*root), std::move(rel)};
}

// The whole file read through the beneath walk; errors are ready for "Error reading file: {}".
}  // namespace

Result<std::string> read_workspace_file(const std::string& resolved, const std::string& workspace_root) {
  auto target = locate(resolved, workspace_root);
  if (!target) return fail(fs::os_error_text(target.error()));
  auto fd = target->root.open_file(target->rel);
  if (!fd) return fail(fs::os_error_text(fd.error()));
  // Asks the open descriptor, not the path, so the size belongs to the same file that is read
  // below even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(fs::os_error_text(errno));
  // Rejects a large file before memory is reserved for it. A file of exactly kMaxToolReadBytes is
  // still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxToolReadBytes)
    return fail(fmt::format("file is larger than {} bytes", kMaxToolReadBytes));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is checked again while reading because the file can grow after fstat, or report a
    // size smaller than what it delivers.
    if (text.size() > kMaxToolReadBytes) return fail(fmt::format("file is larger than {} bytes", kMaxToolReadBytes));
  }
  // The text is refused whole instead of being repaired, so an edit never writes back bytes that
  // decoding has altered.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

// creating_dirs records which step failed, so that write_failure can choose the matching message
// prefix.
struct WriteError {
  bool creating_dirs = false;
  std::string text;
};

// Temporary file in the target's folder, flushed, renamed over the target. The folder (and the
// ones above it) is made first when it does not exist. The old file's permission bits are kept;
// a new file gets 0666 less the umask.
std::expected<void, WriteError> write_beneath(const std::string& resolved, const std::string& workspace_root,
                                              std::string_view bytes) {
  auto target = locate(resolved, workspace_root);
  if (!target) return std::unexpected(WriteError{false, fs::os_error_text(target.error())});
  const auto parent = target->rel.parent_path();
  const auto name = target->rel.filename().string();

  std::error_code ec;
  // An empty parent means the file lies directly in the root. If the existence check itself fails,
  // exists returns false and open_dir is asked to create the folders.
  const bool parent_exists = parent.empty() || stdfs::exists(stdfs::path(resolved).parent_path(), ec);
  auto dir = target->root.open_dir(parent, !parent_exists, 0777);
  if (!dir) return std::unexpected(WriteError{!parent_exists, fs::os_error_text(dir.error())});

  unsigned mode = 0;
  struct stat st {};
  // A symbolic link in the target's place is not followed and does not count as a regular file, so
  // it gets the mode of a new file, and the rename below replaces the link, not what it points to.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    auto mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0644.
    mode = 0666 & ~mask;
  }

  // The temporary file sits beside the target because a rename cannot cross file systems.
  const auto temp = fmt::format(".{}.{}.tmp", name, ids::random_hex(8));
  // O_EXCL makes an existing file of that name an error instead of overwriting it. Mode 0600 keeps
  // other users out until fchmod sets the final permissions.
  fs::Fd out(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(WriteError{false, fs::os_error_text(errno)});
  // Takes the error number as a value, so it is captured before unlinkat can overwrite errno.
  auto discard = [&](int err) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(WriteError{false, fs::os_error_text(err)});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from `done`. Empty content
    // skips the loop and leaves an empty file.
    auto n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // fchmod ignores the umask, unlike the mode given to openat, so an old mode of 0666 survives
  // even under a umask of 022.
  if (::fchmod(out.get(), mode) != 0) return discard(errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(out.get()) != 0) return discard(errno);
  out.reset();
  // The switch is atomic: a reader opening the name gets either the old content or the new. Up to
  // here a failure leaves the old file untouched. The folder sync that follows is not checked, as
  // the new content is already in place.
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return discard(errno);
  ::fsync(dir->get());
  return {};
}

AgentToolResult write_failure(const WriteError& e) {
  return tool_failure((e.creating_dirs ? "Error creating directories: " : "Error writing file: ") + e.text);
}

}  // namespace

Status write_workspace_file(const std::string& resolved, const std::string& workspace_root, std::string_view bytes) {
  auto written = write_beneath(resolved, workspace_root, bytes);
  if (!written) return fail(written.error().text);
  return {};
}

// Splits by the same rules as split_lines in the edit engine, so the line numbers read_file_tool
// prints agree with those in edit failure messages. The views borrow from `text`.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

AgentToolResult read_file_tool(const ReadFileArgs& args, const policies::MountAllowlist& policy) {
  auto resolved = resolve_workspace_tool_path(args.path, args.workspace_root, policy, true, ExpectedPathKind::File);
  if (!resolved) return tool_failure(resolved.error());
  auto text = read_workspace_file(*resolved, args.workspace_root);
  if (!text) return tool_failure("Error reading file: " + text.error());
  const auto lines = split_text_lines(*text);
  const std::size_t first = args.start_line && *args.start_line > 0 ? *args.start_line - 1 : 0;
  const std::size_t end = args.end_line ? std::min<std::uint64_t>(*args.end_line, lines.size()) : lines.size();
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}\t{}", i + 1, lines[i]);
  }
  return tool_success(std::move(out));
}

AgentToolResult write_file_tool(const std::string& path, const std::string& content, const std::string& workspace_root,
                                const policies::MountAllowlist& policy) {
  auto resolved = resolve_workspace_tool_path(path, workspace_root, policy, false, ExpectedPathKind::File);
  if (!resolved) return tool_failure(resolved.error());
  if (auto written = write_beneath(*resolved, workspace_root, content); !written) return write_failure(written.error());
  // Counts bytes, not characters, and names the path as the caller gave it, not the resolved one.
  return tool_success(fmt::format("Successfully wrote {} bytes to {}", content.size(), path));
}

AgentToolResult edit_file_tool(const EditFileArgs& args, const policies::MountAllowlist& policy) {
  auto resolved = resolve_workspace_tool_path(args.path, args.workspace_root, policy, true, ExpectedPathKind::File);
  if (!resolved) return tool_failure(resolved.error());
  std::vector<records::TextEdit> edits;
  // A non-empty edits list wins, and the single old_text, new_text and replace_all are then
  // ignored. The single form needs both texts present, though new_text may be an empty string,
  // which deletes the match.
  if (args.edits && !args.edits->empty()) {
    edits = *args.edits;
  } else if (args.old_text && args.new_text) {
    edits.push_back({*args.old_text, *args.new_text, args.replace_all.value_or(false)});
  } else {
    return tool_failure("Provide either old_text and new_text, or a non-empty edits array.");
  }
  auto text = read_workspace_file(*resolved, args.workspace_root);
  if (!text) return tool_failure("Error reading file: " + text.error());
  auto outcome = apply_text_edits(*text, edits);
  if (auto* failed = std::get_if<TextEditFailure>(&outcome)) {
    // A lone edit needs no position. In a batch the index is shown 1-based: edit_index 1 of 3
    // reads "Edit 2 of 3 failed".
    if (edits.size() == 1) return tool_failure(failed->message);
    return tool_failure(fmt::format("Edit {} of {} failed: {}", failed->edit_index + 1, edits.size(), failed->message));
  }
  auto& applied = std::get<TextEditsApplied>(outcome);
  if (auto written = write_beneath(*resolved, args.workspace_root, applied.text); !written)
    return tool_failure("Error writing file: " + written.error().text);
  // The short form is for one edit with one replacement. One replace_all edit that hits three
  // places reports its counts instead.
  if (edits.size() == 1 && applied.replacements <= 1) return tool_success("Successfully edited " + args.path);
  return tool_success(
      fmt::format("Successfully edited {} ({} edits, {} replacements)", args.path, edits.size(), applied.replacements));
}

}  // namespace vf::workspace
