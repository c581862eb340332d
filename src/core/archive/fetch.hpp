// Download, check and unpack in one go: the road every installer takes to a release archive.
//
// 1. The archive is streamed to "<archive_path>.part" with the request's size cap and a running
//    SHA-256 (progress reported per chunk); a non-2xx answer creates no file.
// 2. The digest is compared with the expected one (letter case ignored); on a mismatch the
//    partial file is removed, so a substituted download never reaches `archive_path`.
// 3. The verified file is renamed to `archive_path`.
// 4. `staging` is removed when it exists and created afresh.
// 5. The archive is unpacked into `staging` under the caller's policy.
// 6. With `remove_archive`, the archive file is removed (a failure to do so is ignored).
//
// Blocking: run it on the blocking pool. Each caller maps `FetchStep` (and the HTTP or extraction
// error inside) to its own texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/archive/extract.hpp"
#include "core/http/client.hpp"

namespace vf::archive {

struct FetchRequest {
  http::Request request;  // address, headers, time limits, redirects, `max_body_bytes`
  std::filesystem::path archive_path;
  std::string expected_sha256;  // 64 hex digits; empty: no check
  ArchiveKind kind = ArchiveKind::TarGz;
  std::filesystem::path staging;
  Policy policy;
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  bool remove_archive = false;
};

enum class FetchStep {
  Download,        // `http` holds the client's error (`Status`, `TooLarge`, `Transport`...)
  Verify,          // the digest did not match
  Save,            // the verified file could not be put at `archive_path`
  CleanStaging,    // an old staging folder could not be removed
  PrepareStaging,  // the staging folder could not be created
  Extract,         // `extract` holds the extractor's error
};

struct FetchError {
  FetchStep step = FetchStep::Download;
  std::string cause;  // the client's, the system's or the extractor's text
  std::optional<http::Error> http;
  std::optional<ExtractError> extract;
};

struct Fetched {
  std::uint64_t bytes = 0;
  std::string sha256_hex;
  ExtractStats unpacked;
};

// Whether two hex digests are the same: equal lengths, letters compared without regard to case.
bool same_digest(const std::string& a, const std::string& b);

std::expected<Fetched, FetchError> fetch_and_extract(const FetchRequest& request, const std::stop_token& stop = {});

}  // namespace vf::archive
