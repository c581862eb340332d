#include "computer_use/internal/install.hpp"

#include "core/archive/fetch.hpp"
#include "core/fs.hpp"
#include "core/http/client.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace vf::computer_use {

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

std::string download_error_text(const archive::FetchError& e) {
  using archive::FetchStep;
  switch (e.step) {
    case FetchStep::Download: {
      const auto& h = *e.http;
      switch (h.kind) {
        case http::ErrorKind::Status:
          return "Failed to download Computer Use helper: HTTP " + http::status_text(h.status);
        case http::ErrorKind::FileCreate:
        case http::ErrorKind::FileWrite: return "Failed to save Computer Use helper: " + h.text;
        default: return "Failed to download Computer Use helper: " + h.text;
      }
    }
    case FetchStep::Verify: return "Computer Use helper download failed verification.";
    case FetchStep::Save: return "Failed to save Computer Use helper: " + e.cause;
    case FetchStep::CleanStaging: return "Failed to clean Computer Use setup folder: " + e.cause;
    case FetchStep::PrepareStaging: return "Failed to prepare Computer Use setup folder: " + e.cause;
    case FetchStep::Extract: {
      using archive::Failure;
      if (e.extract && e.extract->failure == Failure::Open) return "Failed to open Computer Use download: " + e.cause;
      if (e.extract && e.extract->failure == Failure::ReadArchive)
        return "Failed to read Computer Use download: " + e.cause;
      if (e.extract && e.extract->failure == Failure::ReadEntry)
        return "Failed to read Computer Use helper file: " + e.cause;
      return "Failed to unpack Computer Use helper: " + e.cause;
    }
  }
  return "Failed to download Computer Use helper: " + e.cause;
}

}  // namespace

std::string version_from_tag(std::string_view tag) {
  return std::string(tag.starts_with(kTagPrefix) ? tag.substr(kTagPrefix.size()) : tag);
}

Result<ReleaseAsset> choose_platform_asset(const Release& release) {
  const auto version = version_from_tag(release.tag_name);
  for (const auto& candidate : {"cua-driver-rs-" + version + "-linux-x86_64-binary.tar.gz",
                                "cua-driver-rs-" + version + "-linux-x86_64.tar.gz"})
    for (const auto& a : release.assets)
      if (a.name == candidate) return a;
  for (const auto& a : release.assets)
    if (a.name == "cua-driver-binary.tar.gz" || a.name == "cua-driver.tar.gz") return a;
  return failf("No Windows Computer Use helper download was found in {}.", release.tag_name);
}

std::optional<Release> choose_release(const std::vector<Release>& releases) {
  for (const auto& r : releases)
    if (!r.draft && r.tag_name.starts_with(kTagPrefix) && choose_platform_asset(r)) return r;
  return std::nullopt;
}

std::optional<std::string> expected_digest(const ReleaseAsset& asset) {
  if (!asset.digest || asset.digest->size() < 7 || !asset.digest->starts_with("sha256:")) return std::nullopt;
  return text::ascii_lower(std::string_view(*asset.digest).substr(7));
}

std::string driver_metadata_text(const std::string& version, const ReleaseAsset& asset, const std::string& sha256,
                                 const std::string& installed_at) {
  json::OrderedJson doc;
  doc["version"] = version;
  doc["assetName"] = asset.name;
  doc["sourceUrl"] = asset.browser_download_url;
  doc["sha256"] = sha256;
  doc["installedAt"] = installed_at;
  return doc.dump(2);
}

Result<ComputerUseStatus> install_or_update_driver(const ComputerUseSettings& s) {
  VF_TRY_VOID(stop_daemon(s));
  http::Request listing;
  listing.url = s.api_base + "/repos/trycua/cua/releases?per_page=100";
  listing.headers.push_back("User-Agent: " + s.user_agent);
  listing.headers.push_back("Accept: application/vnd.github+json");
  listing.limits.total = s.listing_timeout;
  listing.max_body_bytes = 16 << 20;
  auto answer = http::perform(listing);
  if (!answer) return failf("Failed to check Computer Use releases: {}", answer.error().text);
  if (answer->status < 200 || answer->status > 299)
    return failf("Failed to check Computer Use releases: HTTP {}", http::status_text(answer->status));
  auto releases = json::from_text<std::vector<Release>>(answer->body);
  if (!releases) return failf("Failed to read Computer Use release details: {}", releases.error());
  auto release = choose_release(*releases);
  if (!release) return fail("No Computer Use helper release was found.");
  VF_TRY(const auto asset, choose_platform_asset(*release));
  if (!asset.name.ends_with(".tar.gz")) return failf("Unsupported Computer Use helper archive format: {}", asset.name);
  const auto digest = expected_digest(asset);
  const auto version = version_from_tag(release->tag_name);

  std::error_code ec;
  stdfs::create_directories(s.dir, ec);
  if (ec) return failf("Failed to prepare Computer Use folder: {}", os_text(ec));
  const auto staging = s.dir / "staging", current = s.dir / "current";
  archive::FetchRequest req;
  req.request.url = asset.browser_download_url;
  req.request.headers.push_back("User-Agent: " + s.user_agent);
  req.request.max_redirects = 10;
  req.request.max_body_bytes = s.max_download;
  req.request.limits.total = s.download_timeout;
  req.request.limits.idle = std::chrono::seconds(60);
  req.archive_path = s.dir / ("download-" + asset.name);
  // Without a published digest nothing can be verified: a value no download matches.
  req.expected_sha256 = digest.value_or("missing");
  if (req.expected_sha256.empty()) req.expected_sha256 = "missing";
  req.kind = archive::ArchiveKind::TarGz;
  req.staging = staging;
  req.policy.links = archive::OnEntry::Accept;
  req.policy.escaping_links = archive::OnEntry::Fail;  // a link leaving staging stops the install
  req.policy.max_total_bytes = 2ull << 30;
  auto fetched = archive::fetch_and_extract(req);
  if (!fetched) return fail(download_error_text(fetched.error()));

  const auto exe = find_driver_executable(staging, 4);
  if (!exe) return fail("The Computer Use download did not include the helper binary.");
  if (auto w = fs::atomic_write(staging / "metadata.json",
                                driver_metadata_text(version, asset, *digest, time::now_rfc3339_auto_offset()), 0644);
      !w)
    return failf("Failed to save Computer Use setup details: {}", w.error());
  if (stdfs::exists(stdfs::symlink_status(current, ec))) {
    stdfs::remove_all(current, ec);
    if (ec) return failf("Failed to replace Computer Use helper: {}", os_text(ec));
  }
  stdfs::rename(staging, current, ec);
  if (ec) return failf("Failed to finish Computer Use setup: {}", os_text(ec));
  stdfs::remove(req.archive_path, ec);
  VF_TRY(const auto driver, locate_installed_driver(s.dir));
  VF_TRY_VOID(disable_telemetry(s, driver.executable));
  return read_computer_use_status(s);
}

}  // namespace vf::computer_use
