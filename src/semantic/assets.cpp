/*
 * Describes the model files that semantic search needs, checks a folder of them, and works out
 * where models and index databases live. The asset table is the shared source: the digest message,
 * the folder check and the manifest all read it, so an override changes them together. A folder
 * passes verify_semantic_model_files only when manifest.json lies beside the assets, so
 * write_semantic_model_manifest has to run before that check. activate_staged_bundle swaps a
 * folder into place by renaming and verifies nothing itself.
 */
#include "semantic/assets.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "paths/paths.hpp"
#include "semantic/internal/text.hpp"

#ifndef VF_SEMANTIC_CONFIG_SHA256
#define VF_SEMANTIC_CONFIG_SHA256 ""
#endif
#ifndef VF_SEMANTIC_TOKENIZER_SHA256
#define VF_SEMANTIC_TOKENIZER_SHA256 ""
#endif
#ifndef VF_SEMANTIC_MODEL_SHA256
#define VF_SEMANTIC_MODEL_SHA256 ""
#endif

namespace vf::semantic {
namespace {

std::mutex g_assets_mutex;
// nullopt selects the built-in table. An empty vector is still an override and means no assets at
// all. Access it only under g_assets_mutex.
std::optional<std::vector<SemanticModelAsset>> g_assets_override;

}  // namespace

// Returns a copy, so callers can loop over the table without the mutex while another thread
// replaces it.
std::vector<SemanticModelAsset> semantic_model_assets() {
  std::lock_guard lock(g_assets_mutex);
  if (g_assets_override) return *g_assets_override;
  return {
      {"config.json", "config.json", VF_SEMANTIC_CONFIG_SHA256, 743},
      {"tokenizer.json", "tokenizer.json", VF_SEMANTIC_TOKENIZER_SHA256, 711396},
      {"onnx/model.onnx", "onnx/model.onnx", VF_SEMANTIC_MODEL_SHA256, 133093490},
  };
}

void set_semantic_model_assets(std::optional<std::vector<SemanticModelAsset>> assets) {
  std::lock_guard lock(g_assets_mutex);
  g_assets_override = std::move(assets);
}

std::optional<std::string> missing_model_digests_message() {
  static const std::map<std::string, std::string, std::less<>> kVariables = {
      {"config.json", "VF_SEMANTIC_CONFIG_SHA256"},
      {"tokenizer.json", "VF_SEMANTIC_TOKENIZER_SHA256"},
      {"onnx/model.onnx", "VF_SEMANTIC_MODEL_SHA256"}};
  std::vector<std::string> names;
  for (const auto& a : semantic_model_assets()) {
    if (!a.sha256.empty()) continue;
    auto it = kVariables.find(a.local_path);
    // An asset from an override may have no build variable, so the message names its file instead.
    names.push_back(it != kVariables.end() ? it->second : "the digest of " + a.local_path);
  }
  if (names.empty()) return std::nullopt;
  return fmt::format(
      "This build has no model digests: set {} when building. Without them it cannot verify the semantic search "
      "model, so it does not download it.",
      fmt::join(names, ", "));
}

ModelDownloadEntry model_asset_download_entry(const SemanticModelAsset& asset, std::string_view hub_base) {
  std::string base(hub_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone from the base by now, so "hub//" and "hub" give the same URL. The
  // path names a fixed revision, which keeps the download tied to the content that the digest and
  // size describe.
  return {asset.local_path, fmt::format("{}/{}/resolve/{}/{}", base, kModelId, kModelRevision, asset.remote_path),
          asset.sha256, asset.size};
}

std::string sanitize_path_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 sequence, so a character becomes one "-" however
    // many bytes it has: for "é" (C3 A9), 0xC3 >> 5 is 6, the length is 2, and A9 is skipped. A
    // stray continuation byte counts as one character. A sequence cut off at the end merely ends
    // the loop.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (std::isalnum(b) && b < 0x80) out += static_cast<char>(b);
    else out += '-';
    i += len;
  }
  const auto first = out.find_first_not_of('-');
  // Text without an ASCII letter or digit, such as "..", leaves nothing, so a caller that needs a
  // name must supply a fallback.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::filesystem::path semantic_search_root() { return paths::app_data_dir() / "semantic-search"; }
std::filesystem::path semantic_models_dir() { return paths::app_data_dir_checked() / "semantic-search" / "models"; }
std::filesystem::path embedding_model_dir() {
  return semantic_models_dir() / sanitize_path_segment(kModelId) / std::string(kModelRevision) /
         std::string(kModelVariant);
}
std::filesystem::path semantic_model_staging_root() {
  // Lies under the same model folder as embedding_model_dir, so normally on the same file system,
  // which a rename from one to the other requires.
  return semantic_models_dir() / sanitize_path_segment(kModelId) / ".staging";
}

std::filesystem::path extension_index_path(const std::filesystem::path& root, std::string_view extension_id) {
  auto segment = sanitize_path_segment(extension_id);
  if (segment.empty()) segment = "extension";
  // Different ids can sanitize alike: "a.b" and "a_b" both become "a-b". Eight digest bytes of the
  // original id, 16 hex digits, keep their files apart.
  const auto digest = crypto::sha256(extension_id);
  return root / "extensions" / fmt::format("{}-{}.sqlite", segment, crypto::hex_encode(digest.data(), 8));
}

SStatus is_valid_search_identifier(std::string_view raw) {
  const auto id = trim_unicode(raw);
  auto bad = [] { return semantic_error(ErrorCode::InvalidRequest, "Extension id is not valid for semantic search."); };
  const auto n = count_chars(id);
  // The lower bound also guarantees that front() and back() below have a character to read.
  if (n < 2 || n > 128) return bad();
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b < 0x80 && (std::isalnum(b) || c == '-' || c == '.' || c == '_'))) return bad();
  }
  // No ASCII test is needed here, because the loop has already refused every byte from 0x80 up.
  // The rules together accept "a.b" and refuse "a", "-ab" and "a..b".
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(id.front()) || !alnum(id.back())) return bad();
  if (id.find("..") != std::string_view::npos) return bad();
  return {};
}

SResult<std::filesystem::path> semantic_search_store_paths(const StoreKind& store) {
  switch (store.kind) {
    case StoreKind::Kind::History: return semantic_search_root() / "history-search.sqlite";
    case StoreKind::Kind::Memory: return semantic_search_root() / "memory-bank.sqlite";
    case StoreKind::Kind::Extension: break;
  }
  // The other kinds have fixed file names and have returned already; an extension id becomes part
  // of a path, so it is checked first.
  VF_TRY_VOID(is_valid_search_identifier(store.extension_id));
  return extension_index_path(semantic_search_root(), store.extension_id);
}

SStatus verify_model_asset(const std::filesystem::path& folder, const SemanticModelAsset& asset) {
  const auto path = folder / asset.local_path;
  struct stat st {};
  // Checks run from cheap to costly: presence, size, then the digest of the whole content, so a
  // truncated model is refused without being read. A failed stat gives NotInstalled and later
  // failures ModelLoadFailed, which lets callers tell a missing file from a damaged one.
  if (::stat(path.c_str(), &st) != 0) {
    return semantic_error(ErrorCode::NotInstalled,
                          fmt::format("Semantic Search is missing {}: {}", asset.local_path, fs::os_error_text(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) != asset.size) {
    return semantic_error(ErrorCode::ModelLoadFailed, fmt::format("Semantic Search asset {} has size {}, expected {}.",
                                                                  asset.local_path, st.st_size, asset.size));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return semantic_error(
        ErrorCode::ModelLoadFailed,
        fmt::format("Could not read {}: {}", fs::path_to_string_lossy(path), fs::os_error_text(errno)));
  }
  crypto::Sha256 hasher;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final short read sets the stream's fail state but still delivers gcount() bytes, which
    // must be hashed before the loop tests the stream. A 743-byte file is one such read; after an
    // exact multiple of the buffer size, a last read adds 0 bytes.
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  // End of file leaves eof and fail set in the normal case, so bad() alone signals a read error.
  if (in.bad()) {
    return semantic_error(
        ErrorCode::ModelLoadFailed,
        fmt::format("Could not read {}: {}", fs::path_to_string_lossy(path), fs::os_error_text(errno)));
  }
  // A plain text comparison, so the table's digests must use the same letter case as finish_hex.
  if (hasher.finish_hex() != asset.sha256) {
    return semantic_error(ErrorCode::ModelLoadFailed,
                          fmt::format("Semantic Search asset {} failed validation.", asset.local_path));
  }
  return {};
}

SStatus verify_semantic_model_files(const std::filesystem::path& folder) {
  for (const auto& asset : semantic_model_assets()) VF_TRY_VOID(verify_model_asset(folder, asset));
  std::error_code ec;
  // Only the manifest's presence is tested, not its content. An error while looking also gives
  // false and counts as incomplete setup.
  if (!std::filesystem::is_regular_file(folder / "manifest.json", ec)) {
    return semantic_error(ErrorCode::NotInstalled, "Semantic Search setup is incomplete.");
  }
  return {};
}

std::string semantic_model_manifest_text() {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& a : semantic_model_assets()) {
    assets.push_back({{"path", a.local_path}, {"sha256", a.sha256}, {"size", a.size}});
  }
  // ordered_json keeps insertion order, so the sorted keys come from the order written here; a new
  // key has to be placed alphabetically by hand.
  nlohmann::ordered_json doc{{"assets", assets},           {"dimensions", kDimensions}, {"modelId", kModelId},
                             {"revision", kModelRevision}, {"runtime", "onnx"},         {"variant", kModelVariant}};
  return doc.dump(2);
}

SStatus write_semantic_model_manifest(const std::filesystem::path& folder) {
  const auto text = semantic_model_manifest_text();
  std::ofstream out(folder / "manifest.json", std::ios::binary | std::ios::trunc);
  // The flush is part of the test because write may only fill the buffer, and a full disk can
  // first show when the buffer is emptied.
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    return semantic_error(ErrorCode::ModelLoadFailed,
                          fmt::format("Could not write Semantic Search manifest: {}", fs::os_error_text(errno)));
  }
  return {};
}

Status activate_staged_bundle(const std::filesystem::path& staged, const std::filesystem::path& destination,
                              std::string_view label) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to create {}: {}", fs::path_to_string_lossy(destination.parent_path()),
                                         fs::os_error_text(ec)));
    }
  }
  std::string name = destination.filename().string();
  if (name.empty()) name = "bundle";
  // The backup sits beside the destination, so setting it aside is a rename within one folder. The
  // random suffix avoids a clash with a backup left by an earlier run.
  const auto backup = destination.parent_path() / (name + ".backup-" + ids::uuid_v4());
  bool backed_up = false;
  struct stat st {};
  // lstat looks at the link itself, so even a dangling symbolic link counts as existing and is
  // moved aside without touching its target.
  if (::lstat(destination.c_str(), &st) == 0) {
    std::filesystem::rename(destination, backup, ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to prepare existing {} bundle: {}", label, fs::os_error_text(ec)));
    }
    backed_up = true;
  }
  std::filesystem::rename(staged, destination, ec);
  if (ec) {
    if (backed_up) {
      // The old bundle is put back under a separate error code, so the message below still reports
      // why the activation failed.
      std::error_code restore;
      std::filesystem::rename(backup, destination, restore);
    }
    return std::unexpected(fmt::format("Failed to activate {} bundle: {}", label, fs::os_error_text(ec)));
  }
  if (backed_up) {
    // The new bundle is already in place, so failing to delete the backup does not fail the
    // activation; it leaves an extra folder behind.
    std::error_code ignored;
    std::filesystem::remove_all(backup, ignored);
  }
  return {};
}

}  // namespace vf::semantic
