// The two trust files an extension package may carry: the package signature
// ("META-INF/veldra-signature.json") and the author certificate
// ("META-INF/veldra-author-certificate.json"). Read only; the verifier (trust.hpp) tests them.
//
// Each record reads from a JSON object (members by name, unknown ones skipped) or from an array of
// exactly its field values in order. A failed reading carries no detail: the verifier reports every
// failure with one fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vf::extensions {

inline constexpr std::string_view kPackageSignaturePath = "META-INF/veldra-signature.json";
inline constexpr std::string_view kAuthorCertificatePath = "META-INF/veldra-author-certificate.json";

struct SignedFileDigest {
  std::string path;
  std::string sha256;  // standard base64 of the SHA-256 digest
};

struct PackageSignatureFile {
  std::uint8_t schema_version = 0;
  std::string signature_type;
  std::string algorithm;
  std::string hash_algorithm;
  std::string signed_at;
  std::string extension_id;
  std::string extension_version;
  std::optional<std::string> author_name;
  std::optional<std::string> certificate_id;
  std::optional<std::string> public_key;
  std::vector<SignedFileDigest> files;
  std::string signature;
};

struct AuthorCertificateFile {
  std::uint8_t schema_version = 0;
  std::string certificate_id;
  std::string subject_type;
  std::string subject_id;
  std::string subject_namespace;
  std::string display_name;
  std::string public_key_algorithm;
  std::string public_key;
  std::string issued_at;
  std::string expires_at;
  std::string issuer;
  std::string signature;
};

// Exactly one RFC 8259 value (no byte-order mark, no comments), at most 127 levels deep; a
// repeated member keeps its last value. Nothing when unreadable.
std::optional<nlohmann::json> parse_trust_file_json(std::string_view bytes);

std::optional<SignedFileDigest> read_signed_file_digest(const nlohmann::json& value);
std::optional<PackageSignatureFile> read_package_signature_file(const nlohmann::json& value);
std::optional<AuthorCertificateFile> read_author_certificate_file(const nlohmann::json& value);

// The header values: format version 1 and the expected kinds and algorithms.
bool package_signature_headers_ok(const PackageSignatureFile& file);
bool author_certificate_headers_ok(const AuthorCertificateFile& file);

}  // namespace vf::extensions
