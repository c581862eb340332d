/*
 * Turns the bytes of the two trust files into typed records in two stages: strict JSON parsing,
 * then a table of field readers that one shared routine applies to an object or an array. The
 * readers write straight into a local record, which is returned only if each of them succeeded.
 * Fixed header values are tested separately, so a record that was read is not yet an accepted one.
 */
#include "extensions/internal/trust_files.hpp"

#include <array>
#include <functional>

namespace vf::extensions {

using nlohmann::json;

namespace {

// Reads the fields of a record from an object or an exactly-sized array. Each reader takes the
// member's value (nullptr when the member is absent) and answers whether it was acceptable.
using FieldReader = std::function<bool(const json*)>;

// The reader holds a reference to its target, so the record being filled must outlive the field
// list.
struct Field {
  const char* name;
  FieldReader read;
};

// Stops at the first refused field and may leave the record partly filled, so callers discard it
// on false.
bool read_record(const json& value, const std::vector<Field>& fields) {
  if (value.is_array()) {
    // In array form the position alone identifies a field, so an optional one must be present as
    // null. The order of the field lists below is therefore part of the file format.
    if (value.size() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!fields[i].read(&value[i])) return false;
    return true;
  }
  if (!value.is_object()) return false;
  for (const auto& f : fields) {
    auto it = value.find(f.name);
    // An absent member reaches the reader as nullptr, and the reader decides whether that is
    // acceptable.
    if (!f.read(it == value.end() ? nullptr : &*it)) return false;
  }
  return true;
}

FieldReader text(std::string& out) {
  return [&out](const json* v) {
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
}

// Absent and null both leave the target empty, but a value of another type fails the whole record.
FieldReader optional_text(std::optional<std::string>& out) {
  return [&out](const json* v) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
}

// Accepts integers from 0 to 255 only; 256, -1 and 1.0 are refused and never narrowed.
FieldReader byte(std::uint8_t& out) {
  return [&out](const json* v) {
    if (!v) return false;
    // Tested first because is_number_integer is also true for unsigned values. The parser stores
    // non-negative integers as unsigned.
    if (v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      if (n > 255) return false;
      out = static_cast<std::uint8_t>(n);
      return true;
    }
    if (v->is_number_integer()) {
      auto n = v->get<std::int64_t>();
      if (n < 0 || n > 255) return false;
      out = static_cast<std::uint8_t>(n);
      return true;
    }
    return false;
  };
}

// Deepest nesting of arrays and objects in valid JSON text.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  // Brackets inside strings must not count: {"a":["]"]} has depth 2. The escape flag keeps \" from
  // ending a string early.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

std::optional<json> parse_trust_file_json(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip it
  // Measured on the text before parsing, which also bounds the recursion when the value is later
  // written as canonical text. 127 levels pass, 128 do not.
  if (nesting_depth(bytes) > 127) return std::nullopt;
  // With exceptions off, bad input gives a discarded value. Text after the first value is bad
  // input too.
  json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<SignedFileDigest> read_signed_file_digest(const json& value) {
  SignedFileDigest d;
  if (!read_record(value, {{"path", text(d.path)}, {"sha256", text(d.sha256)}})) return std::nullopt;
  return d;
}

std::optional<PackageSignatureFile> read_package_signature_file(const json& value) {
  PackageSignatureFile f;
  // One unreadable entry refuses the whole file, so a damaged list is never shortened silently. An
  // empty array is accepted here.
  FieldReader files = [&f](const json* v) {
    if (!v || !v->is_array()) return false;
    for (const auto& element : *v) {
      auto d = read_signed_file_digest(element);
      if (!d) return false;
      f.files.push_back(std::move(*d));
    }
    return true;
  };
  // The names are matched exactly, including case.
  bool ok = read_record(value, {{"schemaVersion", byte(f.schema_version)},
                                {"signatureType", text(f.signature_type)},
                                {"algorithm", text(f.algorithm)},
                                {"hashAlgorithm", text(f.hash_algorithm)},
                                {"signedAt", text(f.signed_at)},
                                {"extensionId", text(f.extension_id)},
                                {"extensionVersion", text(f.extension_version)},
                                {"authorName", optional_text(f.author_name)},
                                {"certificateId", optional_text(f.certificate_id)},
                                {"publicKey", optional_text(f.public_key)},
                                {"files", files},
                                {"signature", text(f.signature)}});
  if (!ok) return std::nullopt;
  return f;
}

std::optional<AuthorCertificateFile> read_author_certificate_file(const json& value) {
  AuthorCertificateFile c;
  bool ok = read_record(value, {{"schemaVersion", byte(c.schema_version)},
                                {"certificateId", text(c.certificate_id)},
                                {"subjectType", text(c.subject_type)},
                                {"subjectId", text(c.subject_id)},
                                {"subjectNamespace", text(c.subject_namespace)},
                                {"displayName", text(c.display_name)},
                                {"publicKeyAlgorithm", text(c.public_key_algorithm)},
                                {"publicKey", text(c.public_key)},
                                {"issuedAt", text(c.issued_at)},
                                {"expiresAt", text(c.expires_at)},
                                {"issuer", text(c.issuer)},
                                {"signature", text(c.signature)}});
  if (!ok) return std::nullopt;
  return c;
}

// The comparisons are exact, so "ed25519" or "sha-256" is refused. A record that was never filled
// has version 0 and fails.
bool package_signature_headers_ok(const PackageSignatureFile& f) {
  return f.schema_version == 1 && f.signature_type == "veldra-extension-package" && f.algorithm == "Ed25519" &&
         f.hash_algorithm == "SHA-256";
}

// Does not look at the key, dates or issuer; verify_extension_package tests those.
bool author_certificate_headers_ok(const AuthorCertificateFile& c) {
  return c.schema_version == 1 &&
         (c.subject_type == "user" || c.subject_type == "org" || c.subject_type == "official") &&
         c.public_key_algorithm == "Ed25519";
}

}  // namespace vf::extensions
