// How far an extension package can be trusted: its signature must cover exactly its files and its
// manifest's id and version, made with a key that an author certificate of a built-in authority
// vouches for (or the signature file's own key, which earns only "local-signed"), and its id must
// lie in a namespace the signer may use. Verification never fails: every problem is an issue of
// the report, with the lowest level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "extensions/internal/trust_files.hpp"

namespace vf::extensions {

struct TrustManifestInput {
  std::string id;
  std::string version;
  std::optional<std::string> authorName;
};
VF_JSON_RECORD(TrustManifestInput, VF_FIELD(id), VF_FIELD(version), VF_OPTIONAL(authorName));

struct TrustPackageFileInput {
  std::string path;
  std::string dataBase64;
};
VF_JSON_RECORD(TrustPackageFileInput, VF_FIELD(path), VF_FIELD(dataBase64));

struct ExtensionPackageTrustVerifyRequest {
  TrustManifestInput manifest;
  std::vector<TrustPackageFileInput> files;
  std::optional<std::string> now;
};
VF_JSON_RECORD(ExtensionPackageTrustVerifyRequest, VF_FIELD(manifest), VF_FIELD(files), VF_OPTIONAL(now));

struct ExtensionTrustIssue {
  std::string code;
  std::string path;
  std::string message;
  bool operator==(const ExtensionTrustIssue&) const = default;
};

struct ExtensionTrustReport {
  std::string level = "local-unsigned";
  std::string reason = "unsigned";
  std::vector<ExtensionTrustIssue> errors;
};
// {"trust": {"level", "reason"}, "errors": [{"code", "path", "message"}...]}
nlohmann::ordered_json trust_report_json(const ExtensionTrustReport& report);

struct TrustAuthority {
  std::string id;
  std::string public_key;  // standard base64 of 32 bytes
  std::string level;       // "official" or "verified-publisher"
  std::string namespace_prefix;
};

struct TrustRevocationLists {
  std::optional<std::vector<std::string>> authority_ids;
  std::optional<std::vector<std::string>> certificate_ids;
  std::optional<std::vector<std::string>> author_keys;
};

struct TrustSettings {
  std::vector<TrustAuthority> authorities;  // searched in order
  std::string official_prefix;
  TrustRevocationLists revocations;
  // The shipped authorities and official namespace (build settings), nothing revoked.
  static TrustSettings built_in();
};

// Helpers, exposed for tests (base64 fields are read with crypto::base64_decode_canonical).
// RFC 8032 Ed25519 (pure): false for a bad length, a key that is no curve point, S >= L, or a
// failed check.
bool verify_ed25519_signature(std::string_view signature, std::string_view message, std::string_view public_key);
// No white space, members sorted by key bytes, integers as written, other numbers shortest.
std::string canonical_json_text(const nlohmann::json& value);
// The canonical text without the top-level "signature" member.
std::string signed_payload_text(const nlohmann::json& value);
// UTC instant of an RFC 3339 date-time with a mandatory offset, nanoseconds kept.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 1e9 and more for a leap second
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_trust_time(std::string_view text);

ExtensionTrustReport verify_extension_package(const ExtensionPackageTrustVerifyRequest& request,
                                              const TrustSettings& settings = TrustSettings::built_in());

}  // namespace vf::extensions
