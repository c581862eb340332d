/*
 * Unpacks zip, tar.gz and tar.zst archives through libarchive into a destination folder, and
 * searches an unpacked tree for a file by name. Extractor::run opens the archive and hands each
 * header to one(), which reduces the entry name to components, applies the Policy and passes the
 * entry to the method that writes its kind. Files, folders and links are created through a single
 * fs::Beneath opened on the destination, which root() must have set up first. Tar archives need a
 * closing pass, finish_tar, because links and folder times can only be settled once the last entry
 * is written. Errors are built by fail(), which adds the current entry name and a text that
 * depends on the archive kind.
 */
#include "core/archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/fs_beneath.hpp"

namespace vf::archive {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kReadBlock = 32768;
constexpr std::size_t kCopyBuffer = 65536;

struct ArchiveCloser {
  void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveCloser>;

// Prefers libarchive's own message, then the system text for its error number. Only a positive
// number is looked up, as errno values are positive.
std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  if (text && *text) return text;
  const int err = archive_errno(a);
  return err > 0 ? fs::os_error_text(err) : std::string("unknown archive error");
}

std::string default_text(ArchiveKind kind, Failure failure, const std::string& cause) {
  switch (kind) {
    case ArchiveKind::Zip:
      switch (failure) {
        case Failure::Open: return "Failed to open zip archive: " + cause;
        case Failure::Decode:
        case Failure::ReadArchive: return "Failed to read zip archive: " + cause;
        case Failure::ReadEntry: return "Failed to read zip entry: " + cause;
        case Failure::CreateDir: return "Failed to create extracted directory: " + cause;
        case Failure::CreateParent: return "Failed to create extracted parent directory: " + cause;
        case Failure::Write: return "Failed to write extracted zip entry: " + cause;
        default: return "Failed to extract zip entry: " + cause;
      }
    case ArchiveKind::TarGz:
      return (failure == Failure::Open ? "Failed to open tar.gz archive: " : "Failed to extract tar.gz archive: ") +
             cause;
    case ArchiveKind::TarZst:
      if (failure == Failure::Open) return "Failed to open tar.zst archive: " + cause;
      if (failure == Failure::Decode) return "Failed to decode tar.zst archive: " + cause;
      return "Failed to extract tar.zst archive: " + cause;
  }
  return cause;
}

// The components an entry name leads to, or why it leads nowhere safe.
struct Name {
  std::vector<std::string> parts;
  bool absolute = false;  // had a root or a drive prefix
  bool climbs = false;    // unsafe: ".." (tar: any; zip: above the destination)
  // The raw name ended in a separator; for a zip this alone makes the entry a folder, whatever
  // type its header gives.
  bool dir_by_name = false;
};

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Splits at both kinds of slash and resolves ".." by dropping the component before it. `a/../b`
// becomes b, `C:\x\y` becomes x, y and is marked absolute, and `../b` climbs because there is
// nothing left to drop.
Name zip_name(std::string_view raw) {
  Name out;
  out.dir_by_name = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The extra pass at i == raw.size() closes the last token, which has no separator after it.
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '/' || raw[i] == '\\') {
      tokens.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t first = 0;
  if (raw.empty()) return out;
  if (raw.front() == '/' || raw.front() == '\\') {
    out.absolute = true;  // a root, or a network share ("\\server")
  } else if (is_drive_prefix(tokens.front())) {
    out.absolute = true;
    tokens.front().remove_prefix(2);  // "C:x" is the prefix and "x"
    // With `C:\x` the first token is empty once the prefix is off, so reading starts at the
    // second; with `C:x` it still holds x.
    if (tokens.front().empty()) first = 1;
  }
  for (std::size_t i = first; i < tokens.size(); ++i) {
    const auto t = tokens[i];
    if (t.empty() || t == ".") continue;
    if (t == "..") {
      if (out.parts.empty()) {
        out.climbs = true;
        return out;
      }
      out.parts.pop_back();
      continue;
    }
    out.parts.emplace_back(t);
  }
  return out;
}

// Stricter than zip_name: only '/' separates, a backslash is an ordinary character, and `a/../b`
// counts as climbing although it would stay inside. The ".." is left in parts, so callers must
// look at climbs before they use them.
Name tar_name(std::string_view raw) {
  Name out;
  out.absolute = !raw.empty() && raw.front() == '/';
  out.dir_by_name = !raw.empty() && raw.back() == '/';
  std::size_t start = 0;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '/') {
      const auto t = raw.substr(start, i - start);
      start = i + 1;
      if (t.empty() || t == ".") continue;
      if (t == "..") out.climbs = true;
      out.parts.emplace_back(t);
    }
  }
  return out;
}

// Joins the first `count` components; parts.size() - 1 gives the parent folder, and 0 an empty
// path.
stdfs::path join(const std::vector<std::string>& parts, std::size_t count) {
  stdfs::path out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out /= parts[i];
  return out;
}

// Where a link at `link_parts` with `target` points, when that stays inside (by the names alone).
bool link_target_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> at;
  // A relative target counts from the folder that holds the link, so the link's own name is left
  // out. For a link `a/b/l` the walk starts at a, b: `../c` ends at a, c and is inside, while
  // `../../../x` runs out of folders and is refused. A target that leaves and comes back is
  // refused as well.
  for (std::size_t i = 0; i + 1 < link_parts.size(); ++i) at.emplace_back(link_parts[i]);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/') {
      const auto t = target.substr(start, i - start);
      start = i + 1;
      if (t.empty() || t == ".") continue;
      if (t == "..") {
        if (at.empty()) return false;
        at.pop_back();
      } else {
        at.push_back(t);
      }
    }
  }
  return true;
}

std::string os_cause(const std::string& entry, int err) {
  // The system text for ELOOP speaks of too many levels of links, which would not tell the reader
  // that a link stood in the way of this entry.
  if (err == ELOOP) return fmt::format("`{}` would be written through a link", entry);
  return fs::os_error_text(err);
}

// A write may take only part of the data, so it goes on from where the last one ended. A signal
// only repeats the call. A return of 0 counts as failure, since retrying it could loop without
// end.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the file is a zip whose end-of-central-directory record counts no entries.
bool zip_without_entries(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  // The record has 22 fixed bytes and a comment whose length is a 16-bit number, so it must begin
  // within this many bytes of the end. pread leaves the file offset alone.
  const std::size_t tail = std::min<std::size_t>(size, 22 + 65535);
  std::string bytes(tail, '\0');
  if (::pread(fd, bytes.data(), tail, static_cast<off_t>(size - tail)) != static_cast<ssize_t>(tail)) return false;
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  // Searches backwards from the last position where a whole record fits. With a tail of 30 bytes
  // it tries 8 down to 0; a record at 0 must then state a comment of 8 bytes, as 0 + 22 + 8 = 30.
  // The start value keeps the reads up to at + 21 within the buffer.
  for (std::size_t at = tail - 22 + 1; at-- > 0;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    if (at + 22 + u16(at + 20) != tail) continue;  // the comment must run to the end
    // The first record that fits decides. Both counts must be zero: the entries on this disk and
    // the entries in total.
    return u16(at + 8) == 0 && u16(at + 10) == 0;
  }
  return false;
}

// Carries out one extraction. The stream position, counters and pending lists belong to that one
// run, so an object is good for a single call of run().
class Extractor {
 public:
  Extractor(const stdfs::path& archive, const stdfs::path& destination, ArchiveKind kind, const Policy& policy)
      : archive_(archive), destination_(destination), kind_(kind), policy_(policy) {}

  std::expected<ExtractStats, ExtractError> run() {
    if (auto r = open(); !r) return std::unexpected(std::move(r.error()));
    // Nothing has touched the destination at this point, so a zip without entries does not open
    // it, whereas a tar opens it before its first header.
    if (empty_zip_) return stats_;
    if (kind_ != ArchiveKind::Zip) {
      if (auto r = root(); !r) return std::unexpected(std::move(r.error()));
    }
    for (;;) {
      ::archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a_.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes fall as they get worse. A warning still delivers a usable entry, so
      // only values below ARCHIVE_WARN end the run. What earlier entries wrote stays on disk.
      if (rc < ARCHIVE_WARN) return fail(Failure::ReadEntry, archive_text(a_.get()));
      // Counts headers, including those later passed over. With a limit of 2 the third header
      // fails before it is looked at; a limit of 0 means none.
      if (policy_.max_entries && ++seen_ > policy_.max_entries)
        return fail(Failure::TooManyEntries,
                    fmt::format("the archive holds more than {} entries", policy_.max_entries));
      if (auto r = one(entry); !r) return std::unexpected(std::move(r.error()));
    }
    if (kind_ != ArchiveKind::Zip) {
      if (auto r = finish_tar(); !r) return std::unexpected(std::move(r.error()));
    }
    return stats_;
  }

 private:
  using Step = std::expected<void, ExtractError>;

  std::unexpected<ExtractError> fail(Failure failure, std::string cause) {
    ExtractError e;
    e.failure = failure;
    // The text is built from cause before the next statement moves it away.
    e.text = default_text(kind_, failure, cause);
    e.cause = std::move(cause);
    e.entry = entry_name_;
    return std::unexpected(std::move(e));
  }

  Step open() {
    const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Failure::Open, fs::os_error_text(errno));
    file_ = fs::Fd(fd);
    a_.reset(archive_read_new());
    if (!a_) return fail(Failure::Decode, "out of memory");
    // Stays at NONE for a zip, which compresses entry by entry and has no filter around the whole
    // file.
    int want_filter = ARCHIVE_FILTER_NONE;
    switch (kind_) {
      case ArchiveKind::Zip: archive_read_support_format_zip_seekable(a_.get()); break;
      case ArchiveKind::TarGz:
        archive_read_support_filter_gzip(a_.get());
        archive_read_support_format_tar(a_.get());
        want_filter = ARCHIVE_FILTER_GZIP;
        break;
      case ArchiveKind::TarZst:
        archive_read_support_filter_zstd(a_.get());
        archive_read_support_format_tar(a_.get());
        want_filter = ARCHIVE_FILTER_ZSTD;
        break;
    }
    if (archive_read_open_fd(a_.get(), file_.get(), kReadBlock) != ARCHIVE_OK) {
      // Copies the message before anything else is asked of the archive, so that it still
      // describes the failed open.
      const auto cause = archive_text(a_.get());
      // libarchive does not recognise a zip without entries (only its end record).
      if (kind_ == ArchiveKind::Zip && zip_without_entries(file_.get())) {
        empty_zip_ = true;
        return {};
      }
      // Once libarchive has recognised the Zstandard signature, the trouble lies in the compressed
      // data and is reported as decoding; otherwise the archive as such could not be read.
      return fail(kind_ == ArchiveKind::TarZst && archive_filter_code(a_.get(), 0) == ARCHIVE_FILTER_ZSTD
                      ? Failure::Decode
                      : Failure::ReadArchive,
                  cause);
    }
    // Without a matching signature libarchive reads the file as it is; a declared compression is a must.
    if (want_filter != ARCHIVE_FILTER_NONE && archive_filter_code(a_.get(), 0) != want_filter)
      return fail(Failure::ReadArchive, kind_ == ArchiveKind::TarGz ? "invalid gzip header"
                                                                    : "unknown frame descriptor (not Zstandard data)");
    return {};
  }

  Step root() {
    // Opens the destination on the first call and does nothing afterwards, so each writer can call
    // it without asking who came first. A zip gets here only with the first entry it writes.
    if (beneath_) return {};
    auto b = fs::Beneath::open(destination_, true);
    if (!b)
      return fail(kind_ == ArchiveKind::Zip ? Failure::CreateParent : Failure::CreateDir, fs::os_error_text(b.error()));
    beneath_ = std::move(*b);
    return {};
  }

  // Applies the policy's choice; true when the entry is to be passed over.
  std::expected<bool, ExtractError> decide(OnEntry choice, Failure failure, std::string cause) {
    // Three outcomes: an error for Fail, true for Skip, which is also counted, and false for
    // Accept.
    if (choice == OnEntry::Fail) return fail(failure, std::move(cause));
    if (choice == OnEntry::Skip) ++stats_.skipped;
    return choice == OnEntry::Skip;
  }

  // The order of the checks matters: the name is judged before the type, so a link or device with
  // a climbing name is handled as an unsafe path. Nothing is created until all the policy checks
  // for the name and for links are through.
  Step one(::archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    entry_name_ = raw ? raw : "";
    const bool zip = kind_ == ArchiveKind::Zip;

    // No policy choice covers encryption, so a single encrypted entry ends the whole extraction.
    if (zip && archive_entry_is_data_encrypted(entry)) return fail(Failure::ReadEntry, "Encrypted file is unsupported");

    Name name = zip ? zip_name(entry_name_) : tar_name(entry_name_);
    if (name.climbs) {
      // Accept is turned into Skip, because a climbing name has no place under the destination to
      // be written to.
      auto d = decide(policy_.unsafe_path == OnEntry::Fail ? OnEntry::Fail : OnEntry::Skip, Failure::UnsafePath,
                      fmt::format("`{}` leads outside the destination", entry_name_));
      if (!d) return std::unexpected(std::move(d.error()));
      return {};
    }
    if (name.absolute) {
      // Without a stated choice, a zip entry with an absolute name is skipped and a tar entry is
      // accepted. Accepting drops the root, so `/etc/x` lands at etc/x under the destination.
      const OnEntry choice = policy_.absolute_path.value_or(zip ? OnEntry::Skip : OnEntry::Accept);
      auto d = decide(choice, Failure::UnsafePath, fmt::format("`{}` is an absolute path", entry_name_));
      if (!d) return std::unexpected(std::move(d.error()));
      if (*d) return {};
    }
    // Names such as `./` end here and are counted neither as entries nor as skipped.
    if (name.parts.empty()) return {};  // the destination itself
    // The last component counts too: a limit of 2 allows a/b and refuses a/b/c, while 0 sets no
    // limit.
    if (policy_.max_depth && name.parts.size() > policy_.max_depth) {
      auto d = decide(policy_.too_deep == OnEntry::Fail ? OnEntry::Fail : OnEntry::Skip, Failure::TooDeep,
                      fmt::format("`{}` lies deeper than {} folders", entry_name_, policy_.max_depth));
      if (!d) return std::unexpected(std::move(d.error()));
      return {};
    }

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = zip ? nullptr : archive_entry_hardlink(entry);
    const bool is_link = type == AE_IFLNK || hardlink != nullptr;
    if (is_link && policy_.links != OnEntry::Accept) {
      auto d = decide(policy_.links, Failure::UnsupportedType, fmt::format("`{}` is a link", entry_name_));
      if (!d) return std::unexpected(std::move(d.error()));
      return {};
    }

    if (zip) {
      if (name.dir_by_name || type == AE_IFDIR) return make_dir(name.parts, std::nullopt);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        // A symbolic link in a zip is not created as a link: it becomes an ordinary file that
        // holds the target's text.
        return write_bytes(name.parts, target ? std::string_view(target) : std::string_view(), entry);
      }
      return write_data(name.parts, entry);
    }

    // A hard link entry that carries data of its own goes on to the type checks below; one without
    // data is filled from the file it names.
    if (hardlink && !(archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0))
      return copy_hardlink(name.parts, hardlink, entry);
    if (type == AE_IFLNK) return make_symlink(name.parts, entry);
    if (type == AE_IFDIR) return make_dir(name.parts, mtime_of(entry));
    // Sparse files are not written; they fall under the `special` choice together with devices and
    // pipes.
    if (type == AE_IFREG && archive_entry_sparse_count(entry) == 0) return write_data(name.parts, entry);
    auto d = decide(policy_.special == OnEntry::Fail ? OnEntry::Fail : OnEntry::Skip, Failure::UnsupportedType,
                    fmt::format("`{}` is not a file, folder or link", entry_name_));
    if (!d) return std::unexpected(std::move(d.error()));
    return {};
  }

  static std::optional<timespec> mtime_of(::archive_entry* entry) {
    // No recorded time gives none rather than 1970, and the file keeps the time it was written.
    if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
    return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }

  unsigned file_mode(::archive_entry* entry) const {
    // Reduces the stored permissions to two modes, so set-user-ID and similar bits never reach the
    // disk. With keep_executable_bit, 04711 gives 0755 and 0600 gives 0644.
    return policy_.keep_executable_bit && (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
  }

  Step make_dir(const std::vector<std::string>& parts, std::optional<timespec> mtime) {
    if (auto r = root(); !r) return r;
    auto dir = beneath_->open_dir(join(parts, parts.size()), true);
    if (!dir) return fail(Failure::CreateDir, os_cause(entry_name_, dir.error()));
    ++stats_.entries;
    // Only notes the time, which finish_tar applies; a zip passes none.
    if (mtime) dir_times_.emplace_back(join(parts, parts.size()), *mtime);
    return {};
  }

  std::expected<fs::Fd, ExtractError> create(const std::vector<std::string>& parts, unsigned mode) {
    if (auto r = root(); !r) return std::unexpected(std::move(r.error()));
    // Sees to the parent first so that its failure is reported as CreateParent and not as a failed
    // file. A single component sits directly in the destination, which root() has already opened.
    if (parts.size() > 1) {
      auto parent = beneath_->open_dir(join(parts, parts.size() - 1), true);
      if (!parent) return fail(Failure::CreateParent, os_cause(entry_name_, parent.error()));
    }
    auto fd = beneath_->create_file(join(parts, parts.size()), mode);
    if (!fd) return fail(Failure::CreateFile, os_cause(entry_name_, fd.error()));
    return std::move(*fd);
  }

  Step count_bytes(std::size_t n) {
    // Counts the bytes really unpacked, not the sizes that headers claim, and runs before the
    // write. With a limit of 100000 and blocks of 65536, the second block makes 131072 and fails,
    // leaving only the first on disk.
    stats_.bytes += n;
    if (policy_.max_total_bytes && stats_.bytes > policy_.max_total_bytes)
      return fail(Failure::TooLarge, fmt::format("the archive unpacks to more than {} bytes", policy_.max_total_bytes));
    return {};
  }

  Step close_file(fs::Fd fd, ::archive_entry* entry) {
    if (kind_ != ArchiveKind::Zip) {
      if (auto t = mtime_of(entry)) {
        // Set after the last write, since a write would change the time again. The same value
        // serves as access and modification time.
        const timespec times[2] = {*t, *t};
        if (::futimens(fd.get(), times) != 0) return fail(Failure::Write, fs::os_error_text(errno));
      }
    }
    // Closes by hand because a delayed write error can surface here. release() gives the
    // descriptor up first, so it is not closed a second time.
    if (::close(fd.release()) != 0) return fail(Failure::Write, fs::os_error_text(errno));
    ++stats_.entries;
    return {};
  }

  Step write_bytes(const std::vector<std::string>& parts, std::string_view bytes, ::archive_entry* entry) {
    auto fd = create(parts, 0644);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (auto r = count_bytes(bytes.size()); !r) return r;
    if (!write_all(fd->get(), bytes.data(), bytes.size())) return fail(Failure::Write, fs::os_error_text(errno));
    return close_file(std::move(*fd), entry);
  }

  Step write_data(const std::vector<std::string>& parts, ::archive_entry* entry) {
    auto fd = create(parts, file_mode(entry));
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
      const la_ssize_t n = archive_read_data(a_.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        // A zip entry that fails to decompress fails its copy; tar data is the stream itself.
        return fail(kind_ == ArchiveKind::Zip ? Failure::Write : Failure::ReadEntry, archive_text(a_.get()));
      }
      if (auto r = count_bytes(static_cast<std::size_t>(n)); !r) return r;
      if (!write_all(fd->get(), buffer.data(), static_cast<std::size_t>(n)))
        return fail(Failure::Write, fs::os_error_text(errno));
    }
    return close_file(std::move(*fd), entry);
  }

  Step make_symlink(const std::vector<std::string>& parts, ::archive_entry* entry) {
    const char* target_c = archive_entry_symlink(entry);
    const std::string target = target_c ? target_c : "";
    // A first check by names, before anything is created; finish_tar makes the second one on the
    // real tree.
    if (!link_target_inside(parts, target))
      return escaping(fmt::format("`{}` links outside the destination", entry_name_));
    if (auto r = root(); !r) return r;
    if (parts.size() > 1) {
      auto parent = beneath_->open_dir(join(parts, parts.size() - 1), true);
      if (!parent) return fail(Failure::CreateParent, os_cause(entry_name_, parent.error()));
    }
    const auto rel = join(parts, parts.size());
    if (auto made = beneath_->make_symlink(rel, target); !made)
      return fail(Failure::CreateFile, os_cause(entry_name_, made.error()));
    // Names alone can mislead: with `d` pointing to `.`, a link to `d/..` looks inside but really
    // leads to the destination's parent. The list lets finish_tar find such links.
    links_.push_back({rel, entry_name_});
    ++stats_.entries;
    return {};
  }

  Step escaping(std::string cause) {
    // Accept has the same effect as Skip, so a link that leads outside is never kept by choice.
    auto d = decide(policy_.escaping_links == OnEntry::Fail ? OnEntry::Fail : OnEntry::Skip, Failure::EscapingLink,
                    std::move(cause));
    if (!d) return std::unexpected(std::move(d.error()));
    return {};
  }

  Step copy_hardlink(const std::vector<std::string>& parts, const char* target_name, ::archive_entry* entry) {
    // A hard link names another entry of the archive, so its target counts from the destination
    // and not from the link's folder. That file must already have been unpacked, or opening it
    // below fails.
    const Name target = tar_name(target_name);
    if (target.climbs || target.parts.empty())
      return escaping(fmt::format("`{}` links outside the destination", entry_name_));
    if (auto r = root(); !r) return r;
    auto source = beneath_->open_file(join(target.parts, target.parts.size()));
    if (!source)
      return fail(Failure::CreateFile, fmt::format("the file `{}` that `{}` links to: {}", target_name, entry_name_,
                                                   os_cause(target_name, source.error())));
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return fail(Failure::CreateFile, fs::os_error_text(errno));
    // The mode follows the file on disk, not the link's header.
    const unsigned mode = policy_.keep_executable_bit && (st.st_mode & 0111) ? 0755 : 0644;
    auto fd = create(parts, mode);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
      const auto n = ::read(source->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Failure::Write, fs::os_error_text(errno));
      if (n == 0) break;
      // The result is a separate copy, so its bytes count again: a 10 MB file with two hard links
      // uses 30 MB of the limit.
      if (auto r = count_bytes(static_cast<std::size_t>(n)); !r) return r;
      if (!write_all(fd->get(), buffer.data(), static_cast<std::size_t>(n)))
        return fail(Failure::Write, fs::os_error_text(errno));
    }
    return close_file(std::move(*fd), entry);
  }

  // Links come before folder times because removing a refused link changes the time of the folder
  // that held it.
  Step finish_tar() {
    entry_name_.clear();
    // The names said inside; with every link now in place, check where each one really leads.
    for (const auto& [rel, name] : links_) {
      if (beneath_->resolves_inside(rel)) continue;
      (void)beneath_->remove_file(rel);  // best effort: the link is refused either way
      // Takes back the count from make_symlink; under a skipping policy, escaping() then counts
      // the link as skipped.
      --stats_.entries;
      // fail() reports whatever name is set here, so it must be in place before escaping() and is
      // cleared again after the loop.
      entry_name_ = name;
      if (auto r = escaping(fmt::format("`{}` links outside the destination", name)); !r) return r;
    }
    entry_name_.clear();
    // Folder times last: writing their entries changed them.
    for (auto it = dir_times_.rbegin(); it != dir_times_.rend(); ++it) {
      auto dir = beneath_->open_dir(it->first, false);
      if (!dir) continue;  // replaced by a later entry
      const timespec times[2] = {it->second, it->second};
      if (::futimens(dir->get(), times) != 0) return fail(Failure::Write, fs::os_error_text(errno));
    }
    return {};
  }

  stdfs::path archive_;
  stdfs::path destination_;
  ArchiveKind kind_;
  // Held by reference, so the policy must outlive the extractor.
  const Policy& policy_;
  // Declared before a_ and therefore destroyed after it: libarchive works on this descriptor but
  // does not own it.
  fs::Fd file_;
  ArchivePtr a_;
  // Empty until root() succeeds; code that goes through it must call root() first.
  std::optional<fs::Beneath> beneath_;
  bool empty_zip_ = false;
  ExtractStats stats_;
  std::uint64_t seen_ = 0;
  std::string entry_name_;
  std::vector<std::pair<stdfs::path, std::string>> links_;
  std::vector<std::pair<stdfs::path, timespec>> dir_times_;
};

// GoOn means nothing was found in this folder and the search continues with its neighbours; Stop
// ends the whole search without a result.
enum class Walk { GoOn, Found, Stop };

// Searches depth first in the order the system lists entries, so a match in a subfolder listed
// early wins over one further on in the upper folder.
Walk walk(const stdfs::path& dir, unsigned level, const std::string& name, const FindOptions& options,
          stdfs::path& found) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return options.stop_at_unreadable ? Walk::Stop : Walk::GoOn;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return options.stop_at_unreadable ? Walk::Stop : Walk::GoOn;
    // Looks at the entry itself and not at what a link points to. Links therefore neither match
    // nor get entered, and a link back to an upper folder cannot cause a loop.
    const auto status = it->symlink_status(ec);
    if (ec) {
      if (options.stop_at_unreadable) return Walk::Stop;
      continue;
    }
    if (stdfs::is_regular_file(status) && fs::path_to_string_lossy(it->path().filename()) == name) {
      found = it->path();
      return Walk::Found;
    }
    // The root is level 1, so a max_depth of 1 looks at its own files only, and 2 adds its direct
    // subfolders.
    if (stdfs::is_directory(status) && level < options.max_depth) {
      const auto r = walk(it->path(), level + 1, name, options, found);
      if (r != Walk::GoOn) return r;
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop as if the
  // folder were finished; the error shows only here.
  if (ec && options.stop_at_unreadable) return Walk::Stop;
  return Walk::GoOn;
}

}  // namespace

std::expected<ExtractStats, ExtractError> extract_archive(const stdfs::path& archive, const stdfs::path& destination,
                                                          ArchiveKind kind, const Policy& policy) {
  return Extractor(archive, destination, kind, policy).run();
}

std::expected<void, std::string> extract_archive_text(const stdfs::path& archive, const stdfs::path& destination,
                                                      ArchiveKind kind) {
  // Runs with the default policy and keeps only the finished message, dropping the statistics, the
  // failure kind and the entry name.
  auto r = extract_archive(archive, destination, kind);
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

std::optional<stdfs::path> find_file(const stdfs::path& root, const std::string& file_name, FindOptions options) {
  if (options.max_depth == 0) return std::nullopt;
  stdfs::path found;
  // A search that stopped at an unreadable folder and one that found no match both give none.
  if (walk(root, 1, file_name, options, found) == Walk::Found) return found;
  return std::nullopt;
}

std::expected<stdfs::path, std::string> find_in_extracted_archive(const stdfs::path& root,
                                                                  const std::string& file_name) {
  if (auto found = find_file(root, file_name)) return *found;
  return std::unexpected("Could not find " + file_name + " in extracted archive");
}

}  // namespace vf::archive
