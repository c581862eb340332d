/*
 * Checks an extension package in numbered steps and turns the outcome into a trust level with a
 * list of issues. The signature file is compared with the manifest and the file digests, a
 * certificate, if present, is tested against the configured authorities, and the package signature
 * is then checked with the key this yields. Steps 4 to 7 gather their issues into one report; the
 * steps from there to the signature check stop at the first failure. Both kinds of signature cover
 * canonical JSON text, so changing how that text is written breaks existing signatures.
 */
#include "extensions/internal/trust.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "core/crypto.hpp"
#include "core/text.hpp"

#ifndef VF_EXTENSIONS_OFFICIAL_AUTHORITY_KEY
// A build definition replaces this fallback; the two settings below work the same way.
#define VF_EXTENSIONS_OFFICIAL_AUTHORITY_KEY ""
#endif
#ifndef VF_EXTENSIONS_VERIFIED_AUTHORITY_KEY
#define VF_EXTENSIONS_VERIFIED_AUTHORITY_KEY ""
#endif
#ifndef VF_EXTENSIONS_OFFICIAL_NAMESPACE
#define VF_EXTENSIONS_OFFICIAL_NAMESPACE "com.veldrafenn"
#endif

namespace vf::extensions {

using nlohmann::json;

namespace {

// Compared with a certificate's display name exactly, without trimming, before the official
// namespace is granted.
constexpr std::string_view kOfficialSigner = "Zirera Vode";
const std::string kSig(kPackageSignaturePath);
const std::string kCert(kAuthorCertificatePath);

ExtensionTrustIssue issue(std::string code, std::string path, std::string message) {
  return {std::move(code), std::move(path), std::move(message)};
}

// Leaves the report's default level and reason in place, so a rejection ends at the lowest level
// whatever was proved before it. An empty list gives the plain report of an unsigned package.
ExtensionTrustReport unsigned_with(std::vector<ExtensionTrustIssue> issues) {
  ExtensionTrustReport r;
  r.errors = std::move(issues);
  return r;
}

// The shortest round-trip digits laid out as the Ryu reference printer does: 1.0, 1.5, 1e30, 1.5e-7.
std::string float_text(double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.5e+00"
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Zero leaves before the layout rules, with its sign kept: -0.0 becomes "-0.0".
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  // kk below is the place of the decimal point counted from the first digit. For 1.5 the digits
  // are "15" and exp10 is 0, so k is -1 and kk is 1.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;
  // Whole numbers of up to 16 digits are written out: 1e15 has k 15 and kk 16 and gets 15 zeros
  // and ".0". 1e16 has kk 17 and ends as "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has the digits "12" and kk -3, so three zeros follow the point. 1e-5 (kk -4) still
    // takes this form, 1e-6 (kk -5) does not.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Appends to one shared buffer and calls itself for each nested value. For trust files the depth
// is bounded beforehand by parse_trust_file_json; for other values it is as deep as the value.
void write_canonical(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // A case of its own keeps integers above the signed 64-bit maximum exact.
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += float_text(v.get<double>()); break;
    case json::value_t::string: vf::json::append_quoted(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: keys in byte order
        if (!first) out += ',';
        first = false;
        vf::json::append_quoted(out, it.key());
        out += ':';
        write_canonical(out, it.value());
      }
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON text.
    default: out += "null"; break;
  }
}

// Reads exactly n ASCII digits at pos, with no sign or space allowed. The length test comes first,
// so callers may pass a position past the end; after a failure the value may be partly filled and
// must not be used.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end of a year and January and February belong to the year before. The
// date must already be valid, because no range is checked here.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted first to get the floor; year 0 in
  // January becomes -1 and lands in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0, and the formula gives the days before each month: April 1 gives (153
  // * 1 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The dot after the prefix matters: "com.acme" holds "com.acme.tool" but not "com.acmetools".
bool in_namespace_with_dot(std::string_view id, std::string_view ns) {
  return id == ns || (id.size() > ns.size() && id.starts_with(ns) && id[ns.size()] == '.');
}

// What step 10 hands to the later steps. The record points into the certificate held by
// verify_extension_package and must not outlive it; the key holds decoded bytes, and the authority
// is a copy.
struct VerifiedCertificate {
  const AuthorCertificateFile* record;
  std::string public_key;
  TrustAuthority authority;
};

// An absent list contains nothing, so it revokes nothing.
bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

nlohmann::ordered_json trust_report_json(const ExtensionTrustReport& report) {
  nlohmann::ordered_json out;
  out["trust"] = nlohmann::ordered_json{{"level", report.level}, {"reason", report.reason}};
  // Set before the loop so that a report without issues has [] here and not null.
  out["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : report.errors)
    out["errors"].push_back(nlohmann::ordered_json{{"code", e.code}, {"path", e.path}, {"message", e.message}});
  return out;
}

TrustSettings TrustSettings::built_in() {
  TrustSettings s;
  s.official_prefix = VF_EXTENSIONS_OFFICIAL_NAMESPACE;
  s.authorities = {
      {"veldra-official-v1", VF_EXTENSIONS_OFFICIAL_AUTHORITY_KEY, "official", s.official_prefix},
      {"veldra-verified-author-v1", VF_EXTENSIONS_VERIFIED_AUTHORITY_KEY, "verified-publisher", ""},
  };
  return s;
}

// Takes raw bytes, not base64. The lengths are tested before the buffers reach OpenSSL, and a
// failure to create the key or the context also counts as a failed check.
bool verify_ed25519_signature(std::string_view signature, std::string_view message, std::string_view public_key) {
  if (signature.size() != 64 || public_key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; the message must then be
  // passed in a single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL can return 0 or a negative value on failure, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string canonical_json_text(const json& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

// Removes only the outermost "signature", since a signature cannot cover itself; a nested member
// of that name stays in the text. A value without the member is written whole, and the caller's
// value is left unchanged.
std::string signed_payload_text(const json& value) {
  if (!value.is_object() || !value.contains("signature")) return canonical_json_text(value);
  json copy = value;
  copy.erase("signature");
  return canonical_json_text(copy);
}

std::optional<Instant> parse_trust_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test precedes the direct indexing: 19 characters reach the end of the seconds, so the
  // separators below can be read without further tests.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates and does not round.
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Pads to nine digits: ".5" gives 5 and then 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }
  // A time without an offset is ambiguous and is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Seconds east of UTC, subtracted at the end: 12:00:00+02:00 has offset 7200 and becomes
    // 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the offset, not even white space.
  if (pos != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes the table, and February 29 is then refused outside leap
  // years.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second stays in second 59 with a billion extra nanoseconds, so 23:59:60 sorts after
  // 23:59:59.999 and before the next midnight.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
  return Instant{secs, nanos};
}

ExtensionTrustReport verify_extension_package(const ExtensionPackageTrustVerifyRequest& request,
                                              const TrustSettings& settings) {
  const std::string& id = request.manifest.id;
  auto is_official = [&](std::string_view ext_id) {
    const std::string& p = settings.official_prefix;
    return ext_id == p || (ext_id.size() > p.size() && ext_id.starts_with(p) && ext_id[p.size()] == '.');
  };
  // Serves packages without a verified certificate, both unsigned ones and those signed with their
  // own key: neither may claim an official id.
  auto official_namespace_issues = [&]() -> std::vector<ExtensionTrustIssue> {
    if (!is_official(id)) return {};
    return {issue("package_signature_namespace_mismatch", kSig,
                  "Official extension namespaces must be signed by Zirera Vode.")};
  };

  // 1. The file map.
  std::map<std::string, std::string> files;
  // If a path occurs twice the later entry replaces the earlier, so the digests below see one file
  // per path. One undecodable file ends the check, as no complete set of files could be compared.
  for (const auto& f : request.files) {
    auto bytes = crypto::base64_decode_canonical(f.dataBase64);
    if (!bytes)
      return unsigned_with({issue("package_signature_invalid", "package",
                                  "Extension package could not be checked: " + f.path + " is not valid base64.")});
    files.insert_or_assign(f.path, std::move(*bytes));
  }
  // 2. Unsigned.
  auto sig_it = files.find(kSig);
  // Without a signature file the package is simply unsigned, and it gets an issue only if its id
  // is official. A certificate alone changes nothing.
  if (sig_it == files.end()) return unsigned_with(official_namespace_issues());

  // 3. The package signature file.
  auto sig_json = parse_trust_file_json(sig_it->second);
  if (!sig_json)
    return unsigned_with({issue("package_signature_invalid", kSig, "Package signature must be readable JSON.")});
  auto sig = read_package_signature_file(*sig_json);
  if (!sig || !package_signature_headers_ok(*sig))
    return unsigned_with({issue("package_signature_invalid", kSig, "Package signature is not valid.")});

  // 4.-7. Certificate reading, manifest and files, collected.
  std::vector<ExtensionTrustIssue> collected;
  // The parsed JSON is kept beside the record because the certificate's signature is checked over
  // the JSON, including members the record does not know.
  std::optional<json> cert_json;
  std::optional<AuthorCertificateFile> cert;
  if (auto cert_it = files.find(kCert); cert_it != files.end()) {
    cert_json = parse_trust_file_json(cert_it->second);
    if (!cert_json) {
      collected.push_back(issue("author_certificate_invalid", kCert, "Author certificate must be readable JSON."));
    } else {
      cert = read_author_certificate_file(*cert_json);
      if (!cert || !author_certificate_headers_ok(*cert)) {
        // Drops a record with wrong headers; the issue added next ends the check before the
        // certificate would be used.
        cert.reset();
        collected.push_back(issue("author_certificate_invalid", kCert, "Author certificate is not valid."));
      }
    }
  }
  if (sig->extension_id != id)
    collected.push_back(
        issue("package_signature_manifest_mismatch", kSig, "Package signature is for a different extension ID."));
  if (sig->extension_version != request.manifest.version)
    collected.push_back(
        issue("package_signature_manifest_mismatch", kSig, "Package signature is for a different extension version."));
  // Path and digest are compared as pairs, so a renamed file counts as a change just like altered
  // contents. The order of the signed list does not matter.
  std::set<std::pair<std::string, std::string>> computed, signed_pairs;
  std::size_t computed_count = 0;
  for (const auto& [path, bytes] : files) {
    // The signature file cannot contain its own digest, and the certificate is left out as well. A
    // signature that lists either path fails the comparison.
    if (path == kSig || path == kCert) continue;
    // The digest is a temporary that lives to the end of this expression, so the view into it
    // stays valid while it is encoded.
    computed.emplace(
        path, crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(crypto::sha256(bytes).data()), 32)));
    ++computed_count;
  }
  for (const auto& d : sig->files) signed_pairs.emplace(d.path, d.sha256);
  // The raw list length is used, not the size of the set, so repeated entries count. With files a
  // and b, a list naming a twice passes this test, but b is then found missing below.
  if (computed_count != sig->files.size()) {
    collected.push_back(issue("package_signature_files_changed", kSig, "Package files changed after signing."));
  } else {
    bool missing = false, extra = false;
    for (const auto& p : computed) missing = missing || !signed_pairs.contains(p);
    for (const auto& d : sig->files) extra = extra || !computed.contains({d.path, d.sha256});
    if (missing)
      collected.push_back(issue("package_signature_files_changed", kSig, "Package files changed after signing."));
    else if (extra)
      collected.push_back(issue("package_signature_files_changed", kSig,
                                "Package signature includes files that do not match this package."));
  }
  // Past this point an empty cert means that the package has no certificate file, because an
  // unusable one has added an issue.
  if (!collected.empty()) return unsigned_with(std::move(collected));

  // 8. The signature bytes.
  auto signature = crypto::base64_decode_canonical(sig->signature);
  if (!signature || signature->size() != 64)
    return unsigned_with({issue("package_signature_invalid", kSig, "Package signature is not valid base64.")});

  // 9. The reference time.
  Instant now;
  // The request's time wins if it can be parsed; a missing or unreadable one falls back to the
  // system clock.
  if (auto given = request.now ? parse_trust_time(*request.now) : std::nullopt) {
    now = *given;
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    now = Instant{ns / 1'000'000'000, ns % 1'000'000'000};
  }

  // 10. The author certificate.
  std::optional<VerifiedCertificate> verified;
  // A certificate that is present must pass: any failure here ends the check, with no fallback to
  // the signature file's own key.
  if (cert) {
    auto fail_cert = [](std::string code, std::string message) {
      return unsigned_with({issue(std::move(code), kCert, std::move(message))});
    };
    auto cert_key = crypto::base64_decode_canonical(cert->public_key);
    auto cert_sig = crypto::base64_decode_canonical(cert->signature);
    if (!cert_key || cert_key->size() != 32 || !cert_sig || cert_sig->size() != 64)
      return fail_cert("author_certificate_invalid", "Author certificate key or signature is not valid base64.");
    auto issued = parse_trust_time(cert->issued_at);
    auto expires = parse_trust_time(cert->expires_at);
    if (!issued || !expires) return fail_cert("author_certificate_invalid", "Author certificate dates are not valid.");
    // The validity period includes the issue instant and excludes the expiry instant.
    if (now < *issued) return fail_cert("author_certificate_not_yet_valid", "Author verification is not valid yet.");
    if (now >= *expires) return fail_cert("author_certificate_expired", "Author verification has expired.");
    std::string payload = signed_payload_text(*cert_json);
    const TrustAuthority* found = nullptr;
    // An authority that does not fit is skipped, not reported, so several entries may share an id,
    // for example with different keys. The first one whose id, namespace and key all match wins.
    for (const auto& a : settings.authorities) {
      if (a.id != cert->issuer) continue;
      if (!a.namespace_prefix.empty()) {
        std::string p = a.namespace_prefix;
        // A prefix ending in a dot already marks the boundary, so plain prefix matching is enough:
        // "com.acme." accepts "com.acme.tool". Without the dot the boundary is checked separately.
        bool ok = p.ends_with('.') ? (cert->subject_namespace == p || cert->subject_namespace.starts_with(p))
                                   : in_namespace_with_dot(cert->subject_namespace, p);
        if (!ok) continue;
      } else if (text::trim(cert->subject_namespace).empty()) {
        // An authority without a prefix may vouch for any namespace except a blank one.
        continue;
      }
      auto key = crypto::base64_decode_canonical(a.public_key);
      // An authority whose key does not decode to 32 bytes can vouch for nothing.
      if (!key || key->size() != 32) continue;
      if (!verify_ed25519_signature(*cert_sig, payload, *key)) continue;
      found = &a;
      break;
    }
    if (!found)
      return fail_cert("author_certificate_untrusted",
                       "Author certificate was not issued by a trusted Veldra authority.");
    // Revocation is tested once the authority's signature has matched, so these messages concern
    // certificates that were really issued by it.
    if (contains(settings.revocations.authority_ids, found->id))
      return fail_cert("author_certificate_revoked",
                       "The authority that issued this author certificate is no longer trusted.");
    if (contains(settings.revocations.certificate_ids, cert->certificate_id))
      return fail_cert("author_certificate_revoked", "This author verification is no longer trusted by Veldra.");
    // Compared as base64 text, so the list must hold keys in the form the certificate uses.
    if (contains(settings.revocations.author_keys, cert->public_key))
      return fail_cert("author_certificate_revoked", "This author signing key is no longer trusted by Veldra.");
    verified = VerifiedCertificate{&*cert, *cert_key, *found};
  }

  // 11.-13. The key and the package signature.
  std::optional<std::string> own_key;
  // A malformed key in the signature file is refused even when a verified certificate supplies the
  // key that will be used.
  if (sig->public_key) {
    own_key = crypto::base64_decode_canonical(*sig->public_key);
    if (!own_key || own_key->size() != 32)
      return unsigned_with(
          {issue("package_signature_key_invalid", kSig, "Package signature public key is not a valid Ed25519 key.")});
  }
  std::string key;
  // The certificate's key comes first; otherwise a package could carry a valid certificate and be
  // signed with some other key.
  if (verified) key = verified->public_key;
  else if (own_key) key = *own_key;
  else
    return unsigned_with(
        {issue("package_signature_key_missing", kSig,
               "Signed packages need a public key or Veldra author certificate before the signature can be checked.")});
  // The payload is rebuilt from the parsed JSON, so it covers the file list, the id and version,
  // and members the record ignores.
  if (!verify_ed25519_signature(*signature, signed_payload_text(*sig_json), key))
    return unsigned_with(
        {issue("package_signature_invalid", kSig, "Package signature does not match the packaged files.")});

  // 14.-15. Namespaces and the level.
  ExtensionTrustReport report;
  // The package's own key proves only that the files match the signature, not who signed them, so
  // official ids are refused and the level stays local.
  if (!verified) {
    if (auto issues = official_namespace_issues(); !issues.empty()) return unsigned_with(std::move(issues));
    report.level = "local-signed";
    report.reason = "signed";
    return report;
  }
  std::vector<ExtensionTrustIssue> ns_issues;
  const auto& c = *verified->record;
  // From here the namespace and author issues are gathered, so one report can show several of
  // them.
  if (!in_namespace_with_dot(id, c.subject_namespace))
    ns_issues.push_back(
        issue("package_signature_namespace_mismatch", kCert,
              "This package uses a namespace that does not belong to the verified author certificate."));
  // A missing author name counts as a mismatch; white space around either name is ignored.
  if (!request.manifest.authorName || text::trim(*request.manifest.authorName) != text::trim(c.display_name))
    ns_issues.push_back(issue("package_signature_author_mismatch", kCert,
                              "Verified author packages must show the same author name Veldra verified."));
  // An official id needs all four: authority level, subject type, the exact official namespace and
  // the exact display name. A certificate for a sub-namespace is not enough.
  if (is_official(id) && !(verified->authority.level == "official" && c.subject_type == "official" &&
                           c.subject_namespace == settings.official_prefix && c.display_name == kOfficialSigner))
    ns_issues.push_back(issue("package_signature_namespace_mismatch", kCert,
                              "Only Zirera Vode can sign official extension namespaces."));
  if (!ns_issues.empty()) return unsigned_with(std::move(ns_issues));
  if (verified->authority.level == "official" && is_official(id)) {
    report.level = "official";
    report.reason = "official";
  } else if (verified->authority.level == "verified-publisher") {
    report.level = "verified-publisher";
    report.reason = "verified-author";
  } else {
    // Reached, for example, when an official authority vouches for an id outside the official
    // namespace: the signature holds but earns no higher level.
    report.level = "local-signed";
    report.reason = "signed";
  }
  return report;
}

}  // namespace vf::extensions
