/*
 * Moves a data root by copying it, comparing manifests of both trees, and then deleting the old
 * one entry by entry. The copy-verified marker separates the two halves: once it exists, a rerun
 * goes straight to the deletion. Each path is logged in an intents file before it is deleted,
 * which lets a rerun tell its own deletions from changes made by others. An old entry that no
 * longer matches the manifest stops the work. A hook can be set that is called after changes on
 * disk.
 */
#include "migration/internal/flatpak_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/json/codec.hpp"

namespace vf::migration {

namespace {

// One hook for the whole process, empty until set. Access is not locked, so it should be set while
// no copy is running.
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}
void operation_done() {
  if (hook()) hook()();
}

// Call this before any close, which may change errno.
std::string errno_text() { return system_error_text(std::error_code(errno, std::generic_category())); }

// Follows links, and returns false for a failed lookup as well as for a missing path.
bool can_inspect(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);  // only ec is read
  return !ec;
}

// Children of a folder, sorted by name bytes.
Result<std::vector<stdfs::path>> sorted_children(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<stdfs::path> out;
  stdfs::directory_iterator it(dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  if (ec) return failf("Veldra Fenn could not inspect {}: {}", dir.string(), system_error_text(ec));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

std::string unverified(const RootPair& root) {
  return fmt::format("Veldra Fenn could not verify the copied {} data. Nothing was removed.", root.name);
}

// The type is read from the open descriptor, so it belongs to the very file that is copied, even
// if the path is replaced meanwhile. The target must not exist yet.
Status copy_regular_file(const stdfs::path& from, const stdfs::path& to) {
  const auto copy_failed = [&](std::string why) {
    return failf("Veldra Fenn could not copy {}: {}", from.string(), why);
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return copy_failed(errno_text());
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return copy_failed("the source is not a regular file");
  }
  // The umask can clear some of these mode bits at creation, so they are set once more after the
  // last write.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const auto why = errno_text();
    ::close(in);
    return copy_failed(why);
  }
  std::vector<char> buffer(65'536);
  for (;;) {
    auto n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto why = errno_text();
      ::close(in), ::close(out);
      return copy_failed(why);
    }
    if (n == 0) break;
    // A short write moves done forward by what was accepted, and the loop sends the rest; an
    // interrupted call repeats the same range.
    for (ssize_t done = 0; done < n;) {
      const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const auto why = errno_text();
        ::close(in), ::close(out);
        return copy_failed(why);
      }
      done += w;
    }
  }
  ::close(in);
  ::fchmod(out, st.st_mode & 07777);
  // The source is deleted later on the strength of this copy, so its bytes must have reached the
  // disk first.
  if (::fsync(out) != 0) {
    const auto why = errno_text();
    ::close(out);
    return failf("Veldra Fenn could not save {}: {}", to.string(), why);
  }
  ::close(out);
  return {};
}

}  // namespace

void set_file_operation_hook(std::function<void()> h) { hook() = std::move(h); }

// mkdir fails if the name exists, so a copy is not merged into another folder. A link below the
// source ends the copy with an error, and what was copied so far stays in the destination.
Status copy_tree(const stdfs::path& source, const stdfs::path& destination) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(source, ec);
  if (ec) return failf("Veldra Fenn could not inspect {}: {}", source.string(), system_error_text(ec));
  if (st.type() != stdfs::file_type::directory)
    return failf("Veldra Fenn found an unsafe item at {}. Nothing was removed.", source.string());
  if (::mkdir(destination.c_str(), 0700) != 0)
    return failf("Veldra Fenn could not prepare {}: {}", destination.string(), errno_text());
  operation_done();
  VF_TRY(const auto children, sorted_children(source));
  for (const auto& child : children) {
    const auto cst = stdfs::symlink_status(child, ec);
    if (ec) return failf("Veldra Fenn could not inspect {}: {}", child.string(), system_error_text(ec));
    const auto target = destination / child.filename();
    if (cst.type() == stdfs::file_type::symlink)
      return failf("Veldra Fenn found an unsafe link at {}. Nothing was removed.", child.string());
    if (cst.type() == stdfs::file_type::directory) {
      VF_TRY_VOID(copy_tree(child, target));
    } else {
      VF_TRY_VOID(copy_regular_file(child, target));
      operation_done();
    }
  }
  // The source's mode is applied after the children are in. A folder with mode 0500 would refuse
  // new entries if it had that mode from the start, which is why it is created with 0700.
  struct stat sst {};
  if (::stat(source.c_str(), &sst) != 0 || ::chmod(destination.c_str(), sst.st_mode & 07777) != 0)
    return failf("Veldra Fenn could not preserve {}: {}", destination.string(), errno_text());
  return {};
}

// A missing path counts as success, so the call can be repeated on a tree that is already partly
// gone. Children are removed before their folder because rmdir needs it empty. A link is refused,
// neither followed nor unlinked.
Status remove_tree_safely(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec && st.type() == stdfs::file_type::not_found) return {};
  if (ec) return failf("Veldra Fenn could not inspect {}: {}", path.string(), system_error_text(ec));
  if (st.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Nothing was removed.", path.string());
  if (st.type() == stdfs::file_type::directory) {
    VF_TRY(const auto children, sorted_children(path));
    for (const auto& child : children) VF_TRY_VOID(remove_tree_safely(child));
    if (::rmdir(path.c_str()) != 0) return failf("Veldra Fenn could not remove {}: {}", path.string(), errno_text());
  } else if (::unlink(path.c_str()) != 0) {
    return failf("Veldra Fenn could not remove {}: {}", path.string(), errno_text());
  }
  operation_done();
  return {};
}

// What an earlier run left decides where this one begins. A marker leads straight to the deletion,
// a new folder without a marker is compared first, and with neither the copy is made from the
// beginning.
MigrationStatus copy_flatpak_root(const RootPair& root, const stdfs::path& marker, const stdfs::path& intents,
                                  const PreMoveCheck& checks) {
  if (can_inspect(marker)) {
    // The old tree may already be partly deleted, so the manifest comes from the marker and not
    // from a new scan.
    VF_TRY(auto manifest, load_copy_verified_marker(marker, root.new_path));
    return finish_flatpak_copy(root, manifest, intents, checks);
  }
  // The folder got its final name but the marker is missing, so the deletion has not begun and the
  // old tree must still be whole. Any difference between the two is an error.
  if (can_inspect(root.new_path)) {
    VF_TRY(auto old_tree, build_tree_manifest(root.old_path));
    VF_TRY(auto new_tree, build_tree_manifest(root.new_path));
    if (!(old_tree == new_tree)) return fail(unverified(root));
    VF_TRY_VOID(save_copy_verified_marker(marker, old_tree.manifest));
    return finish_flatpak_copy(root, new_tree, intents, checks);
  }
  if (!root.new_path.has_parent_path() || !root.new_path.has_filename())
    return fail("Veldra Fenn could not prepare its Flatpak data migration.");
  // A hidden sibling of the target, so that the final rename stays within one parent folder.
  const auto staging = root.new_path.parent_path() /
                       ("." + root.new_path.filename().string() + ".veldra-fenn-copy-staging-v1");
  // How much of a leftover staging tree is complete cannot be known, so it is removed and the copy
  // starts again.
  if (can_inspect(staging)) VF_TRY_VOID(remove_tree_safely(staging));
  std::error_code ec;
  stdfs::create_directories(staging.parent_path(), ec);
  if (ec) return failf("Veldra Fenn could not prepare {}: {}", staging.parent_path().string(), system_error_text(ec));
  VF_TRY_VOID(copy_tree(root.old_path, staging));
  // Scanned after the copy, so that a change made to the old tree in the meantime shows up as a
  // difference from the staged one.
  VF_TRY(auto old_tree, build_tree_manifest(root.old_path));
  VF_TRY(auto staged, build_tree_manifest(staging));
  if (!(old_tree == staged)) return fail(unverified(root));
  // Gives the tree its final name in one step. The branch for an existing new folder relies on
  // this: a partial copy does not carry that name.
  if (::rename(staging.c_str(), root.new_path.c_str()) != 0)
    return failf("Veldra Fenn could not finish moving {} data. Nothing was removed: {}", root.name, errno_text());
  operation_done();
  VF_TRY(auto new_tree, build_tree_manifest(root.new_path));
  if (!(old_tree == new_tree)) return fail(unverified(root));
  // From here on a rerun deletes old data without copying again, so the marker is saved only after
  // the tree has matched under its final name as well.
  VF_TRY_VOID(save_copy_verified_marker(marker, old_tree.manifest));
  operation_done();
  return finish_flatpak_copy(root, new_tree, intents, checks);
}

namespace {

// For an empty file the insertion sets failbit on the buffer and not on the input, so the result
// is an empty string and no error.
Result<std::string> read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errno_text());
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(errno_text());
  return buffer.str();
}

// Adds one record and syncs it to disk before returning; the caller deletes the entry only after
// that.
Status append_intent(const stdfs::path& intents, const std::string& encoded) {
  if (!intents.has_parent_path()) return fail("Veldra Fenn could not prepare its Flatpak deletion journal.");
  std::error_code ec;
  stdfs::create_directories(intents.parent_path(), ec);
  if (ec) return failf("Veldra Fenn could not prepare its Flatpak migration: {}", system_error_text(ec));
  VF_TRY_VOID(ensure_not_link(intents));
  const int fd = ::open(intents.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Veldra Fenn could not save its Flatpak migration: {}", errno_text());
  std::string line;
  // JSON quoting escapes a newline inside a path, so one line is one record, as the reader
  // expects.
  json::append_quoted(line, encoded);
  line += '\n';
  const auto n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
    const auto why = n < 0 ? errno_text() : std::string("failed to write whole buffer");
    ::close(fd);
    return failf("Veldra Fenn could not save its Flatpak migration: {}", why);
  }
  ::close(fd);
  operation_done();
  return {};
}

}  // namespace

// The manifest describes the verified copy. An old entry may be missing only if the intents file
// names it, and one that is present must equal its manifest entry. The whole old tree is compared
// before the first deletion from it, apart from the old journal folder, which goes first.
MigrationStatus finish_flatpak_copy(const RootPair& root, const BuiltManifest& manifest, const stdfs::path& intents,
                                    const PreMoveCheck& checks) {
  if (checks) VF_TRY_VOID(checks());
  if (root.name == "config") {
    const auto old_journal = root.old_path / kJournalDirName;
    if (can_inspect(old_journal)) {
      const auto new_journal = root.new_path / kJournalDirName;
      VF_TRY_VOID(ensure_not_link(old_journal));
      VF_TRY_VOID(ensure_not_link(new_journal));
      // Both journal files must be readable and equal byte for byte before the old folder goes. A
      // rerun that finds it gone skips this block.
      auto a = read_file(old_journal / kJournalFileName);
      auto b = read_file(new_journal / kJournalFileName);
      if (!a || !b || *a != *b)
        return fail("Veldra Fenn could not verify its in-progress Flatpak migration. Nothing was removed.");
      VF_TRY_VOID(remove_tree_safely(old_journal));
    }
  }
  const std::string invalid_journal = "Veldra Fenn found an invalid Flatpak deletion journal.";
  std::set<std::string> recorded;
  {
    std::error_code ec;
    const auto st = stdfs::symlink_status(intents, ec);
    // Only a missing file means that nothing was deleted yet; other lookup errors go on to the
    // checks and the read below.
    if (!(ec && st.type() == stdfs::file_type::not_found)) {
      VF_TRY_VOID(ensure_not_link(intents));
      auto text = read_file(intents);
      if (!text) return failf("Veldra Fenn could not resume its Flatpak migration: {}", text.error());
      // The final newline shows that the last record was written whole; a file cut off within a
      // record is refused.
      if (!text->empty() && text->back() != '\n') return fail(invalid_journal);
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto value = json::Json::parse(line, nullptr, false);
        // With exceptions turned off, malformed JSON yields a discarded value, which is not a
        // string. A path outside the manifest is refused too, so a record from another tree cannot
        // excuse missing data.
        if (!value.is_string() || !manifest.paths.contains(value.get<std::string>())) return fail(invalid_journal);
        recorded.insert(value.get<std::string>());
      }
    }
  }
  const auto changed = [&] {
    return failf("Veldra Fenn found changed data in the old {} folder. Nothing else was removed.", root.name);
  };
  {
    std::error_code ec;
    const auto st = stdfs::symlink_status(root.old_path, ec);
    std::vector<FlatpakManifestEntry> current;
    if (ec && st.type() != stdfs::file_type::not_found)
      return failf("Veldra Fenn could not inspect {}: {}", root.old_path.string(), system_error_text(ec));
    // If the old folder is gone altogether, current stays empty and each manifest entry must have
    // been recorded.
    if (!ec) {
      VF_TRY(auto built, build_tree_manifest(root.old_path));
      current = std::move(built.manifest.entries);
    }
    std::map<std::string, const FlatpakManifestEntry*> expected;
    for (const auto& e : manifest.manifest.entries) expected[e.encoded_path] = &e;
    std::set<std::string> seen;
    for (const auto& e : current) {
      const auto it = expected.find(e.encoded_path);
      // Rejects entries that were added or altered; the loop below rejects missing ones without a
      // record. With a, b and c in the manifest and a recorded, finding b and c passes, but
      // finding b alone does not.
      if (it == expected.end() || !(*it->second == e)) return changed();
      seen.insert(e.encoded_path);
    }
    for (const auto& e : manifest.manifest.entries)
      if (!seen.contains(e.encoded_path) && !recorded.contains(e.encoded_path)) return changed();
  }
  // The scan may have taken long, so the processes are checked again just before the deletion
  // begins.
  if (checks) VF_TRY_VOID(checks());

  std::vector<const FlatpakManifestEntry*> order;
  order.reserve(manifest.manifest.entries.size());
  for (const auto& e : manifest.manifest.entries) order.push_back(&e);
  const auto depth = [&](const FlatpakManifestEntry* e) {
    const auto& rel = manifest.paths.at(e->encoded_path);
    return rel.empty() ? std::size_t{0} : static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
  };
  // Deepest first, so that a folder comes after its contents: a/b/c has depth 3, a/b has 2, a has
  // 1, and the root, with its empty path, has 0 and goes last. Ties are ordered by encoded path,
  // which makes the order the same on each run.
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    const auto da = depth(a), db = depth(b);
    if (da != db) return da > db;
    return a->encoded_path > b->encoded_path;
  });
  for (const auto* entry : order) {
    const auto& rel = manifest.paths.at(entry->encoded_path);
    const auto p = rel.empty() ? root.old_path : root.old_path / rel;
    std::error_code ec;
    const auto st = stdfs::symlink_status(p, ec);
    // A recorded entry that is gone was handled by an earlier run. One without a record was
    // removed by something else.
    if (ec && st.type() == stdfs::file_type::not_found) {
      if (recorded.contains(entry->encoded_path)) continue;
      return changed();
    }
    if (ec) return failf("Veldra Fenn could not inspect {}: {}", p.string(), system_error_text(ec));
    if (st.type() == stdfs::file_type::symlink)
      return failf("Veldra Fenn found an unsafe link at {}. Nothing else was removed.", p.string());
    // The comparison of the whole tree may be out of date by now, so each entry is compared again
    // on its own turn.
    VF_TRY(auto now, make_manifest_entry(root.old_path, p));
    if (!(now == *entry)) return changed();
    if (st.type() == stdfs::file_type::directory) {
      // Finds a file added since the scan before an intent is recorded for a folder that rmdir
      // would refuse.
      VF_TRY(const auto children, sorted_children(p));
      if (!children.empty()) return changed();
    }
    // The record comes before the deletion. A crash between the two leaves a recorded entry that
    // still exists, which a rerun accepts; the other way round, the gap would look like an outside
    // change. Entries recorded by an earlier run are not written twice.
    if (!recorded.contains(entry->encoded_path)) {
      VF_TRY_VOID(append_intent(intents, entry->encoded_path));
      recorded.insert(entry->encoded_path);
    }
    // Saving the intent waits for the disk, so the entry is compared one last time right before it
    // is deleted.
    VF_TRY(auto again, make_manifest_entry(root.old_path, p));
    if (!(again == *entry)) return changed();
    const int rc = st.type() == stdfs::file_type::directory ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    // ENOENT counts as done, since the entry is gone and its intent is already on disk.
    if (rc != 0 && errno != ENOENT) return failf("Veldra Fenn could not remove {}: {}", p.string(), errno_text());
    operation_done();
  }
  return {};
}

}  // namespace vf::migration
