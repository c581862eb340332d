// The embedded front-end: a perfect-hash table of brotli streams, its lookup and how requests map to keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vf::desktop {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// One file: its key and where its brotli stream lies in the blob.
struct AssetEntry {
  std::string_view key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The inline-script hashes of one page (for its content-security policy).
struct PageHash {
  std::string_view page;
  std::string_view hash;
};

// A read-only view over a packed table; safe to read from any thread.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::uint64_t hash_key, std::span<const Displacement> displacements, std::span<const AssetEntry> slots,
             std::string_view blob, std::span<const std::string_view> script_hashes,
             std::span<const PageHash> page_hashes);

  // The entry whose key is exactly `key`, or null. Constant time, no decoding.
  const AssetEntry* find(std::string_view key) const;
  // The plain bytes of the file; nothing when the key is absent or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  std::string_view stored(const AssetEntry& e) const { return blob_.substr(e.offset, e.length); }

  std::span<const AssetEntry> entries() const { return slots_; }  // slot order
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  // The hashes of the page's inline scripts, e.g. "'sha256-…'".
  std::string page_script_sources(std::string_view page) const;
  std::uint64_t hash_key() const { return hash_key_; }
  std::span<const Displacement> displacements() const { return displacements_; }

 private:
  std::uint64_t hash_key_ = 0;
  std::span<const Displacement> displacements_;
  std::span<const AssetEntry> slots_;
  std::string_view blob_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHash> page_hashes_;
};

// Decodes one complete brotli stream; nothing on any decoding error.
std::optional<std::string> brotli_decode(std::string_view stored, std::size_t size_hint);

// A request path as the asset protocol sees it: trailing "/" removed, percent-decoded,
// empty meaning "index.html", with one leading "/".
std::string asset_key_for_path(std::string_view path);

struct ServedAsset {
  std::string key;
  std::string bytes;
  bool fallback = false;  // the page served for a path that names no file
};

// Looks the path up with the fallback chain: key, key + ".html", key + "/index.html", then "/index.html".
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

std::string_view mime_type_for(std::string_view key);

// The application's own front-end package, built into the executable.
const AssetTable& embedded_assets();
// The tray icon (PNG) built into the executable.
std::string_view embedded_tray_icon();
// The bridge script injected into the application's pages, with its placeholders (see host_bridge.cpp).
std::string_view embedded_bridge_script();

}  // namespace vf::desktop
