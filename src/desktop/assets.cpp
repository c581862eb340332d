/*
 * Finds packed front-end files through a perfect hash and turns request paths into decoded bytes.
 * serve_asset leads the way: asset_key_for_path makes a table key from the request, find picks a
 * slot, and brotli_decode unpacks that slot's stretch of the blob. A lookup works only with the
 * hash key, displacements and slot count that pack_assets placed the keys with. Failures come back
 * as a null pointer or an empty optional.
 */
#include "desktop/internal/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "desktop/internal/phf.hpp"

namespace vf::desktop {

// The spans refer to the caller's arrays, which must outlive the table. The slots must stand in
// the order the packer chose, since find indexes them by computed slot number.
AssetTable::AssetTable(std::uint64_t hash_key, std::span<const Displacement> displacements,
                       std::span<const AssetEntry> slots, std::string_view blob,
                       std::span<const std::string_view> script_hashes, std::span<const PageHash> page_hashes)
    : hash_key_(hash_key),
      displacements_(displacements),
      slots_(slots),
      blob_(blob),
      script_hashes_(script_hashes),
      page_hashes_(page_hashes) {}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Without displacements the remainder below would divide by zero.
  if (slots_.empty() || displacements_.empty()) return nullptr;
  const auto h = phf_hash(hash_key_, key);
  if (!h) return nullptr;
  const Displacement& d = displacements_[h->g % displacements_.size()];
  const AssetEntry& e = slots_[phf_slot(*h, d.d1, d.d2, static_cast<std::uint32_t>(slots_.size()))];
  // A key that was never packed still lands on some slot, so only this comparison tells a hit from
  // a miss.
  return e.key == key ? &e : nullptr;
}

// An unknown key and a stream that fails to decode both give nullopt.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decode(stored(*e), e->length);
}

// A page with several inline scripts has one entry for each; they are joined by spaces, as a CSP
// source list expects.
std::string AssetTable::page_script_sources(std::string_view page) const {
  std::string out;
  for (const PageHash& p : page_hashes_) {
    if (p.page != page) continue;
    if (!out.empty()) out += ' ';
    out += p.hash;
  }
  return out;
}

std::optional<std::string> brotli_decode(std::string_view stored, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  // Callers pass the compressed length, so this is a starting capacity and no limit: append grows
  // the string as needed.
  out.reserve(size_hint);
  std::array<std::uint8_t, 4096> in_buf{};
  std::array<std::uint8_t, 4096> out_buf{};
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  for (;;) {
    // Refill only once the decoder has used up the last chunk, or its unread bytes would be
    // overwritten.
    if (avail_in == 0 && pos < stored.size()) {
      avail_in = std::min(in_buf.size(), stored.size() - pos);
      std::copy_n(stored.data() + pos, avail_in, reinterpret_cast<char*>(in_buf.data()));
      pos += avail_in;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                          nullptr);
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after a finished stream make it invalid.
      if (avail_in != 0 || pos != stored.size()) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The input ended before the stream did, as with a truncated or empty one; without this exit
    // the loop would spin forever.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos >= stored.size()) return std::nullopt;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Drops one trailing slash, then decodes escapes once: "/a%20b/" becomes "/a b" (2 * 16 + 0 = 32,
// a space), and "/" becomes "/index.html". A malformed escape stays as literal text.
std::string asset_key_for_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";
  return "/" + std::string(rest);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  std::string key = asset_key_for_path(path);
  // For "/docs" this tries "/docs", "/docs.html" and "/docs/index.html", and the first hit wins.
  for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
    if (const AssetEntry* e = table.find(candidate)) {
      auto bytes = brotli_decode(table.stored(*e), e->length);
      // A file that is present but does not decode ends the request here rather than falling back
      // to the index page.
      if (!bytes) return std::nullopt;
      return ServedAsset{std::move(candidate), std::move(*bytes), false};
    }
  }
  auto page = table.get("/index.html");
  if (!page) return std::nullopt;
  // The last field marks the fallback, so the caller can tell it from a direct hit.
  return ServedAsset{"/index.html", std::move(*page), true};
}

std::string_view mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot before the last slash belongs to a folder name: in "/v1.2/readme" the dot is at 3 and
  // the slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = key.substr(dot + 1);
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"png", "image/png"},      {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},    {"webp", "image/webp"},     {"gif", "image/gif"},
      {"wasm", "application/wasm"}, {"woff2", "font/woff2"},   {"woff", "font/woff"},      {"txt", "text/plain"},
  };
  // The match is case-sensitive, so "PNG" gets the generic type.
  for (const Kind& k : kinds) {
    if (k.ext == ext) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace vf::desktop
