/*
 * Saves, reads and deletes one server's sign-in payload as checksummed chunks listed by a manifest
 * in the base entry. Each public operation trims the id, builds an Entries helper and lets
 * classify decide what the base entry holds. A save goes through manifest writes in a fixed order:
 * record the staging set, write its chunks, switch active to it, then drop the old set. Chunks are
 * therefore named by a manifest before they are written, except when a single-entry payload is
 * first converted.
 */
#include "secrets/internal/mcp_oauth_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::secrets::oauth {
namespace {

constexpr std::string_view kServerIdRequired = "MCP server id is required";

// Entry primitives on one service for one server.
class Entries {
 public:
  // The store and the service text are borrowed and must outlive this object. The base name is
  // built from the member server_id_, which is declared before base_ and so is already
  // initialized.
  Entries(CredentialBackend& store, std::string_view service, std::string server_id)
      : store_(store), service_(service), server_id_(std::move(server_id)), base_(base_account(server_id_)) {}

  Result<std::optional<std::string>> read_base() {
    VF_TRY_VOID(open(base_));
    return store_.read_text(service_, base_);
  }
  Status write_base(std::string_view text) {
    VF_TRY_VOID(open(base_));
    return store_.write_text(service_, base_, text);
  }
  Status remove_base() { return remove(base_); }

  Result<std::optional<std::string>> read_chunk(std::string_view slot, std::size_t i) {
    const std::string account = chunk_account(server_id_, slot, i);
    VF_TRY_VOID(open(account));
    return store_.read_bytes(service_, account);
  }
  Status write_chunk(std::string_view slot, std::size_t i, std::string_view bytes) {
    const std::string account = chunk_account(server_id_, slot, i);
    VF_TRY_VOID(open(account));
    return store_.write_bytes(service_, account, bytes);
  }
  Status remove_chunk(std::string_view slot, std::size_t i) { return remove(chunk_account(server_id_, slot, i)); }

 private:
  // Runs before every primitive, so a name the store rejects is reported with this prefix, apart
  // from errors of the operation itself.
  Status open(std::string_view account) {
    if (auto opened = store_.open(service_, account); !opened)
      return failf("Failed to open secure storage entry: {}", opened.error());
    return {};
  }
  Status remove(std::string_view account) {
    VF_TRY_VOID(open(account));
    // Whether an entry existed is dropped on purpose: removing a missing one counts as success, so
    // an interrupted cleanup can simply be repeated.
    VF_TRY_VOID(store_.remove(service_, account));
    return {};
  }

  CredentialBackend& store_;
  std::string_view service_;
  std::string server_id_;
  std::string base_;
};

// The stored state of one server as the base entry tells it.
struct Stored {
  enum class Form { Nothing, Single, Chunked, Invalid } form = Form::Nothing;
  std::string payload;  // Single
  Manifest manifest;    // Chunked
  std::string error;    // Invalid
};

// Fails only when the base entry can't be read. A broken manifest is returned as the Invalid form
// instead, because reads and saves must refuse it while deletion still has to work through it.
Result<Stored> classify(Entries& entries) {
  VF_TRY(auto text, entries.read_base());
  Stored out;
  if (!text) return out;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  // Only a JSON object whose format string matches is taken for a manifest. Anything else,
  // including text that is not JSON, is a whole payload in the single-entry form.
  const bool has_format = !json.is_discarded() && json.is_object() && json.contains("format") &&
                          json["format"].is_string() && json["format"].get_ref<const std::string&>() == kManifestFormat;
  if (!has_format) {
    out.form = Stored::Form::Single;
    out.payload = std::move(*text);
    return out;
  }
  auto manifest = decode_manifest(*text);
  if (!manifest) {
    out.form = Stored::Form::Invalid;
    out.error = "The sign-in credential manifest is invalid: " + manifest.error();
    return out;
  }
  if (auto ok = check_manifest(*manifest); !ok) {
    out.form = Stored::Form::Invalid;
    out.error = ok.error();
    return out;
  }
  out.form = Stored::Form::Chunked;
  out.manifest = std::move(*manifest);
  return out;
}

Status check_chunk_set(const ChunkSet& set) {
  if (set.slot != "a" && set.slot != "b") return fail("The sign-in credential manifest has an invalid slot.");
  // The upper bound also limits the loops and the buffer reservation that later rely on this
  // count.
  if (set.chunks < 1 || set.chunks > kMaxChunks)
    return fail("The sign-in credential manifest has an invalid chunk count.");
  // URL-safe alphabet without padding, canonical, exactly 32 bytes.
  bool alphabet_ok = set.sha256.size() == 43;
  for (char c : set.sha256)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) alphabet_ok = false;
  if (alphabet_ok) {
    auto bytes = crypto::base64_decode(set.sha256);
    // 32 bytes are 256 bits, which need 43 characters of 6 bits and leave 2 bits spare. Encoding
    // the decoded bytes again must give the same text, so a checksum has just one accepted
    // spelling.
    alphabet_ok = bytes && bytes->size() == 32 && crypto::base64url_encode_nopad(*bytes) == set.sha256;
  }
  if (!alphabet_ok) return fail("The sign-in credential manifest has an invalid checksum.");
  return {};
}

// The pieces are views into the payload passed to build_chunk_set, which must stay alive and
// unchanged until they are written.
struct Built {
  ChunkSet set;
  std::vector<std::string_view> pieces;
};

Result<Built> build_chunk_set(std::string_view slot, std::string_view payload) {
  Built out;
  // A payload of 5000 bytes gives pieces of 2048, 2048 and 904 bytes; one of 4096 gives exactly
  // two.
  for (std::size_t at = 0; at < payload.size(); at += kChunkBytes)
    out.pieces.push_back(payload.substr(at, kChunkBytes));
  // An empty payload still gets one empty chunk, since check_chunk_set refuses a count of zero.
  if (out.pieces.empty()) out.pieces.emplace_back();
  if (out.pieces.size() > kMaxChunks)
    return failf("The sign-in credential payload is too large (maximum {} bytes).", kMaxPayloadBytes);
  out.set = ChunkSet{std::string(slot), out.pieces.size(), crypto::sha256_base64url(payload)};
  return out;
}

Status write_pieces(Entries& entries, const Built& built) {
  if (built.pieces.size() != built.set.chunks) return fail("The sign-in credential chunk count changed while saving.");
  for (std::size_t i = 0; i < built.pieces.size(); ++i)
    VF_TRY_VOID(entries.write_chunk(built.set.slot, i, built.pieces[i]));
  return {};
}

// Carries on after a failed removal so that as many chunks as possible go, then reports the errors
// joined by "; ". The set is checked first, which keeps the loop within kMaxChunks.
Status delete_chunk_set(Entries& entries, const ChunkSet& set) {
  VF_TRY_VOID(check_chunk_set(set));
  std::string errors;
  for (std::size_t i = 0; i < set.chunks; ++i) {
    if (auto removed = entries.remove_chunk(set.slot, i); !removed) {
      if (!errors.empty()) errors += "; ";
      errors += removed.error();
    }
  }
  if (!errors.empty()) return fail(std::move(errors));
  return {};
}

Status write_manifest(Entries& entries, const Manifest& manifest) {
  VF_TRY(auto text, encode_manifest(manifest));
  return entries.write_base(text);
}

}  // namespace

Result<std::string> checked_server_id(std::string_view server_id) {
  const std::string_view trimmed = text::is_valid_utf8(server_id) ? text::trim(server_id) : text::trim_ascii(server_id);
  if (trimmed.empty()) return fail(std::string(kServerIdRequired));
  return std::string(trimmed);
}

std::string base_account(std::string_view server_id) { return std::string(server_id) + ":oauth"; }

// The index is padded to three digits, enough for the highest one, 255: server "files", slot "a",
// index 7 gives "files:oauth:chunk:a:007".
std::string chunk_account(std::string_view server_id, std::string_view slot, std::size_t index) {
  return fmt::format("{}:oauth:chunk:{}:{:03}", server_id, slot, index);
}

Status check_manifest(const Manifest& manifest) {
  if (manifest.format != kManifestFormat || manifest.version != 1)
    return fail("The sign-in credential manifest version is not supported.");
  // With two slots and no reuse allowed, a valid manifest names at most two sets, so active,
  // staging and obsolete can't all be present at once.
  if (manifest.obsolete.size() > 1) return fail("The sign-in credential manifest has too many obsolete entries.");
  std::vector<const ChunkSet*> sets;
  if (manifest.active) sets.push_back(&*manifest.active);
  if (manifest.staging) sets.push_back(&*manifest.staging);
  for (const auto& set : manifest.obsolete) sets.push_back(&set);
  std::vector<std::string_view> seen;
  for (const ChunkSet* set : sets) {
    VF_TRY_VOID(check_chunk_set(*set));
    for (auto slot : seen)
      if (slot == set->slot) return fail("The sign-in credential manifest reuses a storage slot.");
    seen.push_back(set->slot);
  }
  return {};
}

Result<std::string> encode_manifest(const Manifest& manifest) {
  VF_TRY_VOID(check_manifest(manifest));
  std::string text;
  try {
    text = json::to_text(manifest);
  } catch (const std::exception& e) {
    return failf("Could not serialize sign-in credentials: {}", e.what());
  }
  // Counts two bytes for each UTF-16 unit, so a manifest of up to 1024 units passes.
  if (2 * text::utf16_length(text) > kMaxManifestUtf16Bytes)
    return fail("The sign-in credential manifest is too large.");
  return text;
}

Result<Manifest> decode_manifest(std::string_view text) { return json::from_text<Manifest>(text); }

Result<std::optional<std::string>> read_chunked_credentials(CredentialBackend& store, std::string_view service,
                                                            std::string_view server_id) {
  using Out = std::optional<std::string>;
  VF_TRY(auto id, checked_server_id(server_id));
  Entries entries(store, service, std::move(id));
  VF_TRY(auto stored, classify(entries));
  switch (stored.form) {
    case Stored::Form::Nothing: return Out();
    case Stored::Form::Single: return Out(std::move(stored.payload));
    case Stored::Form::Invalid: return fail(std::move(stored.error));
    case Stored::Form::Chunked: break;
  }
  // A first save that stopped before its switch leaves a manifest with staging but no active set;
  // that reads as nothing stored.
  if (!stored.manifest.active) return Out();
  const ChunkSet& set = *stored.manifest.active;
  VF_TRY_VOID(check_chunk_set(set));
  std::string payload;
  payload.reserve(set.chunks * kChunkBytes);
  for (std::size_t i = 0; i < set.chunks; ++i) {
    VF_TRY(auto chunk, entries.read_chunk(set.slot, i));
    // The manifest promised this chunk, so its absence is an error and not an empty result.
    if (!chunk) return failf("Sign-in credential chunk {} is missing.", i);
    if (chunk->size() > kChunkBytes) return failf("Sign-in credential chunk {} is too large.", i);
    payload += *chunk;
  }
  // The checksum covers the joined payload, so a changed, shortened or swapped chunk is caught
  // here even if its size is acceptable.
  if (!crypto::constant_time_equals(crypto::sha256_base64url(payload), set.sha256))
    return fail("The stored sign-in credentials failed their integrity check.");
  // Checked on the whole payload because a multi-byte character may be split across two chunks.
  if (!text::is_valid_utf8(payload)) return fail("The stored sign-in credentials are not valid UTF-8.");
  return Out(std::move(payload));
}

Status write_chunked_credentials(CredentialBackend& store, std::string_view service, std::string_view server_id,
                                 std::string_view payload) {
  VF_TRY(auto id, checked_server_id(server_id));
  Entries entries(store, service, std::move(id));
  VF_TRY(auto stored, classify(entries));
  Manifest manifest;
  switch (stored.form) {
    // An unreadable manifest can't tell which slot is in use, so nothing is overwritten;
    // delete_chunked_credentials can clear that state.
    case Stored::Form::Invalid: return fail(std::move(stored.error));
    case Stored::Form::Nothing: break;
    case Stored::Form::Chunked: manifest = std::move(stored.manifest); break;
    case Stored::Form::Single: {
      // Moves a single-entry payload into slot b before the new one is saved, so the new payload
      // goes to slot a and the old one stays readable meanwhile.
      VF_TRY(auto old, build_chunk_set("b", stored.payload));
      Manifest converted;
      converted.active = old.set;
      // Chunks go first and the manifest second: until the base entry is replaced it still holds
      // the whole old payload, so on failure the chunks are mere copies and can be removed.
      Status written = write_pieces(entries, old);
      if (written) written = write_manifest(entries, converted);
      if (!written) {
        if (auto cleaned = delete_chunk_set(entries, old.set); !cleaned)
          return failf("{}; failed to clean staged credentials: {}", written.error(), cleaned.error());
        return written;
      }
      manifest = std::move(converted);
      break;
    }
  }

  // Leftovers of an interrupted save.
  if (manifest.staging || !manifest.obsolete.empty()) {
    // The spare slot must be free before it is staged: with active in a and obsolete in b, staging
    // b would break the no-reuse rule. Chunks are deleted while the manifest still names them, so
    // if this fails the next save can try again.
    if (manifest.staging) VF_TRY_VOID(delete_chunk_set(entries, *manifest.staging));
    for (const auto& set : manifest.obsolete) VF_TRY_VOID(delete_chunk_set(entries, set));
    manifest.staging.reset();
    manifest.obsolete.clear();
    VF_TRY_VOID(write_manifest(entries, manifest));
  }

  // Picks the slot that active does not use: b when active is a, otherwise a, also when nothing is
  // active yet.
  const std::string_view slot = manifest.active && manifest.active->slot == "a" ? "b" : "a";
  VF_TRY(auto fresh, build_chunk_set(slot, payload));

  // Recorded before any chunk is written, so if the save stops midway the next save or a delete
  // knows which chunks to remove. Active is unchanged and remains what readers get.
  manifest.staging = fresh.set;
  VF_TRY_VOID(write_manifest(entries, manifest));

  if (auto written = write_pieces(entries, fresh); !written) {
    // Undoes the staging in the same order, chunks before manifest. If the chunks can't all be
    // removed, the stored manifest keeps naming them for a later cleanup. The original write error
    // leads the message in each case.
    if (auto cleaned = delete_chunk_set(entries, fresh.set); !cleaned)
      return failf("{}; failed to clean staged credentials: {}", written.error(), cleaned.error());
    manifest.staging.reset();
    if (auto restored = write_manifest(entries, manifest); !restored)
      return failf("{}; failed to restore the credential manifest: {}", written.error(), restored.error());
    return written;
  }

  // Copied before active is replaced, because the old set is needed for the obsolete list and for
  // the deletion below.
  const std::optional<ChunkSet> previous = manifest.active;
  if (previous) manifest.obsolete.push_back(*previous);
  manifest.active = fresh.set;
  manifest.staging.reset();
  // This single write is the commit: before it readers get the old payload, after it the new one.
  // The old set moves to obsolete in the same step, so its chunks remain recorded.
  VF_TRY_VOID(write_manifest(entries, manifest));

  // The save has already succeeded, so a failed cleanup is not reported. The old set then stays
  // listed as obsolete and is removed by the next save.
  if (previous && delete_chunk_set(entries, *previous)) {
    manifest.obsolete.clear();
    (void)write_manifest(entries, manifest);  // the chunks are kept; a stale manifest is rewritten on the next save
  }
  return {};
}

Status delete_chunked_credentials(CredentialBackend& store, std::string_view service, std::string_view server_id) {
  VF_TRY(auto id, checked_server_id(server_id));
  Entries entries(store, service, std::move(id));
  VF_TRY(auto stored, classify(entries));
  switch (stored.form) {
    case Stored::Form::Nothing: return {};
    case Stored::Form::Single: {
      // Slot b with this payload's chunk count is what a conversion in write_chunked_credentials
      // would have written, so copies left by an interrupted one are removed too.
      VF_TRY(auto old, build_chunk_set("b", stored.payload));
      VF_TRY_VOID(delete_chunk_set(entries, old.set));
      return entries.remove_base();
    }
    case Stored::Form::Chunked: {
      const Manifest& m = stored.manifest;
      if (m.staging) VF_TRY_VOID(delete_chunk_set(entries, *m.staging));
      for (const auto& set : m.obsolete) VF_TRY_VOID(delete_chunk_set(entries, set));
      if (m.active) VF_TRY_VOID(delete_chunk_set(entries, *m.active));
      // The base entry goes last: if a chunk deletion fails, the manifest survives and a repeated
      // delete still knows the names.
      return entries.remove_base();
    }
    case Stored::Form::Invalid: break;
  }
  std::vector<std::string> records;
  const std::string empty_sha = crypto::sha256_base64url("");
  for (const char* slot : {"a", "b"}) {
    // With no usable manifest, every possible chunk name is tried, 256 in each of the two slots;
    // missing ones count as removed. The checksum is only there to satisfy check_chunk_set.
    if (auto removed = delete_chunk_set(entries, ChunkSet{slot, kMaxChunks, empty_sha}); !removed)
      records.push_back(fmt::format("slot {}: {}", slot, removed.error()));
  }
  // Attempted even when chunks could not be removed, unlike in the other forms, and all failures
  // are reported together.
  if (auto removed = entries.remove_base(); !removed) records.push_back("manifest: " + removed.error());
  if (!records.empty())
    return failf("Some invalid stored sign-in data could not be removed: {}", fmt::join(records, "; "));
  return {};
}

}  // namespace vf::secrets::oauth
