// Chunked storage of MCP sign-in credentials within one credential-store service.
//
// The base entry `<server>:oauth` holds either a manifest or, in the older single-entry form, the whole
// payload. Chunk entries `<server>:oauth:chunk:<slot>:<nnn>` hold up to 2048 raw bytes each. A save
// writes the spare slot, then makes it current, so an interrupted save leaves the previous copy readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "secrets/backend.hpp"

namespace vf::secrets::oauth {

inline constexpr std::string_view kManifestFormat = "veldra-oauth-credential-chunks";
inline constexpr std::size_t kChunkBytes = 2048;
inline constexpr std::size_t kMaxChunks = 256;
inline constexpr std::size_t kMaxPayloadBytes = kChunkBytes * kMaxChunks;
inline constexpr std::size_t kMaxManifestUtf16Bytes = 2048;

struct ChunkSet {
  std::string slot;
  std::uint64_t chunks = 0;
  std::string sha256;
  bool operator==(const ChunkSet&) const = default;
};
VF_JSON_RECORD(ChunkSet, VF_FIELD(slot), VF_FIELD(chunks), VF_FIELD(sha256));

struct Manifest {
  std::string format{kManifestFormat};
  std::uint8_t version = 1;
  std::optional<ChunkSet> active;
  std::optional<ChunkSet> staging;
  std::vector<ChunkSet> obsolete;
  bool operator==(const Manifest&) const = default;
};
VF_JSON_RECORD(Manifest, VF_FIELD(format), VF_FIELD(version), VF_OPTIONAL(active), VF_OPTIONAL(staging),
               VF_DEFAULT(obsolete));

// The server id without surrounding white space; fails with "MCP server id is required" when blank.
Result<std::string> checked_server_id(std::string_view server_id);
std::string base_account(std::string_view server_id);
std::string chunk_account(std::string_view server_id, std::string_view slot, std::size_t index);

// Checks the manifest invariants; the first rule broken gives its message.
Status check_manifest(const Manifest& manifest);
// Compact JSON in declared member order, after the invariant and size checks.
Result<std::string> encode_manifest(const Manifest& manifest);
// Decodes a manifest text (without the invariant checks); errors are the decoder's texts.
Result<Manifest> decode_manifest(std::string_view text);

// The payload stored for a server in a service, or nullopt when nothing is stored.
Result<std::optional<std::string>> read_chunked_credentials(CredentialBackend& store, std::string_view service,
                                                            std::string_view server_id);
// Stores the payload with the two-slot commit.
Status write_chunked_credentials(CredentialBackend& store, std::string_view service, std::string_view server_id,
                                 std::string_view payload);
// Removes the base entry and every chunk the stored state names (or could name, for an invalid manifest).
Status delete_chunked_credentials(CredentialBackend& store, std::string_view service, std::string_view server_id);

}  // namespace vf::secrets::oauth
