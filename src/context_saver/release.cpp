/*
 * Finds the newest `rtk` release for this platform and reduces it to the values an install needs.
 * The check fetches the release record over HTTP inside `run_blocking`, parses it and hands it,
 * with the platform row fixed at compile time, to the selection. That step either returns a
 * complete record or fails with a message.
 */
#include "context_saver/internal/release.hpp"

namespace vf::context_saver {

// The preprocessor picks the row, so 64-bit x86 Windows gets the zip, 64-bit x86 Linux the
// tarball, and other targets such as ARM nothing. The name must equal the release's asset name
// exactly, because the selection compares with ==.
std::optional<ContextSaverPlatformAsset> current_platform_asset() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return ContextSaverPlatformAsset{"rtk-x86_64-pc-windows-msvc.zip", ContextSaverArchiveKind::Zip};
#elif defined(__linux__) && defined(__x86_64__)
  return ContextSaverPlatformAsset{"rtk-x86_64-unknown-linux-musl.tar.gz", ContextSaverArchiveKind::TarGz};
#else
  return std::nullopt;
#endif
}

http::Request context_saver_request(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.headers.push_back(std::string("User-Agent: ") + kUserAgent);
  r.limits.connect = std::chrono::seconds(15);
  r.limits.total = std::chrono::seconds(120);
  r.max_redirects = 10;
  return r;
}

Result<LatestContextSaverRelease> select_context_saver_release(const GitHubReleaseResponse& release,
                                                               const ContextSaverPlatformAsset& platform) {
  const GitHubReleaseAsset* asset = nullptr;
  for (const auto& a : release.assets) {
    if (a.name == platform.asset_name) {
      asset = &a;
      break;
    }
  }
  if (!asset) return fail("The latest Context Saver release doesn't include a version for this device yet.");
  const GitHubReleaseAsset* sums = nullptr;
  for (const auto& a : release.assets) {
    if (a.name == kChecksumsAsset) {
      sums = &a;
      break;
    }
  }
  // A release without the checksum list is refused even when the archive is there, so a selected
  // release carries both addresses.
  if (!sums) return fail("The latest Context Saver release is missing its verification file.");
  // Leading v's are dropped, so tag "v1.2.3" gives version "1.2.3".
  std::string_view tag = release.tag_name;
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  LatestContextSaverRelease out;
  out.version = std::string(tag);
  out.asset_name = asset->name;
  out.download_url = asset->browser_download_url;
  out.checksums_url = sums->browser_download_url;
  out.size = asset->size;
  out.archive_kind = platform.archive_kind;
  return out;
}

async::Task<Result<LatestContextSaverRelease>> check_latest_context_saver_release(
    std::string api_base, std::optional<ContextSaverPlatformAsset> platform) {
  auto request = context_saver_request(api_base + kReleasePath);
  request.headers.push_back("Accept: application/vnd.github+json");
  request.max_body_bytes = 8u << 20;
  auto job1 = [request] { return http::perform(request); };
  auto got = co_await async::run_blocking(std::move(job1));
  if (!got) co_return fail(std::string("Failed to check Context Saver releases: ") + got.error().text);
  // `perform` can succeed with an error status, so the status is tested before the body is parsed.
  if (got->status < 200 || got->status > 299)
    co_return fail(std::string("Failed to check Context Saver releases: HTTP status ") +
                   http::status_text(got->status));
  auto release = json::from_text<GitHubReleaseResponse>(got->body);
  if (!release) co_return fail(std::string("Failed to parse Context Saver release metadata: ") + release.error());
  // Tested after the request, so a network or parse error is reported ahead of a missing platform
  // row.
  if (!platform) co_return fail("The latest Context Saver release doesn't include a version for this device yet.");
  co_return select_context_saver_release(*release, *platform);
}

std::string installed_metadata_text(const InstalledContextSaverMetadata& metadata) {
  return json::to_text_pretty(metadata);
}

}  // namespace vf::context_saver
