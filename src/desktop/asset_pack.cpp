#include "desktop/internal/asset_pack.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/internal/phf.hpp"

namespace vf::desktop {

namespace fs = std::filesystem;

Result<std::vector<PackInput>> collect_folder(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return failf("front-end folder {} does not exist", dist.string());
  std::vector<PackInput> out;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) return failf("cannot read {}", it->path().string());
    out.push_back({"/" + fs::relative(it->path(), dist).generic_string(), buf.str()});
  }
  if (ec) return failf("cannot list {}: {}", dist.string(), ec.message());
  return out;
}

std::string csp_hash(std::string_view bytes) {
  auto d = crypto::sha256(bytes);
  return "'sha256-" + crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = html.find("<script", pos);
    if (open == std::string_view::npos) break;
    std::size_t tag_end = html.find('>', open);
    if (tag_end == std::string_view::npos) break;
    std::string_view tag = html.substr(open, tag_end - open);
    std::size_t close = html.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 9;
  }
  return out;
}

namespace {

bool is_text(std::string_view key) {
  for (std::string_view ext : {".js", ".mjs", ".css", ".html", ".svg", ".json", ".txt"}) {
    if (key.ends_with(ext)) return true;
  }
  return false;
}

Result<std::string> brotli_encode(std::string_view plain, int quality, bool text) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
  if (cap == 0) cap = plain.size() + 64;
  std::string out(cap, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Tries to place every key with one hash key; returns the displacements and the slot of each input.
bool place(const std::vector<PhfHashes>& hashes, std::vector<Displacement>& disps,
           std::vector<std::uint32_t>& slot_of) {
  const auto n = static_cast<std::uint32_t>(hashes.size());
  const std::size_t buckets = (hashes.size() + 4) / 5;
  std::vector<std::vector<std::uint32_t>> members(buckets);
  for (std::uint32_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  disps.assign(buckets, {});
  slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> tried;
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        tried.clear();
        bool ok = true;
        for (std::uint32_t m : members[b]) {
          std::uint32_t s = phf_slot(hashes[m], d1, d2, n);
          if (taken[s] || std::find(tried.begin(), tried.end(), s) != tried.end()) {
            ok = false;
            break;
          }
          tried.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < members[b].size(); ++k) {
          taken[tried[k]] = true;
          slot_of[members[b][k]] = tried[k];
        }
        disps[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

Result<PackedPackage> pack_assets(std::vector<PackInput> inputs, int quality) {
  if (inputs.empty()) return fail("the front-end folder holds no files");
  std::sort(inputs.begin(), inputs.end(), [](const PackInput& a, const PackInput& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].key == inputs[i - 1].key) return failf("duplicate asset key {}", inputs[i].key);
  }
  PackedPackage pkg;
  std::vector<std::uint32_t> slot_of;
  bool placed = false;
  for (std::uint64_t key = 1; key < 1000 && !placed; ++key) {
    std::vector<PhfHashes> hashes;
    hashes.reserve(inputs.size());
    for (const PackInput& in : inputs) {
      auto h = phf_hash(key, in.key);
      if (!h) return fail("SipHash is not available from OpenSSL");
      hashes.push_back(*h);
    }
    if (place(hashes, pkg.displacements, slot_of)) {
      pkg.hash_key = key;
      placed = true;
    }
  }
  if (!placed) return fail("no perfect hash found for the front-end files");

  std::vector<std::string> streams(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    VF_TRY(streams[i], brotli_encode(inputs[i].plain, quality, is_text(inputs[i].key)));
  }
  pkg.slots.resize(inputs.size());
  std::vector<std::size_t> by_slot(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) by_slot[slot_of[i]] = i;
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    std::size_t i = by_slot[s];
    pkg.slots[s] = {inputs[i].key, pkg.blob.size(), streams[i].size()};
    pkg.blob += streams[i];
  }

  std::vector<const PackInput*> scripts;
  for (const PackInput& in : inputs) {
    if (in.key.ends_with(".js") || in.key.ends_with(".mjs")) scripts.push_back(&in);
  }
  std::sort(scripts.begin(), scripts.end(), [](const PackInput* a, const PackInput* b) {
    return std::lexicographical_compare(a->key.begin(), a->key.end(), b->key.begin(), b->key.end(),
                                        [](char x, char y) { return text::ascii_lower(x) < text::ascii_lower(y); });
  });
  for (const PackInput* s : scripts) pkg.script_hashes.push_back(csp_hash(s->plain));
  for (const PackInput& in : inputs) {
    if (!in.key.ends_with(".html")) continue;
    for (const std::string& body : inline_scripts(in.plain)) pkg.page_hashes.emplace_back(in.key, csp_hash(body));
  }
  return pkg;
}

std::unique_ptr<PackedPackage::View> PackedPackage::view() const {
  auto v = std::make_unique<View>();
  for (const PackedEntry& e : slots) v->entries.push_back({e.key, e.offset, e.length});
  for (const std::string& h : script_hashes) v->scripts.push_back(h);
  for (const auto& [page, hash] : page_hashes) v->pages.push_back({page, hash});
  v->table = AssetTable(hash_key, displacements, v->entries, blob, v->scripts, v->pages);
  return v;
}

namespace {

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string render_embedding_source(const PackedPackage& pkg, const fs::path& blob_file,
                                    const std::vector<EmbeddedFile>& files) {
  std::string src;
  src += "// Generated by asset-pack. Do not edit.\n#include \"desktop/internal/assets.hpp\"\n\n";
  src += "asm(\".section .rodata\\n\"\n    \".balign 16\\n\"\n";
  auto asm_quoted = [](const fs::path& p) {
    std::string q = c_string(c_string(p.string()));
    return q.substr(1, q.size() - 2);
  };
  src += fmt::format("    \"vf_embedded_assets_blob:\\n.incbin {}\\n\"\n", asm_quoted(blob_file));
  for (const EmbeddedFile& f : files) {
    src += fmt::format("    \"vf_embedded_{0}:\\n.incbin {1}\\nvf_embedded_{0}_end:\\n\"\n", f.name,
                       asm_quoted(f.file));
  }
  src += "    \".byte 0\\n.previous\\n\");\n";
  src += "extern \"C\" const char vf_embedded_assets_blob[];\n";
  for (const EmbeddedFile& f : files) {
    src += fmt::format("extern \"C\" const char vf_embedded_{0}[];\nextern \"C\" const char vf_embedded_{0}_end[];\n",
                       f.name);
  }
  src += "\n";
  src += "namespace vf::desktop {\nnamespace {\n";
  src += "constexpr Displacement kDisplacements[] = {\n";
  for (const Displacement& d : pkg.displacements) src += fmt::format("    {{{}u, {}u}},\n", d.d1, d.d2);
  src += "};\nconstexpr AssetEntry kEntries[] = {\n";
  for (const PackedEntry& e : pkg.slots)
    src += fmt::format("    {{{}, {}u, {}u}},\n", c_string(e.key), e.offset, e.length);
  src += "};\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& h : pkg.script_hashes) src += fmt::format("    {},\n", c_string(h));
  src += "    \"\"};\nconstexpr PageHash kPageHashes[] = {\n";
  for (const auto& [page, hash] : pkg.page_hashes)
    src += fmt::format("    {{{}, {}}},\n", c_string(page), c_string(hash));
  src += "    {\"\", \"\"}};\n}  // namespace\n\n";
  src += fmt::format(
      "const AssetTable& embedded_assets() {{\n"
      "  static const AssetTable table({}ull, kDisplacements, kEntries, std::string_view(vf_embedded_assets_blob, {}u),\n"
      "                                std::span(kScriptHashes, {}u), std::span(kPageHashes, {}u));\n"
      "  return table;\n}}\n\n",
      pkg.hash_key, pkg.blob.size(), pkg.script_hashes.size(), pkg.page_hashes.size());
  for (const EmbeddedFile& f : files) {
    src += fmt::format(
        "std::string_view embedded_{0}() {{\n"
        "  return std::string_view(vf_embedded_{0}, static_cast<std::size_t>(vf_embedded_{0}_end - vf_embedded_{0}));\n"
        "}}\n\n",
        f.name);
  }
  src += "}  // namespace vf::desktop\n";
  return src;
}

}  // namespace vf::desktop
