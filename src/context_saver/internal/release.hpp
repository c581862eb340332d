// The latest release of `rtk` on the code-hosting API, the asset that fits this platform, and the
// record of an installation kept in `metadata.json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context_saver/internal/storage.hpp"
#include "core/archive/extract.hpp"
#include "core/async/async.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::context_saver {

inline constexpr const char* kUserAgent = "VeldraFenn/0.14.1 ContextSaver";
inline constexpr const char* kReleasePath = "/repos/rtk-ai/rtk/releases/latest";
inline constexpr const char* kChecksumsAsset = "checksums.txt";

enum class ContextSaverArchiveKind { Zip, TarGz };

struct ContextSaverPlatformAsset {
  std::string asset_name;
  ContextSaverArchiveKind archive_kind = ContextSaverArchiveKind::Zip;
};

// The row of the platform this program was built for; none where the tool is not offered.
std::optional<ContextSaverPlatformAsset> current_platform_asset();

struct GitHubReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
};
VF_JSON_RECORD(GitHubReleaseAsset, VF_FIELD(name), VF_FIELD(browser_download_url), VF_FIELD(size));

struct GitHubReleaseResponse {
  std::string tag_name;
  std::vector<GitHubReleaseAsset> assets;
};
VF_JSON_RECORD(GitHubReleaseResponse, VF_FIELD(tag_name), VF_FIELD(assets));

struct LatestContextSaverRelease {
  std::string version;
  std::string asset_name;
  std::string download_url;
  std::string checksums_url;
  std::uint64_t size = 0;
  ContextSaverArchiveKind archive_kind = ContextSaverArchiveKind::Zip;
};

// The request settings every context saver request uses (user agent, 15 s to connect, 120 s in all,
// redirects followed).
http::Request context_saver_request(std::string url);

Result<LatestContextSaverRelease> select_context_saver_release(const GitHubReleaseResponse& release,
                                                               const ContextSaverPlatformAsset& platform);

async::Task<Result<LatestContextSaverRelease>> check_latest_context_saver_release(
    std::string api_base, std::optional<ContextSaverPlatformAsset> platform = current_platform_asset());

// The pretty JSON of metadata.json, no newline at the end.
std::string installed_metadata_text(const InstalledContextSaverMetadata& metadata);

}  // namespace vf::context_saver
