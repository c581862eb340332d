/*
 * Lists a folder into a map from relative path to file state, compares two such maps and merges
 * the resulting changes. snapshot_folder walks the tree through open directory descriptors and
 * keeps the files the trigger's filter accepts; diff_folder_snapshots pairs renames, filters by
 * kind and passes the rest through coalesce_folder_changes. The same merging works on changes
 * gathered from several comparisons, which is why the order of its input matters. Nothing is kept
 * between calls: the caller holds the snapshots and the `ignored` counter.
 */
#include "folder_triggers/internal/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace vf::folder_triggers {

std::optional<std::string> folder_relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto full = path.is_absolute() ? path : root / path;
  auto r = root.begin();
  auto p = full.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == full.end() || *p != *r) return std::nullopt;
  }
  std::string out;
  bool any = false;
  for (; p != full.end(); ++p) {
    const auto& part = p->native();
    if (part.empty() || part == ".") continue;
    // A `..` could lead back out of the root, so it is refused, not resolved.
    if (part == ".." || part == "/") return std::nullopt;
    if (any) out += '/';
    out += text::utf8_lossy(part);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> file_type_of(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  // Cutting the folders off first keeps their dots out: `v1.2/readme` has no type, while
  // `docs/Photo.JPG` has `jpg`.
  const auto name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::ascii_lower(name.substr(dot + 1));
}

namespace {

std::string modified_text(const struct stat& st) {
  const auto t = time::Clock::time_point(std::chrono::duration_cast<time::Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Only milliseconds are kept, so two times that give the same text compare as equal.
  return time::rfc3339_millis(t);
}

// Walks the folder open at `fd` (taken over and closed here), names read relative to it.
void walk(int fd, const std::string& prefix, const FolderChangedTrigger& trigger, FolderSnapshot& out) {
  // On success the stream owns the descriptor and closedir closes it; only a failure leaves it to
  // be closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    // Some file systems give no type with the entry, so it is looked up, without following links.
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Invalid UTF-8 is replaced only in the text path; the system calls below use the raw name, so
    // such files are still found.
    const std::string name = text::is_valid_utf8(raw) ? std::string(raw) : text::utf8_lossy(raw);
    std::string rel = prefix;
    if (!rel.empty()) rel += '/';
    rel += name;
    if (type == DT_DIR) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was listed.
      // Folders are entered without asking the filter, which is applied to files.
      const int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walk(child, rel, trigger, out);
      continue;
    }
    if (type == DT_LNK || !folder_trigger_accepts_path(trigger, rel)) continue;
    // A file that vanished since the listing is left out, as are sockets, pipes and devices.
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    auto type_text = file_type_of(rel);
    FolderFileState state{rel, static_cast<std::uint64_t>(st.st_size), modified_text(st), std::move(type_text)};
    out.insert_or_assign(std::move(rel), std::move(state));
  }
  ::closedir(dir);
}

}  // namespace

std::optional<FolderSnapshot> snapshot_folder(const std::filesystem::path& root, const FolderChangedTrigger& trigger) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FolderSnapshot out;
  walk(fd, "", trigger, out);
  return out;
}

// For a deleted file the diff passes the last known state, for the other kinds the current one.
FolderChange make_folder_change(const FolderFileState& state, FolderChangeKind kind,
                                std::optional<std::string> previous_path) {
  FolderChange c;
  c.path = state.path;
  c.previous_path = std::move(previous_path);
  c.kind = kind;
  c.size_bytes = state.size_bytes;
  c.modified_at = state.modified_at;
  c.file_type = state.file_type;
  return c;
}

std::vector<FolderChange> diff_folder_snapshots(const FolderSnapshot& previous, const FolderSnapshot& current,
                                                const FolderChangedTrigger& trigger, std::uint64_t& ignored) {
  std::vector<FolderChange> changes;
  std::vector<const FolderFileState*> created;
  std::vector<const FolderFileState*> deleted;
  for (const auto& [path, state] : current) {
    auto it = previous.find(path);
    if (it == previous.end()) created.push_back(&state);
    else if (!(it->second == state)) changes.push_back(make_folder_change(state, FolderChangeKind::modified));
  }
  for (const auto& [path, state] : previous)
    if (!current.contains(path)) deleted.push_back(&state);

  std::vector<const FolderFileState*> kept_deleted;
  for (const auto* gone : deleted) {
    // A vanished and a new file with equal size and time are taken as one renamed file: a.txt gone
    // and b.txt new, both 10 bytes with the same time, become a rename to b.txt. Among several
    // candidates the first wins, in the map's unspecified order, and is then removed so that it
    // cannot match twice.
    auto match = std::ranges::find_if(created, [gone](const FolderFileState* c) {
      return c->size_bytes == gone->size_bytes && c->modified_at == gone->modified_at;
    });
    if (match == created.end()) {
      kept_deleted.push_back(gone);
      continue;
    }
    changes.push_back(make_folder_change(**match, FolderChangeKind::renamed, gone->path));
    created.erase(match);
  }
  for (const auto* c : created) changes.push_back(make_folder_change(*c, FolderChangeKind::created));
  for (const auto* d : kept_deleted) changes.push_back(make_folder_change(*d, FolderChangeKind::deleted));

  // Kinds are filtered after the pairing: a trigger that accepts only `created` ignores one rename
  // instead of seeing a new file.
  std::vector<FolderChange> accepted;
  accepted.reserve(changes.size());
  for (auto& c : changes) {
    if (accepts_change_kind(trigger, c.kind)) accepted.push_back(std::move(c));
    else ++ignored;
  }
  return coalesce_folder_changes(accepted);
}

namespace {

std::string_view kind_name(FolderChangeKind k) {
  switch (k) {
    case FolderChangeKind::created: return "created";
    case FolderChangeKind::modified: return "modified";
    case FolderChangeKind::deleted: return "deleted";
    case FolderChangeKind::renamed: return "renamed";
  }
  return "";
}

}  // namespace

std::vector<FolderChange> coalesce_folder_changes(const std::vector<FolderChange>& changes) {
  using K = FolderChangeKind;
  std::unordered_map<std::string, FolderChange> by_path;
  by_path.reserve(changes.size());
  for (const auto& incoming : changes) {
    auto node = by_path.extract(incoming.path);
    std::optional<FolderChange> result;
    if (node.empty()) {
      // The rename replaces what was recorded under the old path: modified a, then renamed a to b,
      // leaves only the rename.
      if (incoming.previous_path) by_path.erase(*incoming.previous_path);
      by_path.insert_or_assign(incoming.path, incoming);
      continue;
    }
    const FolderChange& earlier = node.mapped();
    auto with_incoming_state = [&](K kind, std::optional<std::string> previous) {
      FolderChange c = incoming;
      c.kind = kind;
      c.previous_path = std::move(previous);
      return c;
    };
    // Pairs are reduced to their net effect, with the newer size and time: a file created at 0
    // bytes and then modified to 12 stays created, with 12 bytes. Created then deleted cancels
    // out, and deleted then created becomes modified.
    if (earlier.kind == K::created && incoming.kind == K::modified) {
      result = with_incoming_state(K::created, earlier.previous_path);
    } else if (earlier.kind == K::created && incoming.kind == K::deleted) {
      result = std::nullopt;
    } else if (earlier.kind == K::deleted && incoming.kind == K::created) {
      result = with_incoming_state(K::modified, std::nullopt);
    } else if (earlier.kind == K::renamed && incoming.kind == K::modified) {
      result = with_incoming_state(K::renamed, earlier.previous_path);
    } else {
      // Other pairs keep only the later change, as in modified then deleted.
      result = incoming;
    }
    if (!result) continue;
    if (result->previous_path) by_path.erase(*result->previous_path);
    by_path.insert_or_assign(result->path, std::move(*result));
  }
  std::vector<FolderChange> out;
  out.reserve(by_path.size());
  for (auto& [_, c] : by_path) out.push_back(std::move(c));
  // The map has no order of its own; sorting makes the output independent of it.
  std::ranges::sort(out, [](const FolderChange& a, const FolderChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return kind_name(a.kind) < kind_name(b.kind);
  });
  return out;
}

FolderChangeSummary summarize_folder_changes(const std::vector<FolderChange>& changes, std::uint64_t ignored) {
  FolderChangeSummary s;
  // Merging here makes the counts agree with the merged list: created a, modified a and modified b
  // give created 1, modified 1, matched 2.
  const auto merged = coalesce_folder_changes(changes);
  for (const auto& c : merged) {
    switch (c.kind) {
      case FolderChangeKind::created: ++s.created; break;
      case FolderChangeKind::modified: ++s.modified; break;
      case FolderChangeKind::deleted: ++s.deleted; break;
      case FolderChangeKind::renamed: ++s.renamed; break;
    }
  }
  s.matched = merged.size();
  s.ignored = ignored;
  return s;
}

std::uint64_t count_ignored_event_paths(const std::filesystem::path& root,
                                        const std::vector<std::filesystem::path>& paths,
                                        const FolderChangedTrigger& trigger) {
  std::uint64_t n = 0;
  for (const auto& p : paths) {
    const auto rel = folder_relative_path(root, p);
    // Counts reports, not distinct files: the same refused path twice adds 2. The root itself has
    // no relative path, so it counts too.
    if (!rel || !folder_trigger_accepts_path(trigger, *rel)) ++n;
  }
  return n;
}

}  // namespace vf::folder_triggers
