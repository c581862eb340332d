#include "migration/internal/tree_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "core/json/codec.hpp"
#include "migration/internal/roots.hpp"

namespace vf::migration {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kHex.find(c) != std::string_view::npos; });
}

std::string errno_text() { return system_error_text(std::error_code(errno, std::generic_category())); }

void append_entries(std::string& out, const std::vector<FlatpakManifestEntry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ',';
    out += "{\"encoded_path\":";
    json::append_quoted(out, e.encoded_path);
    out += ",\"kind\":";
    json::append_quoted(out, e.kind);
    out += ",\"size\":" + std::to_string(e.size) + ",\"content_digest\":";
    json::append_quoted(out, e.content_digest);
    out += '}';
  }
  out += ']';
}

const std::string kInvalidMarker = "Veldra Fenn found an invalid Flatpak migration marker.";

}  // namespace

std::string manifest_json(const FlatpakCopyManifest& m) {
  std::string out = "{\"schema_version\":" + std::to_string(m.schema_version) + ",\"tree_digest\":";
  json::append_quoted(out, m.tree_digest);
  out += ",\"entries\":";
  append_entries(out, m.entries);
  return out + "}";
}

Result<FlatpakCopyManifest> parse_manifest(std::string_view text) {
  json::Json doc;
  try {
    doc = json::Json::parse(text);
  } catch (const json::Json::exception& e) {
    return fail(e.what());
  }
  const json::Json *version = nullptr, *digest = nullptr, *entries = nullptr;
  if (doc.is_array() && doc.size() == 3) {
    version = &doc[0], digest = &doc[1], entries = &doc[2];
  } else if (doc.is_object() && doc.contains("schema_version") && doc.contains("tree_digest") &&
             doc.contains("entries")) {
    version = &doc["schema_version"], digest = &doc["tree_digest"], entries = &doc["entries"];
  } else {
    return fail("invalid manifest");
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255 || !digest->is_string() ||
      !entries->is_array())
    return fail("invalid manifest");
  FlatpakCopyManifest m;
  m.schema_version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  m.tree_digest = digest->get<std::string>();
  for (const auto& e : *entries) {
    const json::Json *p = nullptr, *k = nullptr, *s = nullptr, *d = nullptr;
    if (e.is_array() && e.size() == 4) {
      p = &e[0], k = &e[1], s = &e[2], d = &e[3];
    } else if (e.is_object() && e.contains("encoded_path") && e.contains("kind") && e.contains("size") &&
               e.contains("content_digest")) {
      p = &e["encoded_path"], k = &e["kind"], s = &e["size"], d = &e["content_digest"];
    } else {
      return fail("invalid manifest entry");
    }
    if (!p->is_string() || !k->is_string() || !s->is_number_unsigned() || !d->is_string()) return fail("invalid entry");
    const auto kind = k->get<std::string>();
    if (kind != "directory" && kind != "file") return fail("invalid kind");
    m.entries.push_back({p->get<std::string>(), kind, s->get<std::uint64_t>(), d->get<std::string>()});
  }
  return m;
}

Result<FlatpakManifestEntry> make_manifest_entry(const stdfs::path& root, const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec) return failf("Veldra Fenn could not inspect {}: {}", path.string(), system_error_text(ec));
  if (st.type() == stdfs::file_type::symlink)
    return failf("Veldra Fenn found an unsafe link at {}. Nothing was removed.", path.string());
  const auto rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return fail("Veldra Fenn could not verify its Flatpak data migration.");
  FlatpakManifestEntry entry;
  entry.encoded_path = rel == "." ? std::string() : hex_of(rel.native());
  if (st.type() == stdfs::file_type::directory) {
    entry.kind = "directory";
    return entry;
  }
  if (st.type() != stdfs::file_type::regular)
    return failf("Veldra Fenn found an unsupported item at {}. Nothing was removed.", path.string());
  entry.kind = "file";
  entry.size = stdfs::file_size(path, ec);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failf("Veldra Fenn could not verify {}: {}", path.string(), errno_text());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(65'536);
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto why = errno_text();
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return failf("Veldra Fenn could not verify {}: {}", path.string(), why);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  entry.content_digest = hex_of(std::string_view(reinterpret_cast<const char*>(digest), len));
  return entry;
}

Result<std::string> compute_tree_digest(const std::vector<FlatpakManifestEntry>& entries) {
  std::string text;
  append_entries(text, entries);
  return crypto::sha256_hex(text);
}

Result<BuiltManifest> build_tree_manifest(const stdfs::path& root) {
  BuiltManifest out;
  const std::string duplicate = "Veldra Fenn found duplicate paths while verifying Flatpak data.";
  std::vector<stdfs::path> stack{root};
  while (!stack.empty()) {
    const auto path = std::move(stack.back());
    stack.pop_back();
    VF_TRY(auto entry, make_manifest_entry(root, path));
    const auto rel = path.lexically_relative(root);
    if (!out.paths.emplace(entry.encoded_path, rel == "." ? stdfs::path() : rel).second) return fail(duplicate);
    const bool directory = entry.kind == "directory";
    out.manifest.entries.push_back(std::move(entry));
    if (!directory) continue;
    std::error_code ec;
    std::vector<stdfs::path> children;
    stdfs::directory_iterator it(path, ec);
    if (ec) return failf("Veldra Fenn could not inspect {}: {}", path.string(), system_error_text(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (path == root && it->path().filename() == kJournalDirName) continue;
      children.push_back(it->path());
    }
    if (ec) return failf("Veldra Fenn could not inspect {}: {}", path.string(), system_error_text(ec));
    std::sort(children.begin(), children.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() > b.filename().native(); });
    for (auto& c : children) stack.push_back(std::move(c));  // reversed so the smallest name is visited first
  }
  auto& entries = out.manifest.entries;
  std::sort(entries.begin(), entries.end(), [](const FlatpakManifestEntry& a, const FlatpakManifestEntry& b) {
    return a.encoded_path < b.encoded_path;
  });
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].encoded_path == entries[i - 1].encoded_path) return fail(duplicate);
  VF_TRY(out.manifest.tree_digest, compute_tree_digest(entries));
  return out;
}

Status validate_copy_manifest(const FlatpakCopyManifest& m) {
  if (m.schema_version != 1) return fail(kInvalidMarker);
  if (m.entries.empty() || !m.entries.front().encoded_path.empty() || m.entries.front().kind != "directory")
    return fail(kInvalidMarker);
  if (m.tree_digest.size() != 64 || !is_hex(m.tree_digest)) return fail(kInvalidMarker);
  for (std::size_t i = 1; i < m.entries.size(); ++i)
    if (!(m.entries[i - 1].encoded_path < m.entries[i].encoded_path)) return fail(kInvalidMarker);
  for (const auto& e : m.entries) {
    if (e.encoded_path.size() % 2 != 0 || !is_hex(e.encoded_path)) return fail(kInvalidMarker);
    if (e.kind == "file" && (e.content_digest.size() != 64 || !is_hex(e.content_digest))) return fail(kInvalidMarker);
    if (e.kind == "directory" && (e.size != 0 || !e.content_digest.empty())) return fail(kInvalidMarker);
  }
  VF_TRY(const auto digest, compute_tree_digest(m.entries));
  if (digest != m.tree_digest) return fail(kInvalidMarker);
  return {};
}

Status save_copy_verified_marker(const stdfs::path& marker, const FlatpakCopyManifest& manifest) {
  VF_TRY_VOID(validate_copy_manifest(manifest));
  return write_file_atomically(marker, manifest_json(manifest));
}

Result<BuiltManifest> load_copy_verified_marker(const stdfs::path& marker, const stdfs::path& folder) {
  VF_TRY_VOID(ensure_not_link(marker));
  std::ifstream in(marker, std::ios::binary);
  if (!in) return failf("Veldra Fenn could not resume its data migration: {}", errno_text());
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto stored = parse_manifest(buffer.str());
  if (!stored) return fail(kInvalidMarker);
  VF_TRY_VOID(validate_copy_manifest(*stored));
  VF_TRY(auto built, build_tree_manifest(folder));
  if (!(built.manifest == *stored))
    return fail("Veldra Fenn could not verify its copied Flatpak data. Nothing was removed.");
  return built;
}

}  // namespace vf::migration
