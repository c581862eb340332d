#include "core/archive/fetch.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::archive {
namespace {

std::unexpected<FetchError> failed(FetchStep step, std::string cause) {
  FetchError e;
  e.step = step;
  e.cause = std::move(cause);
  return std::unexpected(std::move(e));
}

}  // namespace

bool same_digest(const std::string& a, const std::string& b) { return text::iequals_ascii(a, b); }

std::expected<Fetched, FetchError> fetch_and_extract(const FetchRequest& request, const std::stop_token& stop) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::path part = request.archive_path;
  part += ".part";

  http::DownloadOptions options;
  options.destination = part;
  options.progress = request.progress;
  auto got = http::download_to_file(request.request, options, stop);
  if (!got) {
    stdfs::remove(part, ec);
    FetchError e;
    e.step = FetchStep::Download;
    e.cause = got.error().text;
    e.http = std::move(got.error());
    return std::unexpected(std::move(e));
  }
  Fetched out;
  out.bytes = got->bytes;
  out.sha256_hex = got->sha256_hex;
  if (!request.expected_sha256.empty() && !same_digest(out.sha256_hex, request.expected_sha256)) {
    stdfs::remove(part, ec);
    return failed(FetchStep::Verify, "the download's SHA-256 digest is " + out.sha256_hex);
  }
  stdfs::rename(part, request.archive_path, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(part, ignored);
    return failed(FetchStep::Save, fs::os_error_text(ec));
  }

  if (stdfs::exists(stdfs::symlink_status(request.staging, ec))) {
    stdfs::remove_all(request.staging, ec);
    if (ec) return failed(FetchStep::CleanStaging, fs::os_error_text(ec));
  }
  stdfs::create_directories(request.staging, ec);
  if (ec) return failed(FetchStep::PrepareStaging, fs::os_error_text(ec));

  auto unpacked = extract_archive(request.archive_path, request.staging, request.kind, request.policy);
  if (!unpacked) {
    FetchError e;
    e.step = FetchStep::Extract;
    e.cause = unpacked.error().cause;
    e.extract = std::move(unpacked.error());
    return std::unexpected(std::move(e));
  }
  out.unpacked = *unpacked;
  if (request.remove_archive) stdfs::remove(request.archive_path, ec);
  return out;
}

}  // namespace vf::archive
