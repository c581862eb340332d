// The redaction model bundle: its folders, required files, manifest and checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::data_protection {

inline constexpr std::string_view kModelId = "openai/privacy-filter";
inline constexpr std::string_view kVariant = "q4f16";

struct BundleAsset {
  std::string relative_path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct AssetManifestEntry {
  std::string relative_path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct PrivacyFilterManifest {
  std::string model_id;
  std::string variant;
  std::string downloaded_at;
  std::vector<AssetManifestEntry> assets;
};

struct DownloadItem {
  std::string relative_path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// The six required files in check order. Digests are build settings; tests replace the table.
std::vector<BundleAsset> privacy_filter_assets();
void set_privacy_filter_assets(std::optional<std::vector<BundleAsset>> assets);
// Why this build cannot install the model, before anything is downloaded: a file without a digest
// cannot be verified. "This build has no model digests: set VF_DP_SHA256_… when building. …",
// or nothing when every file has one.
std::optional<std::string> missing_digests_message();

std::filesystem::path data_protection_root();
std::filesystem::path data_protection_model_dir();
std::filesystem::path data_protection_staging_dir();

Result<std::string> file_sha256(const std::filesystem::path& path);
Result<AssetManifestEntry> verify_bundle_assets(const std::filesystem::path& folder, const BundleAsset& asset);
// The manifest text: keys in the record's order, two-space indent, no trailing newline.
std::string privacy_filter_manifest_text(const PrivacyFilterManifest& manifest);
Status write_privacy_filter_manifest(const std::filesystem::path& folder,
                                     const std::vector<AssetManifestEntry>& entries);
Result<PrivacyFilterManifest> read_privacy_filter_manifest(const std::filesystem::path& folder, bool verify_digests);
DownloadItem privacy_filter_download_item(const BundleAsset& asset, std::string_view hub_base);
Result<std::string> uninstall_data_protection();
Result<std::string> data_protection_installed();

}  // namespace vf::data_protection
