/*
 * Reads chosen members of a zip file into a map from name to contents. libarchive steps through
 * the entries, the caller's predicate picks those to inflate, and two limits bound one member and
 * the sum of all kept ones. A failure returns no partial map.
 */
#include "documents/internal/zip_members.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <memory>

namespace vf::documents {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

}  // namespace

Result<std::map<std::string, std::string>> read_zip_members(const std::filesystem::path& path,
                                                            const std::function<bool(std::string_view)>& wanted,
                                                            ZipLimits limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail("out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK)
    return failf("not a zip archive ({})", archive_error(a.get()));

  std::map<std::string, std::string> members;
  std::size_t total = 0;
  archive_entry* entry = nullptr;
  char buffer[64 * 1024];
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the entry can still be read, so only worse results end the loop.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failf("broken zip archive ({})", archive_error(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // When a name occurs twice, the first member wins. Skipped data counts towards neither limit.
    if (!wanted(name) || members.contains(name)) {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string data;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) return failf("broken zip member {} ({})", name, archive_error(a.get()));
      const auto got = static_cast<std::size_t>(n);
      // The check uses the bytes really inflated, not a size the archive declares, and comes
      // before the append. With a limit of 100000, one read of 65536 bytes fits; a second would
      // make 131072 and fails unstored.
      if (data.size() + got > limits.max_entry_bytes)
        return failf("zip member {} inflates to more than {} bytes; refusing it as a zip bomb", name,
                     limits.max_entry_bytes);
      if (total + got > limits.max_total_bytes)
        return failf("the zip members inflate to more than {} bytes; refusing the archive as a zip bomb",
                     limits.max_total_bytes);
      data.append(buffer, got);
      total += got;
    }
    members.emplace(name, std::move(data));
  }
  return members;
}

}  // namespace vf::documents
