/*
 * Describes, verifies, records and removes the on-disk files of the redaction model. The asset
 * table is the reference for sizes and digests: verify_bundle_assets() checks one file against it
 * and returns the entry that goes into the manifest, and read_privacy_filter_manifest() later
 * checks the manifest and the files against the same table. Files therefore have to be in place
 * and verified before the manifest is written, because a readable manifest is what marks the
 * bundle as installed. The table can be replaced at run time, so access to the replacement is
 * guarded by a mutex.
 */
#include "data_protection/bundle.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "paths/paths.hpp"

#ifndef VF_DP_SHA256_CONFIG
// The guards let the build define each digest itself; a default here applies only when it has not.
#define VF_DP_SHA256_CONFIG ""
#endif
#ifndef VF_DP_SHA256_TOKENIZER
#define VF_DP_SHA256_TOKENIZER ""
#endif
#ifndef VF_DP_SHA256_TOKENIZER_CONFIG
#define VF_DP_SHA256_TOKENIZER_CONFIG ""
#endif
#ifndef VF_DP_SHA256_CALIBRATION
#define VF_DP_SHA256_CALIBRATION ""
#endif
#ifndef VF_DP_SHA256_MODEL
#define VF_DP_SHA256_MODEL ""
#endif
#ifndef VF_DP_SHA256_MODEL_DATA
#define VF_DP_SHA256_MODEL_DATA ""
#endif

namespace vf::data_protection {
namespace {

// Guards g_override, which is read and replaced from the two functions below.
std::mutex g_mutex;
// Replaces the whole table while set; nullopt selects the built-in one.
std::optional<std::vector<BundleAsset>> g_override;

std::string now_manifest_time() { return time::now_rfc3339_auto_offset(); }

}  // namespace

// Returns a copy, so callers can loop over it and hash large files without holding the lock. Sizes
// are exact byte counts: a file that differs by one byte is rejected.
std::vector<BundleAsset> privacy_filter_assets() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  return {{"config.json", 3039, VF_DP_SHA256_CONFIG},
          {"tokenizer.json", 27868174, VF_DP_SHA256_TOKENIZER},
          {"tokenizer_config.json", 234, VF_DP_SHA256_TOKENIZER_CONFIG},
          {"viterbi_calibration.json", 372, VF_DP_SHA256_CALIBRATION},
          {"onnx/model_q4f16.onnx", 165744, VF_DP_SHA256_MODEL},
          {"onnx/model_q4f16.onnx_data", 809061992, VF_DP_SHA256_MODEL_DATA}};
}

// Passing nullopt brings the built-in table back. A caller that already took a copy of the table
// keeps working with the old one.
void set_privacy_filter_assets(std::optional<std::vector<BundleAsset>> assets) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(assets);
}

std::optional<std::string> missing_digests_message() {
  // Keys have to match the relative paths of the built-in table. A path found only in a
  // replacement table, say "extra.bin", is reported as "the digest of extra.bin" instead of by a
  // variable name.
  static const std::map<std::string, std::string, std::less<>> kVariables = {
      {"config.json", "VF_DP_SHA256_CONFIG"},
      {"tokenizer.json", "VF_DP_SHA256_TOKENIZER"},
      {"tokenizer_config.json", "VF_DP_SHA256_TOKENIZER_CONFIG"},
      {"viterbi_calibration.json", "VF_DP_SHA256_CALIBRATION"},
      {"onnx/model_q4f16.onnx", "VF_DP_SHA256_MODEL"},
      {"onnx/model_q4f16.onnx_data", "VF_DP_SHA256_MODEL_DATA"}};
  std::vector<std::string> names;
  for (const auto& a : privacy_filter_assets()) {
    if (!a.sha256.empty()) continue;
    auto it = kVariables.find(a.relative_path);
    names.push_back(it != kVariables.end() ? it->second : "the digest of " + a.relative_path);
  }
  if (names.empty()) return std::nullopt;
  return fmt::format(
      "This build has no model digests: set {} when building. Without them it cannot verify the Data Protection "
      "model, so it does not download it.",
      fmt::join(names, ", "));
}

// The model and staging folders both lie below this one, which is why removing it uninstalls
// everything.
std::filesystem::path data_protection_root() { return paths::app_data_dir() / "data-protection"; }
std::filesystem::path data_protection_model_dir() { return data_protection_root() / "openai-privacy-filter" / "q4f16"; }
std::filesystem::path data_protection_staging_dir() { return data_protection_root() / "staging"; }

// Hashes in 1 MiB pieces, so the model data of about 809 MB is never held in memory at once.
Result<std::string> file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", fs::path_to_string_lossy(path), fs::os_error_text(errno)));
  crypto::Sha256 hasher;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount() decides how much to hash. A 2.5 MiB file gives two full pieces and then one of
    // 524288 bytes.
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end of the file also stops the loop, so only the bad state means a read error.
  // Without this check the digest of a partly read file would be returned as if complete.
  if (in.bad())
    return std::unexpected(
        fmt::format("Failed to read {}: {}", fs::path_to_string_lossy(path), fs::os_error_text(errno)));
  return hasher.finish_hex();
}

Result<AssetManifestEntry> verify_bundle_assets(const std::filesystem::path& folder, const BundleAsset& asset) {
  const auto path = folder / asset.relative_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Missing Data Protection asset: " + asset.relative_path);
  // The size comes first because it costs nothing, while the digest needs the whole file to be
  // read.
  if (static_cast<std::uint64_t>(st.st_size) != asset.size) {
    return std::unexpected(fmt::format("Data Protection asset {} has the wrong size.", asset.relative_path));
  }
  VF_TRY(auto digest, file_sha256(path));
  // Digests are compared as text, so the table has to use the same letter case as finish_hex().
  if (digest != asset.sha256)
    return std::unexpected(fmt::format("Data Protection asset {} failed verification.", asset.relative_path));
  return AssetManifestEntry{asset.relative_path, digest, static_cast<std::uint64_t>(st.st_size)};
}

// Uses ordered_json because the plain json type would sort the keys by name.
std::string privacy_filter_manifest_text(const PrivacyFilterManifest& m) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& a : m.assets)
    assets.push_back({{"relative_path", a.relative_path}, {"sha256", a.sha256}, {"bytes", a.bytes}});
  nlohmann::ordered_json doc{
      {"model_id", m.model_id}, {"variant", m.variant}, {"downloaded_at", m.downloaded_at}, {"assets", assets}};
  return doc.dump(2);
}

// The entries should cover the whole asset table, since reading the manifest back fails on the
// first required file without an entry.
Status write_privacy_filter_manifest(const std::filesystem::path& folder,
                                     const std::vector<AssetManifestEntry>& entries) {
  const auto text = privacy_filter_manifest_text(
      {std::string(kModelId), std::string(kVariant), now_manifest_time(), entries});
  std::ofstream out(folder / "manifest.json", std::ios::binary | std::ios::trunc);
  // The flush pushes buffered bytes out while the result can still be checked; a failure in the
  // destructor would go unnoticed.
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    return std::unexpected("Failed to write Data Protection manifest: " + fs::os_error_text(errno));
  }
  return {};
}

// Without `verify_digests` it checks file sizes and compares the recorded digests with the table,
// which is quick. With it, the files themselves are hashed too.
Result<PrivacyFilterManifest> read_privacy_filter_manifest(const std::filesystem::path& folder, bool verify_digests) {
  auto text = fs::read_file(folder / "manifest.json");
  if (!text) return std::unexpected(std::string("Data Protection has not been set up yet."));
  PrivacyFilterManifest m;
  // Missing keys and wrong types throw from at() and get(), so one handler turns every malformed
  // manifest into an error result.
  try {
    const auto j = nlohmann::json::parse(*text);
    m.model_id = j.at("model_id").get<std::string>();
    m.variant = j.at("variant").get<std::string>();
    m.downloaded_at = j.at("downloaded_at").get<std::string>();
    for (const auto& e : j.at("assets")) {
      m.assets.push_back({e.at("relative_path").get<std::string>(), e.at("sha256").get<std::string>(),
                          e.at("bytes").get<std::uint64_t>()});
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Data Protection manifest is invalid: ") + e.what());
  }
  if (m.model_id != kModelId || m.variant != kVariant)
    return std::unexpected(std::string("Data Protection model bundle is not compatible."));
  // Points into m.assets, so that vector must not change while the map is in use. If a path is
  // listed twice, the later entry wins.
  std::map<std::string, const AssetManifestEntry*> by_path;
  for (const auto& e : m.assets) by_path[e.relative_path] = &e;
  // Goes by the table and not by the manifest, so additional manifest entries are ignored.
  for (const auto& asset : privacy_filter_assets()) {
    struct stat st {};
    if (::stat((folder / asset.relative_path).c_str(), &st) != 0)
      return std::unexpected("Missing Data Protection asset: " + asset.relative_path);
    if (static_cast<std::uint64_t>(st.st_size) != asset.size) {
      return std::unexpected(fmt::format("Data Protection asset {} has the wrong size.", asset.relative_path));
    }
    auto it = by_path.find(asset.relative_path);
    if (it == by_path.end())
      return std::unexpected(fmt::format("Data Protection manifest is missing {}.", asset.relative_path));
    const auto failed = fmt::format("Data Protection asset {} failed verification.", asset.relative_path);
    // Catches a bundle installed under a different digest table even when no file is hashed.
    if (it->second->sha256 != asset.sha256) return std::unexpected(failed);
    if (verify_digests) {
      VF_TRY(auto digest, file_sha256(folder / asset.relative_path));
      if (digest != asset.sha256) return std::unexpected(failed);
    }
  }
  return m;
}

// Trailing slashes of the base are dropped so that the path is joined with exactly one: "H//" and
// "config.json" give "H/openai/privacy-filter/resolve/main/config.json".
DownloadItem privacy_filter_download_item(const BundleAsset& asset, std::string_view hub_base) {
  std::string base(hub_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {asset.relative_path, fmt::format("{}/{}/resolve/main/{}", base, kModelId, asset.relative_path), asset.sha256,
          asset.size};
}

// Succeeds as well when nothing is installed. It only touches the disk: a model already loaded
// stays in memory until clear_redaction_model_cache() is called.
Result<std::string> uninstall_data_protection() {
  std::error_code ec;
  const auto root = data_protection_root();
  if (std::filesystem::exists(root, ec)) {
    std::filesystem::remove_all(root, ec);
    if (ec) return std::unexpected("Failed to uninstall Data Protection: " + fs::os_error_text(ec));
  }
  return std::string("Data Protection uninstalled.");
}

// Hashes every file of the bundle, about 837 MB with the built-in table, so it is far slower than
// the check behind the service status.
Result<std::string> data_protection_installed() {
  VF_TRY(auto m, read_privacy_filter_manifest(data_protection_model_dir(), true));
  (void)m;  // read only to check the installed bundle
  return std::string("Data Protection is ready.");
}

}  // namespace vf::data_protection
