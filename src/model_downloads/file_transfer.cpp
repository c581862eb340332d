/*
 * Fetches one file over HTTP into a part file, picking up where an earlier run stopped.
 * transfer_file settles what it can from the part file's size before any request, then downloads
 * with a callback that sleeps or stops on the job's control record. A 416 answer is resolved
 * through range_total: either the part file is already whole, or it is deleted and fetched once
 * more. The part file carries the state between runs, so it must belong to the requested file.
 */
#include "model_downloads/internal/file_transfer.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

namespace {

// N of a "Content-Range: bytes */N" header.
std::optional<std::uint64_t> range_total(const std::map<std::string, std::string>& headers) {
  // The lookup is exact, so it relies on header names being stored in lower case.
  const auto found = headers.find("content-range");
  if (found == headers.end()) return std::nullopt;
  std::string_view v = found->second;
  const auto slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  v.remove_prefix(slash + 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

stdfs::path part_path_for(const stdfs::path& destination) {
  const auto name = destination.filename().string();
  const auto dot = name.rfind('.');
  // A name like ".gguf" becomes ".gguf.part"; cutting at a dot in position 0 would leave an empty
  // stem.
  if (dot == std::string::npos || dot == 0) return destination.parent_path() / (name + ".part");
  return destination.parent_path() / (name.substr(0, dot) + ".part");
}

TransferOutcome transfer_file(const FileTransfer& transfer, DownloadControl& control) {
  std::error_code ec;
  std::uint64_t existing = 0;
  if (const auto size = stdfs::file_size(transfer.part_path, ec); !ec) existing = size;

  if (transfer.expected_size && *transfer.expected_size > 0) {
    const auto expected = *transfer.expected_size;
    if (existing == expected) {
      if (transfer.reporter) transfer.reporter(expected);
      return expected;
    }
    if (existing > expected) {
      // remove also returns false when there was no file, so ec decides whether this is a failure.
      if (!stdfs::remove(transfer.part_path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return TransferFailed{"Failed to reset partial download: " + ec.message()};
      existing = 0;
    }
  }

  const auto parent = transfer.part_path.parent_path();
  if (!parent.empty()) {
    stdfs::create_directories(parent, ec);
    if (ec) return TransferFailed{"Failed to create dir: " + ec.message()};
  }

  bool canceled = false;
  http::DownloadOptions options;
  options.destination = transfer.part_path;
  options.resume = true;
  options.sha256 = false;  // sizes are checked here; no digest is listed for model files
  // Called during the download, and sleeps there while the job is paused. The flag lets the error
  // handling below tell a stop asked for by the job from a transfer error.
  options.proceed = [&] {
    if (control.is_canceled() || control.wait_while_paused()) {
      canceled = true;
      return false;
    }
    return true;
  };
  if (transfer.reporter) options.progress = [&](std::uint64_t done, std::uint64_t) { transfer.reporter(done); };

  auto done = http::download_to_file(transfer.request, options);
  if (!done && !canceled && done.error().kind == http::ErrorKind::Status && done.error().status == 416 &&
      existing > 0) {
    // Nothing past the part file's end: whole when the server's length ("bytes */N") equals it,
    // otherwise the part file is stale and the file is fetched again from its first byte.
    const auto length = range_total(done.error().headers);
    if (length && *length == existing &&
        (!transfer.expected_size || *transfer.expected_size == 0 || *transfer.expected_size == existing)) {
      if (transfer.reporter) transfer.reporter(existing);
      return existing;
    }
    if (!stdfs::remove(transfer.part_path, ec) && ec)
      return TransferFailed{"Failed to reset partial download: " + ec.message()};
    existing = 0;
    // This retry runs once; a second 416 falls through to the failure texts below.
    done = http::download_to_file(transfer.request, options);
  }
  if (done) {
    const auto bytes = done->bytes;
    if (transfer.expected_size && *transfer.expected_size > 0 && bytes != *transfer.expected_size) {
      // A body that ends early keeps its part file for the next run; one that runs past the listed
      // size cannot be continued and is dropped.
      if (bytes > *transfer.expected_size) stdfs::remove(transfer.part_path, ec);
      return TransferFailed{
          fmt::format("Download incomplete: received {} of {} bytes", bytes, *transfer.expected_size)};
    }
    return bytes;
  }
  const auto& e = done.error();
  // Tested before the error kind, because a cancel would otherwise be reported as a failed
  // transfer.
  if (canceled) return TransferCanceled{};
  switch (e.kind) {
    case http::ErrorKind::Status:
      return TransferFailed{fmt::format("Download failed ({}): {}", http::status_text(e.status), transfer.request.url)};
    case http::ErrorKind::FileCreate:
      // Status 206 with bytes already on disk means the file was being opened to append, not
      // created.
      return TransferFailed{(existing > 0 && e.status == 206 ? "Failed to reopen part: " : "Failed to create part: ") +
                            e.text};
    case http::ErrorKind::FileWrite: return TransferFailed{"Write failed: " + e.text};
    default: break;
  }
  if (e.response_started) return TransferFailed{"Stream error: " + e.text};
  return TransferFailed{"HTTP error: " + e.text};
}

}  // namespace vf::model_downloads
