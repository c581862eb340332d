// Model bundles: the fixed asset lists (address, size, SHA-256) that managed services install
// their local model from. Each asset is fetched whole into "<stem>.download" beside its
// destination, hashed while it arrives, and moved into place only once its size and digest match;
// a refused asset never replaces the file already there. Progress goes out as
// `managed-service:progress` under the service's id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::model_downloads {

inline constexpr std::string_view kManagedServiceProgressEvent = ipc::events::kManagedServiceProgress;
inline constexpr std::string_view kSemanticSearchServiceId = "semantic-search";
inline constexpr std::string_view kDataProtectionServiceId = "data-protection";

// Emits {"service_id", "stage", "progress" (clamped to 0..1), "message"}; a failed send is dropped.
void emit_managed_service_progress(const ipc::AppHandle& app, std::string_view service_id, std::string_view stage,
                                   double progress, std::string_view message);
void emit_semantic_search_bundle_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                          std::string_view message);
void emit_data_protection_bundle_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                          std::string_view message);

struct AssetManifestEntry {
  std::string relative_path;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;

  bool operator==(const AssetManifestEntry&) const = default;
};

// Checks a bundle file on disk: it exists, has `expected_bytes` and its SHA-256 (lower-case hex)
// equals `expected_sha256` exactly. The length is tested before any byte is read. Nothing is
// deleted or moved.
Result<AssetManifestEntry> verify_bundle_asset(const std::filesystem::path& file, std::string_view relative_path,
                                               std::uint64_t expected_bytes, std::string_view expected_sha256);

// The destination with its last extension replaced by "download" (model.onnx -> model.download);
// a name without one (a leading dot alone does not count) gets ".download" appended.
std::filesystem::path bundle_temp_path(const std::filesystem::path& destination);

struct BundleAsset {
  std::string url;
  std::filesystem::path destination;
  std::string name;                // as messages show it
  std::string sha256;              // expected, 64 lower-case hex digits
  std::string progress_message;    // the message of every progress event of this asset
  std::uint64_t size = 0;          // exact size in bytes
  std::uint64_t bytes_before = 0;  // sizes of the bundle's assets fetched before this one
  std::uint64_t bundle_total = 0;  // sizes of all assets of the bundle
  double span = 1.0;               // share of the install's progress scale the download covers
};

// Who the download works for: the service id of its progress events, and an optional stop flag
// read before the request and before each chunk (a stop ends the call with `stop_text`).
struct BundleTarget {
  ipc::AppHandle app;
  std::string service_id;
  const std::atomic<bool>* stop_flag = nullptr;
  std::string stop_text;
};

// Downloads one asset (see the file comment). `request` carries the caller's time limits and
// headers; its url is replaced by the asset's. Failure texts:
//   "Failed to download {name}: {error}"          request failed or status not 2xx (no file)
//   "Failed to create {folder or temp file}: {e}"
//   "Failed while downloading {name}: {error}"    the body broke off (temp file left)
//   "Failed to write model asset {name}: {error}" (temp file left)
//   "Downloaded {name} with the wrong size."      (temp file deleted)
//   "Downloaded {name} failed verification."      (temp file deleted)
//   "Failed to save model asset {name}: {error}"  rename failed (temp file left)
//   the stop text                                  (temp file deleted when it was created)
Status download_bundle_asset(const BundleTarget& target, const BundleAsset& asset, http::Request request = {},
                             const std::stop_token& stop = {});

}  // namespace vf::model_downloads
