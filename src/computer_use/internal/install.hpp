// Installing and updating the computer-use driver from its public releases: choose the release
// and the Linux asset, download it capped and verified against the published digest, unpack it
// into staging with links refused, write metadata.json, swap staging in as current.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "computer_use/driver.hpp"

namespace vf::computer_use {

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;
};
VF_JSON_RECORD(ReleaseAsset, VF_FIELD(name), VF_FIELD(browser_download_url), VF_OPTIONAL(digest));

struct Release {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;
};
VF_JSON_RECORD(Release, VF_FIELD(tag_name), VF_FIELD(draft), VF_FIELD(prerelease), VF_FIELD(assets));

inline constexpr std::string_view kTagPrefix = "cua-driver-rs-v";

std::string version_from_tag(std::string_view tag);
Result<ReleaseAsset> choose_platform_asset(const Release& release);
std::optional<Release> choose_release(const std::vector<Release>& releases);
// The lower-cased hex after "sha256:", or none.
std::optional<std::string> expected_digest(const ReleaseAsset& asset);
// Pretty JSON of version, assetName, sourceUrl, sha256, installedAt.
std::string driver_metadata_text(const std::string& version, const ReleaseAsset& asset, const std::string& sha256,
                                 const std::string& installed_at);

Result<ComputerUseStatus> install_or_update_driver(const ComputerUseSettings& s);

}  // namespace vf::computer_use
