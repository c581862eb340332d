/*
 * Runs generated extension packages through the trust verifier and compares level, reason and
 * issues with what the generator expects. The tests after it take the steps beneath that verdict
 * one by one: Ed25519 signatures, the canonical text that gets signed, timestamps, and the strict
 * reading of signature and certificate records. The last test goes through the command table and
 * pins the exact reply text. The generator needs python3, and the signature vectors come from an
 * installed Python package, so both must be present on the machine.
 */
#include "extensions/internal/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.hpp"
#include "extensions/commands.hpp"
#include "ipc/table.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::extensions;
using Json = nlohmann::json;

namespace {

// Takes two digits per byte, so "0aff" gives the two bytes 0x0a and 0xff. The bound i + 1 < size
// leaves out an odd last digit, and std::stoi throws on a pair that does not start with a number.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

// The same prefix goes to the generator and into the settings; if the two differed, the official
// cases would be judged against another prefix than the one they were made for.
TEST(ExtensionTrust, GeneratedPackagesReachEachLevelAndIssue) {
  const std::string prefix = "com.example.official";
  int status = 0;
  std::string out = testkit::run_capture("python3 " VF_EXTENSIONS_TEST_DIR "/make_trust_cases.py " + prefix, &status);
  ASSERT_EQ(status, 0) << out;
  Json generated = Json::parse(out);
  TrustSettings settings;
  settings.official_prefix = prefix;
  // Public keys come from the generator's output, so they match the certificates made in that run.
  // Only the official authority is given an id prefix; the verified one has an empty prefix.
  settings.authorities = {
      {"veldra-official-v1", generated["authorities"]["official"], "official", prefix},
      {"veldra-verified-author-v1", generated["authorities"]["verified"], "verified-publisher", ""},
  };
  for (const auto& c : generated["cases"]) {
    auto request = vf::json::from_text<ExtensionPackageTrustVerifyRequest>(c["request"].dump());
    ASSERT_TRUE(request) << request.error();
    // A fresh copy for each case keeps one case's revoked certificate from reaching the next.
    TrustSettings used = settings;
    if (c.contains("revoke")) used.revocations.certificate_ids = std::vector<std::string>{c["revoke"]};
    auto report = verify_extension_package(*request, used);
    std::vector<ExtensionTrustIssue> want;
    // Each expected issue is an array of three values. The lists are compared as whole vectors, so
    // an extra issue or another order fails the case as well.
    for (const auto& i : c["issues"]) want.push_back({i[0], i[1], i[2]});
    EXPECT_EQ(report.level, c["level"]) << c["name"];
    EXPECT_EQ(report.reason, c["reason"]) << c["name"];
    EXPECT_EQ(report.errors, want) << c["name"] << ": " << trust_report_json(report).dump();
  }
  // The shipped build trusts no certificate until its authority keys are set, and never crashes on one.
  auto verified = std::find_if(generated["cases"].begin(), generated["cases"].end(),
                               [](const Json& c) { return c["name"] == "verified author"; });
  auto request = vf::json::from_text<ExtensionPackageTrustVerifyRequest>((*verified)["request"].dump());
  TrustSettings no_keys = settings;
  // Ids and roles stay and only the keys are emptied, so the refusal comes from the missing key
  // and not from an unknown authority. at(0) throws, and so fails the test, if no issue is
  // reported.
  for (auto& a : no_keys.authorities) a.public_key.clear();
  EXPECT_EQ(verify_extension_package(*request, no_keys).errors.at(0).code, "author_certificate_untrusted");
}

// Checks each vector as it stands and again with one bit changed, then uses the first vector for
// the malformed inputs.
TEST(ExtensionTrust, Rfc8032VectorsAndMalleability) {
  std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input");
  ASSERT_TRUE(in) << "python3-cryptography-vectors is needed";
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Stores only fields that end in a colon: "a:b:c:d:" gives four parts, and text after the last
    // colon is dropped.
    for (std::size_t pos; (pos = line.find(':', start)) != std::string::npos; start = pos + 1)
      parts.push_back(line.substr(start, pos - start));
    ASSERT_GE(parts.size(), 4u);
    // The fourth field carries the message after the signature, so only its first 64 bytes are
    // kept.
    std::string key = unhex(parts[1]), message = unhex(parts[2]), signature = unhex(parts[3]).substr(0, 64);
    ASSERT_TRUE(verify_ed25519_signature(signature, message, key)) << "vector " << checked;
    std::string flipped = signature;
    // Byte 10 lies in the first half of the signature, so this damages R and leaves S as it was.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verify_ed25519_signature(flipped, message, key)) << "vector " << checked;
    if (checked == 0) {
      // S + L (little-endian) verifies in the group but is refused: S must be below the order.
      static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
      std::string bumped = signature;
      unsigned carry = 0;
      for (int i = 0; i < 32; ++i) {
        // Adds byte by byte from the lowest, as S fills bytes 32 to 63 in little-endian order. For
        // example, 0xF0 + 0x20 is 0x110: 0x10 is stored and 1 is carried. The cast to unsigned
        // char matters because a plain char may be negative. No carry is left at the end, as both
        // S and L are far below 2^256.
        unsigned sum = static_cast<unsigned char>(bumped[32 + i]) + kOrder[i] + carry;
        bumped[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
      }
      EXPECT_FALSE(verify_ed25519_signature(bumped, message, key));
      // A key or signature one byte short must be answered with false.
      EXPECT_FALSE(verify_ed25519_signature(signature, message, key.substr(0, 31)));
      EXPECT_FALSE(verify_ed25519_signature(signature.substr(0, 63), message, key));
    }
    ++checked;
  }
  // Without the count, a shortened vector file would pass with few checks or none.
  EXPECT_EQ(checked, 1024);
}

TEST(ExtensionTrust, CanonicalTextStrictBase64AndTimes) {
  auto value = parse_trust_file_json(
      R"( {"b":1,"a":[1.5,1.0,1e30,-0,0.0001,12345678901234567890,"\u0001\n/\u007f\u00e9"],"signature":"y","c":{"signature":"x"},"b":2} )");
  ASSERT_TRUE(value);
  EXPECT_EQ(signed_payload_text(*value),
            "{\"a\":[1.5,1.0,1e30,0,0.0001,12345678901234567890,\"\\u0001\\n/\x7f\xc3\xa9\"],\"b\":2,"
            "\"c\":{\"signature\":\"x\"}}");
  // The float -0.0 keeps its sign, unlike the integer -0 above, and exponents are written without
  // a plus sign.
  EXPECT_EQ(canonical_json_text(Json::parse("[-1.5e-7, 1e16, 123.456, -0.0]")), "[-1.5e-7,1e16,123.456,-0.0]");
  // In order: a byte order mark, a second document, a trailing comma, a comment, single quotes and
  // a lone surrogate.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} {}", "{\"a\":1,}", "// c\n{}", "['a']", "\"\\ud800\""})
    EXPECT_FALSE(parse_trust_file_json(bad)) << bad;
  // The depth limit lies between these two lines: 127 nested arrays are read and 128 are refused.
  EXPECT_TRUE(parse_trust_file_json(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(parse_trust_file_json(std::string(128, '[') + std::string(128, ']')));

  auto t = [](const char* s) { return parse_trust_time(s); };
  // Times compare as instants, so 01:00 at +01:00 equals midnight UTC.
  EXPECT_EQ(t("2026-01-01T01:00:00+01:00"), t("2026-01-01T00:00:00Z"));
  // Lower-case t and z are accepted, and the tenth fraction digit is dropped to fit nanoseconds.
  EXPECT_EQ(t("2026-01-01t00:00:00.1234567891z")->nanos, 123456789);
  // A leap second sorts after 23:59:59.9 and before the next midnight, so it must not collapse
  // into either neighbour.
  EXPECT_LT(*t("2016-12-31T23:59:59.9Z"), *t("2016-12-31T23:59:60Z"));
  EXPECT_LT(*t("2016-12-31T23:59:60Z"), *t("2017-01-01T00:00:00Z"));
  for (const char* bad : {"2026-01-01T00:00:00", "2026-02-30T00:00:00Z", "2026-01-01T00:00:00Z ", "2026-1-01T00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T24:00:00Z"})
    EXPECT_FALSE(t(bad)) << bad;
}

TEST(ExtensionTrust, RecordsReadStrictlyInBothForms) {
  // Dereferences the parse result unchecked, so each text given here must be valid JSON; what is
  // refused is then refused by the record reader.
  auto sig = [](const std::string& text) { return read_package_signature_file(*parse_trust_file_json(text)); };
  const std::string base =
      R"("signatureType":"veldra-extension-package","algorithm":"Ed25519","hashAlgorithm":"SHA-256","signedAt":"t",)"
      R"("extensionId":"a","extensionVersion":"1","files":[],"signature":"s")";
  // A null publicKey reads as absent and an unknown field is ignored.
  auto ok = sig("{\"schemaVersion\":1," + base + ",\"publicKey\":null,\"extra\":{}}");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->public_key);
  EXPECT_TRUE(package_signature_headers_ok(*ok));
  // Version 2 is still readable; the separate header check is what turns it down.
  EXPECT_FALSE(package_signature_headers_ok(*sig("{\"schemaVersion\":2," + base + "}")));
  // The version has to be written as a plain integer that fits an unsigned byte, so even 1.0 and
  // 1e0 are refused.
  for (const char* version : {"1.0", "1e0", "-1", "256", "\"1\""})
    EXPECT_FALSE(sig(std::string("{\"schemaVersion\":") + version + "," + base + "}")) << version;
  EXPECT_FALSE(sig("{\"SchemaVersion\":1," + base + "}"));
  // The base already has "files", so this names it a second time, now with null.
  EXPECT_FALSE(sig("{\"schemaVersion\":1," + base + ",\"files\":null}"));
  // The same record as an array, with fields told apart by position alone. It needs all twelve
  // elements, and each file is a pair: a third item in the pair, or one null fewer as in the last
  // array, refuses the record.
  auto positional = R"([1,"veldra-extension-package","Ed25519","SHA-256","t","a","1",null,null,null,[["p","d"]],"s"])";
  auto read = sig(positional);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files.at(0).sha256, "d");
  EXPECT_FALSE(
      sig(R"([1,"veldra-extension-package","Ed25519","SHA-256","t","a","1",null,null,null,[["p","d","x"]],"s"])"));
  EXPECT_FALSE(sig(R"([1,"veldra-extension-package","Ed25519","SHA-256","t","a","1",null,null,[],"s"])"));
  EXPECT_FALSE(read_author_certificate_file(Json("text")));
}

TEST(ExtensionTrust, CommandAnswersTheReport) {
  ipc::AppHandle app{std::make_shared<ipc::RecordingEventSink>()};
  ipc::CommandTable table;
  register_commands(table);
  // The unreadable "now" raises no issue here, because the package carries no signature or
  // certificate to date.
  auto reply = table.call("extension_verify_package_trust",
                          Json{{"request",
                                {{"manifest", {{"id", "acme.x"}, {"version", "1"}, {"authorName", nullptr}}},
                                 {"files", Json::array()},
                                 {"now", "not a time"}}}},
                          app);
  ASSERT_TRUE(reply.ok()) << reply.text;
  EXPECT_EQ(reply.text, R"({"trust":{"level":"local-unsigned","reason":"unsigned"},"errors":[]})");
  auto missing = table.call("extension_verify_package_trust",
                            Json{{"request", {{"manifest", {{"id", "a"}, {"version", "1"}}}}}}, app);
  EXPECT_FALSE(missing.ok());
  // The error has to name the absent field so that a caller can tell what was left out.
  EXPECT_NE(missing.text.find("files"), std::string::npos) << missing.text;
}
