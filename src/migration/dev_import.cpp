/*
 * Brings a fixed list of folders from one development data directory into another without removing
 * the source. Each listed item that exists is walked twice: a precheck that only reads, then an
 * import that creates folders and publishes files through a staging name. Files already at the
 * destination are kept, so an interrupted run can simply start over. The migration lock is held
 * from before the precheck to the end, and process checks run between the phases. A marker written
 * last, after the stored database paths are updated, makes later starts return early.
 */
#include "migration/internal/dev_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"
#include "migration/driver.hpp"
#include "migration/internal/database.hpp"

namespace vf::migration {

namespace {

// Nothing else in the source folder is looked at. Each name is also the first component of the
// relative paths that is_transient_import_path and may_hard_link_import test, so a renamed item
// needs its rules there changed too.
constexpr std::array<std::string_view, 9> kItems = {"context-saver", "data-protection", "local-ai",
                                                    "mcp_servers",   "models-llamacpp", "models-mlx",
                                                    "models-onnx",   "semantic-search", "web-search"};

std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.string());
  return out;
}

// Reads errno at the moment of the call, so it has to run before any close or unlink that could
// overwrite the value.
std::string errno_text() { return system_error_text(std::error_code(errno, std::generic_category())); }

std::string inspect_failed(const stdfs::path& p, const std::error_code& ec) {
  return fmt::format("Veldra Fenn could not inspect {}: {}", p.string(), system_error_text(ec));
}

// Tests each prefix and not just the full path, because symlink_status resolves links in the
// parent folders and reports only on the last component. For /home/u/data it looks at /, /home,
// /home/u and /home/u/data. Prefixes without a root directory are passed over, so callers need to
// give an absolute path.
Status ensure_no_link_in_path(const stdfs::path& path) {
  stdfs::path prefix;
  for (const auto& c : path) {
    prefix /= c;
    if (!prefix.has_root_directory()) continue;
    std::error_code ec;
    const auto st = stdfs::symlink_status(prefix, ec);
    // A missing path gives type not_found with ec set, so both are tested to tell it from a lookup
    // that failed for another reason, such as a denied permission.
    if (ec && st.type() == stdfs::file_type::not_found) continue;
    if (ec) return fail(inspect_failed(prefix, ec));
    if (st.type() == stdfs::file_type::symlink)
      return failf("Veldra Fenn found an unsafe link at {}. Nothing was imported.", prefix.string());
  }
  return {};
}

// Accepts a folder or nothing at all, since the destination may not have been created yet. Any
// other type there, or a link on the way to it, ends the import.
Status check_import_directory(const stdfs::path& path) {
  VF_TRY_VOID(ensure_no_link_in_path(path));
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec && st.type() == stdfs::file_type::not_found) return {};
  if (ec) return fail(inspect_failed(path, ec));
  if (st.type() == stdfs::file_type::directory) return {};
  return failf("Veldra Fenn found conflicting development data at {}. Nothing was imported.", path.string());
}

// /d/a.bin is staged as a hidden /d/.a.bin plus the suffix. Staying in the same folder keeps the
// final rename within one directory, and the fixed name lets a later run find what an interrupted
// one left.
stdfs::path staging_for(const stdfs::path& destination) {
  return destination.parent_path() / ("." + destination.filename().string() + ".veldra-fenn-development-import-v1");
}

// Returns bare names, so that the caller can join each one to the source, the destination and the
// relative path alike. Sorting by bytes gives the same walk order on each run.
Result<std::vector<stdfs::path>> sorted_children(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<stdfs::path> out;
  stdfs::directory_iterator it(dir, ec);
  // A failed open or increment also turns the iterator into the end iterator, so only ec tells a
  // broken listing from a finished one.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename());
  if (ec) return fail(inspect_failed(dir, ec));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return out;
}

// Makes the same type decisions as import_shared_item over the whole tree but creates nothing, so
// that a conflict in the last item is found before the first file is copied. The relative path
// starts as the item name and grows by one component per level.
Status precheck_shared_item(const stdfs::path& source, const stdfs::path& destination, const stdfs::path& relative) {
  if (is_transient_import_path(relative)) return {};
  std::error_code ec;
  const auto s = stdfs::symlink_status(source, ec);
  if (ec) return fail(inspect_failed(source, ec));
  if (s.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Nothing was imported.", source.string());
  const auto d = stdfs::symlink_status(destination, ec);
  const bool missing = ec && d.type() == stdfs::file_type::not_found;
  if (ec && !missing) return fail(inspect_failed(destination, ec));
  if (d.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Nothing was imported.", destination.string());
  const auto conflicting = [&] {
    return failf("Veldra Fenn found conflicting development data at {}. Nothing was imported.", destination.string());
  };
  if (s.type() == stdfs::file_type::regular) {
    // A file still to be imported needs a staging name that is free or held by a regular file;
    // import_shared_file deletes the latter as a leftover.
    if (missing) {
      const auto staging = staging_for(destination);
      const auto st = stdfs::symlink_status(staging, ec);
      if (ec && st.type() == stdfs::file_type::not_found) return {};
      if (ec) return fail(inspect_failed(staging, ec));
      if (st.type() != stdfs::file_type::regular)
        return failf("Veldra Fenn found an unsafe item at {}. Nothing was imported.", staging.string());
      return {};
    }
    // A file already at the destination is kept without comparing contents, while a folder in its
    // place is a conflict.
    if (d.type() == stdfs::file_type::directory) return conflicting();
    return {};
  }
  if (s.type() != stdfs::file_type::directory)
    return failf("Veldra Fenn found an unsupported item at {}. Nothing was imported.", source.string());
  if (!missing && d.type() != stdfs::file_type::directory) return conflicting();
  VF_TRY(const auto children, sorted_children(source));
  for (const auto& c : children) VF_TRY_VOID(precheck_shared_item(source / c, destination / c, relative / c));
  return {};
}

// Builds the file under its staging name, confirms that the source stayed the same meanwhile, and
// then renames it, so the destination name does not appear with half the data. The caller has
// already seen that the destination is missing.
Status import_shared_file(const stdfs::path& source, const stdfs::path& destination, const stdfs::path& relative) {
  if (!destination.has_parent_path()) return fail("Veldra Fenn could not prepare existing development data.");
  std::error_code ec;
  stdfs::create_directories(destination.parent_path(), ec);
  if (ec)
    return failf("Veldra Fenn could not prepare {}: {}", destination.parent_path().string(), system_error_text(ec));
  const auto staging = staging_for(destination);
  // A leftover staging file may be incomplete, so it is deleted and the copy begins again from the
  // first byte.
  if (stdfs::exists(staging, ec)) {
    const auto st = stdfs::symlink_status(staging, ec);
    if (ec) return fail(inspect_failed(staging, ec));
    if (st.type() != stdfs::file_type::regular)
      return failf("Veldra Fenn found an unsafe item at {}. Nothing was imported.", staging.string());
    if (::unlink(staging.c_str()) != 0)
      return failf("Veldra Fenn could not resume importing {}: {}", destination.string(), errno_text());
  }
  // This first snapshot supplies the mode for the copy, and the size and modification time that
  // the second lstat is compared with.
  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0)
    return failf("Veldra Fenn could not inspect {}: {}", source.string(), errno_text());
  if (!S_ISREG(before.st_mode))
    return failf("Veldra Fenn found an unsafe item at {}. Import stopped safely.", source.string());
  // 0222 covers the write bits of owner, group and others: mode 0444 counts as read-only, 0644
  // does not. A read-only file is copied and so gets an inode of its own.
  const bool read_only = (before.st_mode & 0222) == 0;
  bool linked = false;
  // A link that fails, for example because the two paths are on different file systems, is no
  // error; linked stays false and the bytes are copied instead.
  if (!read_only && may_hard_link_import(relative, static_cast<std::uintmax_t>(before.st_size)))
    linked = ::link(source.c_str(), staging.c_str()) == 0;
  if (!linked) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return failf("Veldra Fenn could not import {}: {}", destination.string(), errno_text());
    // O_EXCL requires the name to be free, and 0600 keeps the contents to the owner until the
    // source's mode is applied after the last write.
    const int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      const auto why = errno_text();
      ::close(in);
      return failf("Veldra Fenn could not import {}: {}", destination.string(), why);
    }
    std::vector<char> buffer(65'536);
    for (;;) {
      auto n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      bool bad = n < 0;
      // write may accept less than it was given. With n = 65536 and a first write of 40000, the
      // next one starts at offset 40000 with 25536 bytes left. An interrupted call repeats the
      // same range.
      for (ssize_t done = 0; !bad && done < n;) {
        const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) bad = true;
        else done += w;
      }
      if (bad) {
        // The reason is saved before the closes, which may change errno. The staging file stays
        // behind here, and the next run removes it.
        const auto why = errno_text();
        ::close(in), ::close(out);
        return failf("Veldra Fenn could not import {}: {}", destination.string(), why);
      }
      if (n == 0) break;
    }
    ::close(in);
    if (::fchmod(out, before.st_mode & 07777) != 0) {
      const auto why = errno_text();
      ::close(out);
      return failf("Veldra Fenn could not preserve imported data at {}: {}", destination.string(), why);
    }
    // Flushed before the rename, as a crash could otherwise leave the final name on contents that
    // never reached the disk.
    if (::fsync(out) != 0) {
      const auto why = errno_text();
      ::close(out);
      return failf("Veldra Fenn could not save imported data at {}: {}", destination.string(), why);
    }
    ::close(out);
  }
  struct stat after {};
  if (::lstat(source.c_str(), &after) != 0)
    return failf("Veldra Fenn could not inspect {}: {}", source.string(), errno_text());
  // A different size or modification time means that something wrote to the source during the
  // copy, so the staging file is dropped. Making a hard link alters the source's ctime but not its
  // mtime, so a linked file passes this test.
  if (!S_ISREG(after.st_mode) || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    ::unlink(staging.c_str());
    return failf("Veldra Fenn detected a change while importing {}. Close Veldra Orlix and try again.",
                 source.string());
  }
  // renameat2(RENAME_NOREPLACE): an existing destination is never replaced.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST means that the destination appeared after the caller looked. If it is a regular file
    // it wins: the staging file is removed and the import counts as done.
    if (errno != EEXIST)
      return failf("Veldra Fenn could not finish importing {}: {}", destination.string(), errno_text());
    const auto st = stdfs::symlink_status(destination, ec);
    if (ec) return fail(inspect_failed(destination, ec));
    if (st.type() != stdfs::file_type::regular)
      return failf("Veldra Fenn found conflicting development data at {}. Import stopped safely.",
                   destination.string());
    if (::unlink(staging.c_str()) != 0)
      return failf("Veldra Fenn could not resume importing {}: {}", destination.string(), errno_text());
    return {};
  }
  // Flushes the directory entry that the rename made. This is best effort, and a failure here does
  // not fail the import.
  if (const int dir = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The pass that writes. Process and link checks are repeated for each file and folder, because a
// long import leaves time for an app to start or for a path to be replaced. Earlier items may
// already be in place when it fails, so its messages say that the import stopped, not that nothing
// was imported.
MigrationStatus import_shared_item(const stdfs::path& source, const stdfs::path& destination,
                                   const stdfs::path& relative, LocalAiServiceCheck& check) {
  if (is_transient_import_path(relative)) return {};
  VF_TRY_VOID(ensure_predecessors_closed());
  VF_TRY_VOID(stop_local_ai_services(check, false));
  VF_TRY_VOID(ensure_no_link_in_path(source));
  VF_TRY_VOID(check_import_directory(destination.parent_path()));
  std::error_code ec;
  const auto s = stdfs::symlink_status(source, ec);
  if (ec) return fail(inspect_failed(source, ec));
  if (s.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Import stopped safely.", source.string());
  const auto d = stdfs::symlink_status(destination, ec);
  const bool missing = ec && d.type() == stdfs::file_type::not_found;
  if (ec && !missing) return fail(inspect_failed(destination, ec));
  if (d.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Import stopped safely.", destination.string());
  const auto conflicting = [&] {
    return failf("Veldra Fenn found conflicting development data at {}. Import stopped safely.", destination.string());
  };
  if (s.type() == stdfs::file_type::regular) {
    if (missing) return import_shared_file(source, destination, relative);
    if (d.type() == stdfs::file_type::directory) return conflicting();
    return {};
  }
  if (s.type() != stdfs::file_type::directory)
    return failf("Veldra Fenn found an unsupported item at {}. Import stopped safely.", source.string());
  if (!missing && d.type() != stdfs::file_type::directory) return conflicting();
  // An existing folder is no error for create_directories, so a repeated run carries on inside it.
  stdfs::create_directories(destination, ec);
  if (ec) return failf("Veldra Fenn could not prepare {}: {}", destination.string(), system_error_text(ec));
  // Looks at the path again now that it exists, before children are written beneath it.
  VF_TRY_VOID(check_import_directory(destination));
  VF_TRY(const auto children, sorted_children(source));
  for (const auto& c : children) VF_TRY_VOID(import_shared_item(source / c, destination / c, relative / c, check));
  return {};
}

}  // namespace

// Both passes skip a matching path, and a matching folder is skipped with everything below it.
// Components are compared without regard to ASCII case: local-ai/Logs/a.txt matches through its
// folder, models-onnx/x.LOCK through its ending.
bool is_transient_import_path(const stdfs::path& relative) {
  auto parts = components(relative);
  for (auto& p : parts) p = text::ascii_lower(p);
  for (const auto& p : parts) {
    if (p == "logs" || p == "pids" || p == "staging" || p == ".staging" || p == ".veldra-fenn-migration") return true;
    for (const char* end : {".pid", ".tmp", ".lock", ".part"})
      if (p.ends_with(end)) return true;
  }
  // Only the last component's ending counts, and only below this folder: web-search/config/a.new
  // is skipped, models-mlx/a.new is not.
  if (parts.size() >= 2 && parts[0] == "web-search" && parts[1] == "config" && parts.back().ends_with(".new"))
    return true;
  // Starts at 1 to pass over the item name. context-saver/download-7/x is skipped because of its
  // second component.
  if (!parts.empty() && parts[0] == "context-saver")
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (parts[i] == "extract" || parts[i].starts_with("download-")) return true;
  return false;
}

// A hard link saves the copy but leaves source and import sharing one inode, so a write in place
// through either name shows in both. The answer is therefore true just for files named by their
// hash and for large model weights in known folders.
bool may_hard_link_import(const stdfs::path& relative, std::uintmax_t size) {
  const auto raw = components(relative);
  // 71 is the 7 characters of "sha256-" plus 64 hex digits. Upper-case digits do not match, though
  // the folder names may be in any case. Size plays no part for these files.
  if (raw.size() == 4 && text::iequals_ascii(raw[0], "local-ai") && text::iequals_ascii(raw[1], "models") &&
      text::iequals_ascii(raw[2], "blobs") && raw[3].size() == 71 && raw[3].starts_with("sha256-") &&
      std::all_of(raw[3].begin() + 7, raw[3].end(),
                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return true;
  // The smallest size that gets past this line is 16,777,216 bytes, or 16 MiB. The empty test also
  // guards the parts[0] accesses below.
  if (size <= 16'777'215 || raw.empty()) return false;
  std::vector<std::string> parts;
  parts.reserve(raw.size());
  for (const auto& p : raw) parts.push_back(text::ascii_lower(p));
  const auto ext = text::ascii_lower(relative.extension().string());
  // extension() includes the dot, so ".gguf" becomes "gguf". substr(1) on an empty string would
  // throw, hence the separate case.
  const auto dot_ext = ext.empty() ? std::string() : ext.substr(1);
  static const std::array<std::string_view, 7> kWeights = {"pt",   "bin",       "ort",        "pth",
                                                           "onnx", "onnx_data", "safetensors"};
  const bool weights = std::find(kWeights.begin(), kWeights.end(), dot_ext) != kWeights.end();
  if (parts[0] == "models-llamacpp") return dot_ext == "gguf";
  // "snapshots" must be a whole component: a 20 MiB models-onnx/m/snapshots/r/model.onnx
  // qualifies, but the same file without that folder is copied.
  if (parts[0] == "models-onnx" || parts[0] == "models-mlx")
    return weights && std::find(parts.begin(), parts.end(), "snapshots") != parts.end();
  if ((parts[0] == "semantic-search" && parts.size() > 1 && parts[1] == "models") || parts[0] == "data-protection")
    return weights;
  return false;
}

// Any failure leaves the marker unwritten, so the next start goes through all of this again and
// passes over the files that are already there.
MigrationStatus import_development_shared_state(const MigrationPlan& plan, const PlatformFolders& folders,
                                                LocalAiServiceCheck& check) {
  if (plan.profile != BrandProfile::Development) return {};
  const bool windows = folders.platform == Platform::Windows;
  const auto source = windows ? folders.config / "VeldraOrlix" : folders.home / ".veldraorlix";
  const auto destination = windows ? folders.config / "Veldra Fenn.dev" : folders.home / ".veldrafenn.dev";
  const auto marker = destination / kJournalDirName / kDevImportMarker;
  VF_TRY_VOID(check_import_directory(source));
  VF_TRY_VOID(check_import_directory(destination));
  VF_TRY_VOID(check_import_directory(marker.parent_path()));
  {
    std::error_code ec;
    const auto st = stdfs::symlink_status(marker, ec);
    // The marker's contents are not read; an entry that is neither a folder nor a link means the
    // import was done.
    if (!ec) {
      if (st.type() == stdfs::file_type::directory || st.type() == stdfs::file_type::symlink)
        return failf("Veldra Fenn found an unsafe migration marker at {}.", marker.string());
      return {};
    }
    if (st.type() != stdfs::file_type::not_found) return fail(inspect_failed(marker, ec));
  }
  std::vector<std::string_view> items;
  // status follows links, so an item that is a link to something existing gets onto the list, and
  // the precheck then rejects it with a message.
  for (auto item : kItems) {
    std::error_code ec;
    (void)stdfs::status(source / item, ec);  // only ec is read
    if (!ec) items.push_back(item);
  }
  // No marker is written in this case, so items that turn up later are still imported at another
  // start.
  if (items.empty()) return {};
  VF_TRY(auto lock, acquire_migration_lock(plan));
  const auto checks = [&]() -> MigrationStatus {
    VF_TRY_VOID(ensure_predecessors_closed());
    return stop_local_ai_services(check, true);
  };
  VF_TRY_VOID(checks());
  for (auto item : items) VF_TRY_VOID(precheck_shared_item(source / item, destination / item, stdfs::path(item)));
  VF_TRY_VOID(checks());
  for (auto item : items) VF_TRY_VOID(import_shared_item(source / item, destination / item, stdfs::path(item), check));
  VF_TRY_VOID(checks());
  // One pair covers the whole source folder. It is handed over after the last item is in place, so
  // that stored paths are not redirected before their files are there. The files themselves were
  // copied or linked above, whatever transfer kind the pair names.
  VF_TRY_VOID(update_stored_paths(
      plan.database_path, {RootPair{"development-shared-state", source, destination, RootTransfer::AtomicRename}}));
  // The last chance to notice a running app: once the marker exists, later starts do not import
  // again.
  VF_TRY_VOID(checks());
  VF_TRY_VOID(check_import_directory(marker.parent_path()));
  return mark_step_done(marker);
}

}  // namespace vf::migration
