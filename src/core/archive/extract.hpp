// The one archive extractor of the application: zip, tar.gz and tar.zst, read with libarchive and
// written out by our own code beneath the destination (core/fs_beneath), so no entry is ever
// written through a link.
//
// The caller declares the format; the file's name and first bytes are never used to guess it.
//
// Zip: entries in central-directory order. A name is split on "/" and "\"; a name with a root,
// a drive prefix ("C:") or ".." components that climb above the destination is unsafe (skipped
// unless the policy says otherwise; "a/../b" stays inside and is accepted). A name ending in a
// separator is a folder. No modification times are applied; an entry stored as a symbolic link is
// written as an ordinary file holding its stored target text.
//
// Tar (gzip or Zstandard): leading "/" and "." components are dropped; a name with any ".."
// component is unsafe (skipped by default). Modification times are applied, permission bits are
// not (beyond the executable bit, see `Policy`), nor owners or extended attributes; the archive
// ends at its end marker. Folders are created as entries need them. Symbolic links are made only
// when their target stays inside the destination (checked by the name, then again once every
// entry is out, with every link on the way resolved); a hard link becomes a copy of the file it
// names, which must be an earlier entry inside the destination.
//
// Nothing is cleaned up on failure: what was written stays, for the caller to remove.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vf::archive {

enum class ArchiveKind { Zip, TarGz, TarZst };

// What happens to an entry of a given sort.
enum class OnEntry { Accept, Skip, Fail };

// Per-caller choices. The defaults are the general extractor's rules.
struct Policy {
  // Names with ".." that the format's rule refuses (see above).
  OnEntry unsafe_path = OnEntry::Skip;
  // Absolute names. nullopt: the format's rule (zip: skip as unsafe; tar: the root is dropped).
  std::optional<OnEntry> absolute_path;
  // Symbolic and hard link entries. accept: tar makes them (see above), zip writes them as files.
  OnEntry links = OnEntry::Accept;
  // Tar links whose target leads outside the destination: never made; skipped or a failure.
  OnEntry escaping_links = OnEntry::Skip;
  // Devices, FIFOs, sockets and sparse files: never made; skipped or a failure.
  OnEntry special = OnEntry::Skip;
  // Entries with more components than this (0: no limit): skipped or a failure.
  unsigned max_depth = 0;
  OnEntry too_deep = OnEntry::Skip;
  // Caps against archive bombs (0: none). Exceeding one is a failure.
  std::uint64_t max_entries = 1'000'000;
  std::uint64_t max_total_bytes = 64ULL << 30;  // decompressed bytes written
  // Files whose stored mode has an executable bit get 0755, others 0644; off: always 0644.
  bool keep_executable_bit = true;
};

// Which step failed. Callers that give their own texts switch on this.
enum class Failure {
  Open,             // the archive file could not be opened
  Decode,           // tar.zst: the decoder could not be set up
  ReadArchive,      // the archive's structure could not be read (zip: central directory; tar: not the
                    // declared compression, or no tar inside)
  ReadEntry,        // an entry's header or data could not be read or decompressed (encrypted zip)
  UnsupportedType,  // a link or special entry the policy refuses
  UnsafePath,       // a name the policy refuses ("..", absolute)
  EscapingLink,     // a tar link leading outside the destination, refused by the policy
  TooDeep,          // an entry deeper than the policy allows, refused
  TooManyEntries,
  TooLarge,
  CreateDir,     // a folder entry could not be created
  CreateParent,  // an entry's parent folder could not be created (a link or file on the way)
  CreateFile,    // the output file could not be created
  Write,         // writing or finishing the output failed
};

struct ExtractError {
  Failure failure = Failure::ReadEntry;
  std::string cause;  // the underlying text (libarchive's, the system's, or ours)
  std::string entry;  // the entry's name as stored, when the failure concerns one
  std::string text;   // the general extractor's message: "Failed to extract tar.gz archive: {cause}"...
};

struct ExtractStats {
  std::uint64_t entries = 0;  // entries written (folders, files, links)
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

std::expected<ExtractStats, ExtractError> extract_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination, ArchiveKind kind,
                                                          const Policy& policy = {});

// The general extractor's result form: nothing, or its message.
std::expected<void, std::string> extract_archive_text(const std::filesystem::path& archive,
                                                      const std::filesystem::path& destination, ArchiveKind kind);

struct FindOptions {
  unsigned max_depth = 6;  // an entry directly in the root is at depth 1
  // true: the walk ends at the first folder it cannot list; false: such a folder is passed over.
  bool stop_at_unreadable = true;
};

// The first regular file (not a folder, not a link) named exactly `file_name`, walking depth
// first in the file system's listing order without following links below `root`.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& root, const std::string& file_name,
                                               FindOptions options = {});

// find_file with the defaults, or "Could not find {file_name} in extracted archive".
std::expected<std::filesystem::path, std::string> find_in_extracted_archive(const std::filesystem::path& root,
                                                                            const std::string& file_name);

}  // namespace vf::archive
