// Model files, their verification and activation, and where the index files live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "semantic/error.hpp"

namespace vf::semantic {

inline constexpr std::string_view kModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kModelRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr std::string_view kModelVariant = "onnx-fp32";
inline constexpr std::size_t kDimensions = 384;

struct SemanticModelAsset {
  std::string local_path;
  std::string remote_path;
  std::string sha256;
  std::uint64_t size = 0;
};

// A download request for the model-bundle downloader.
struct ModelDownloadEntry {
  std::string local_path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// The three model files in their fixed order. The digests are build settings; tests replace
// the whole table with set_semantic_model_assets.
std::vector<SemanticModelAsset> semantic_model_assets();
void set_semantic_model_assets(std::optional<std::vector<SemanticModelAsset>> assets);
// Why this build cannot install the model, before anything is downloaded: a file without a digest
// cannot be verified. "This build has no model digests: set VF_SEMANTIC_…_SHA256 when building. …",
// or nothing when every file has one.
std::optional<std::string> missing_model_digests_message();

ModelDownloadEntry model_asset_download_entry(const SemanticModelAsset& asset, std::string_view hub_base);

// Letters and digits stay; every other character becomes "-"; leading and trailing "-" go.
std::string sanitize_path_segment(std::string_view text);

struct StoreKind {
  enum class Kind { History, Memory, Extension } kind;
  std::string extension_id;

  static StoreKind history() { return {Kind::History, {}}; }
  static StoreKind memory() { return {Kind::Memory, {}}; }
  static StoreKind extension(std::string id) { return {Kind::Extension, std::move(id)}; }
};

std::filesystem::path semantic_search_root();
std::filesystem::path semantic_models_dir();
std::filesystem::path embedding_model_dir();
std::filesystem::path semantic_model_staging_root();
std::filesystem::path extension_index_path(const std::filesystem::path& root, std::string_view extension_id);
SResult<std::filesystem::path> semantic_search_store_paths(const StoreKind& store);

// The extension id rule (applied to the trimmed id).
SStatus is_valid_search_identifier(std::string_view id);

SStatus verify_model_asset(const std::filesystem::path& folder, const SemanticModelAsset& asset);
SStatus verify_semantic_model_files(const std::filesystem::path& folder);
// manifest.json bytes: pretty JSON with two-space indent, sorted keys, no trailing newline.
std::string semantic_model_manifest_text();
SStatus write_semantic_model_manifest(const std::filesystem::path& folder);

// Moves a staged folder into place, keeping the old one as a backup until the move worked.
Status activate_staged_bundle(const std::filesystem::path& staged, const std::filesystem::path& destination,
                              std::string_view label);

}  // namespace vf::semantic
