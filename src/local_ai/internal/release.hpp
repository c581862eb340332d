// The llama.cpp release lookup: the first usable release of the project's recent releases, and the
// archive of that release built for this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "local_ai/internal/install_settings.hpp"

namespace vf::local_ai {

struct GitHubReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;  // "sha256:<hex>" where the host publishes one
};
VF_JSON_RECORD(GitHubReleaseAsset, VF_FIELD(name), VF_FIELD(browser_download_url), VF_OPTIONAL(digest));

struct GitHubRelease {
  std::string tag_name;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubReleaseAsset> assets;
};
VF_JSON_RECORD(GitHubRelease, VF_FIELD(tag_name), VF_FIELD(prerelease), VF_FIELD(draft), VF_FIELD(assets));

// Archive kinds handed to the extractor.
enum class RuntimeArchiveKind : std::uint8_t { Zip = 0, TarGz = 1, TarZst = 2 };
// By the name's ending (.zip, .tgz/.tar.gz, .tar.zst); zip otherwise.
RuntimeArchiveKind archive_kind_of(std::string_view name);

struct LlamaCppReleaseArchive {
  std::string download_url;
  std::string archive_name;
  RuntimeArchiveKind variant = RuntimeArchiveKind::Zip;
  std::string sha256;  // the published digest (hex), empty when none
};

// Decodes the release list (a JSON array; every key required, duplicates refused) and picks the
// first release that is neither a draft nor a pre-release and whose tag begins with "b".
// "Failed to read Local AI release information: {error}", "Could not find a compatible Local AI
// release.".
Result<GitHubRelease> choose_llamacpp_release(std::string_view body);

// GET <api>/repos/ggml-org/llama.cpp/releases?per_page=20 and the choice above.
// "Failed to check for Local AI updates: {error or status}" besides the texts above.
async::Task<Result<GitHubRelease>> fetch_llamacpp_release(LocalAiInstallSettings settings);

// The asset named by the settings' pattern for the release's build number. A build number that
// could not be one file name (a separator or NUL in the tag) counts as an unexpected tag.
// "Local AI release tag has an unexpected format.", "Could not find a compatible Local AI release
// archive for this machine.".
Result<LlamaCppReleaseArchive> select_llamacpp_release_asset(const GitHubRelease& release,
                                                             const LocalAiInstallSettings& settings);

}  // namespace vf::local_ai
