// Build-time packing of the front-end folder into the embedded asset table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "desktop/internal/assets.hpp"

namespace vf::desktop {

struct PackInput {
  std::string key;
  std::string plain;
};

struct PackedEntry {
  std::string key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PackedPackage {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;                       // ceil(n / 5) pairs
  std::vector<PackedEntry> slots;                                // slot order
  std::string blob;                                              // the brotli streams, concatenated
  std::vector<std::string> script_hashes;                        // every script, keys compared without case
  std::vector<std::pair<std::string, std::string>> page_hashes;  // page key, inline-script hash

  // A table view over this package (valid while the package lives).
  struct View {
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> scripts;
    std::vector<PageHash> pages;
    AssetTable table;
  };
  std::unique_ptr<View> view() const;
};

// Reads every file under `dist` as "/<relative path>".
Result<std::vector<PackInput>> collect_folder(const std::filesystem::path& dist);

// "'sha256-<base64>'" of the bytes.
std::string csp_hash(std::string_view bytes);

// The bodies of the page's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

// Compresses every file and places every key in a slot of its own.
Result<PackedPackage> pack_assets(std::vector<PackInput> inputs, int quality = 11);

// A file built into the executable beside the package, read back through `embedded_<name>()`.
struct EmbeddedFile {
  std::string name;
  std::filesystem::path file;
};

// C++ source that defines embedded_assets() over the blob file and embedded_<name>() for each file.
std::string render_embedding_source(const PackedPackage& pkg, const std::filesystem::path& blob_file,
                                    const std::vector<EmbeddedFile>& files);

}  // namespace vf::desktop
