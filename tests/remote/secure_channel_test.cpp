// The secure channel: payload checks, the session key and boxes, against a phone written apart
// from this code (tests/fakes/relay_phone.py on libsodium).
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "remote/internal/secure_channel.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf::remote;
using vf::json::Json;

namespace {

// Writes a key as it travels in payloads: 32 bytes become 43 unpadded base64url characters. The
// malformed keys in the tests below are cut or extended from that length.
std::string b64(const vf::crypto::Key32& k) {
  return vf::crypto::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
// Fills a key with rising bytes, so filled(0x40) holds 0x40 to 0x5f. The seeds 1, 0x20, 0x40 and
// 0x60 lie at least 31 apart, which gives the desktop, its ephemeral pair and the phone's two
// secrets different bytes.
vf::crypto::Key32 filled(std::uint8_t first) {
  vf::crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
// Computes the public half from the secret, so the two halves agree.
// DerivationRefusesMismatchedOrBadKeys breaks that agreement on purpose.
RemoteEncryptionKeypair pair_from(std::uint8_t first) {
  const auto secret = filled(first);
  return {b64(vf::crypto::x25519_public(secret)), b64(secret)};
}
std::string hexs(const vf::crypto::Key32& k) { return vf::crypto::hex_encode(k.data(), k.size()); }

// The phone's secrets in hex for the Python side. Their seeds must stay the same as those in
// hello_payload, which sends the matching public halves; otherwise the cross-check compares two
// different phones.
const std::string kPhoneStatic = hexs(filled(0x40));
const std::string kPhoneEphemeral = hexs(filled(0x60));

Json hello_payload(const std::string& session_id) {
  return Json{{"algorithm", kSecureAlgorithm},
              {"sessionId", session_id},
              {"publicKey", pair_from(0x40).publicKey},
              {"ephemeralPublicKey", pair_from(0x60).publicKey}};
}

}  // namespace

TEST(RemoteSecureChannel, HelloAndBoxChecksInOrder) {
  const std::string good_key = pair_from(1).publicKey;
  // Parses a good hello with one patch applied and returns the error text, or an empty string when
  // parsing succeeds. merge_patch deletes a member whose patch value is null, so nullptr here
  // means the field is absent.
  auto hello = [&](Json patch) {
    Json h = hello_payload("s1");
    h.merge_patch(patch);
    auto r = parse_secure_hello(h);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(hello(Json::object()), "");
  EXPECT_EQ(hello({{"algorithm", nullptr}}), "Secure hello is missing an algorithm.");
  // One trailing space is enough for a refusal: the algorithm name is neither trimmed nor matched
  // by prefix.
  EXPECT_EQ(hello({{"algorithm", std::string(kSecureAlgorithm) + " "}}), "Secure hello used an unsupported algorithm.");
  EXPECT_EQ(hello({{"sessionId", ""}}), "Missing 'sessionId'.");
  EXPECT_EQ(hello({{"sessionId", 5}}), "Missing 'sessionId'.");
  // Two faults at once: publicKey is malformed and ephemeralPublicKey is absent. The absent field
  // is the one reported, so presence is checked before key material is decoded.
  EXPECT_EQ(hello({{"publicKey", "x"}, {"ephemeralPublicKey", nullptr}}), "Missing 'ephemeralPublicKey'.");
  for (const std::string& bad :
       {good_key + "\n", good_key + "=", good_key.substr(0, 42), good_key + "AA", b64(vf::crypto::Key32{})})
    EXPECT_EQ(hello({{"publicKey", bad}}), "Secure hello used invalid key material.") << bad;

  // The nonce "n" and ciphertext "c" are placeholders that parse successfully. Parsing only wants
  // them present and non-empty; decoding and length checks wait until open_secure_box.
  auto box = [](Json patch) {
    Json b{{"algorithm", kSecureAlgorithm}, {"sessionId", "s"}, {"seq", 0}, {"nonce", "n"}, {"ciphertext", "c"}};
    b.merge_patch(patch);
    auto r = parse_secure_box(b);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(box(Json::object()), "");
  // 2^64 - 1, the largest unsigned 64-bit value, must survive parsing without passing through a
  // signed or floating type.
  EXPECT_EQ(box(Json::parse(R"({"seq":18446744073709551615})")), "");
  EXPECT_EQ(box({{"algorithm", 1}}), "Secure message is missing an algorithm.");
  EXPECT_EQ(box({{"algorithm", "other"}}), "Secure message used an unsupported algorithm.");
  // Json::parse keeps the number's type, so 1.0 stays a float and is refused although its value is
  // whole. The null entry removes seq altogether and gets the same message.
  for (const char* seq : {"1.0", "-1", "\"1\"", "null"})
    EXPECT_EQ(box(Json{{"seq", Json::parse(seq)}}), "Secure message has an invalid sequence.") << seq;
  EXPECT_EQ(box({{"nonce", ""}}), "Missing 'nonce'.");
  EXPECT_EQ(box({{"ciphertext", nullptr}}), "Missing 'ciphertext'.");
}

TEST(RemoteSecureChannel, SealedBoxesOpenOnlyUnchanged) {
  vf::crypto::Key32 key = filled(9);
  auto inner = new_relay_envelope("chat.message", {{"text", "hi"}}, "r1");
  auto a = seal_secure_box(key, "s1", 7, inner);
  // Same key, session, sequence and envelope as the first box. The two must still differ, because
  // sealing picks a new nonce for each box.
  auto b = seal_secure_box(key, "s1", 7, inner);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->payload["nonce"], b->payload["nonce"]);
  EXPECT_NE(a->payload["ciphertext"], b->payload["ciphertext"]);
  // Takes a payload along the receiving path, parse and then open, and returns either the envelope
  // text or the error of the step that failed.
  auto open = [&](Json payload) {
    auto parsed = parse_secure_box(payload);
    if (!parsed) return parsed.error();
    auto e = open_secure_box(key, *parsed);
    return e ? write_remote_envelope_text(*e) : e.error();
  };
  EXPECT_EQ(open(a->payload), write_remote_envelope_text(inner));
  EXPECT_EQ(open(b->payload), write_remote_envelope_text(inner));
  const std::string unverified = "Secure message could not be verified.";
  // The sequence and session id travel in the clear but are bound in through the additional data,
  // so changing 7 to 8 breaks verification just as a replaced ciphertext does. The error is the
  // same for the three patches.
  for (Json patch : {Json{{"seq", 8}}, Json{{"sessionId", "s2"}}, Json{{"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA"}}}) {
    Json p = a->payload;
    p.merge_patch(patch);
    EXPECT_EQ(open(p), unverified) << patch;
  }
  Json wrong_nonce = a->payload;
  // A well-formed nonce that belongs to the other box: it passes the length check and fails only
  // at the tag.
  wrong_nonce["nonce"] = b->payload["nonce"];
  EXPECT_EQ(open(wrong_nonce), unverified);
  Json short_nonce = a->payload;
  // 23 bytes, one short of the 24 that XChaCha20 needs. The text itself is valid base64url, so the
  // length check has to catch it.
  short_nonce["nonce"] = vf::crypto::base64url_encode_nopad(std::string(23, 'n'));
  EXPECT_EQ(open(short_nonce), "Secure message nonce has an invalid length.");
  short_nonce["nonce"] = "AA=";
  EXPECT_EQ(open(short_nonce), "Invalid base64url value.");

  // A plaintext that is not an envelope.
  vf::crypto::XNonce nonce{};
  // Sealed directly with the right key and additional data, so the tag verifies and the failure
  // can only come from reading the plaintext as an envelope.
  auto sealed = vf::crypto::xchacha20poly1305_seal(key, nonce, R"({"v":1})", secure_box_aad("s1", 0));
  SecureBox raw{"s1", 0, vf::crypto::base64url_encode_nopad(std::string(24, '\0')),
                vf::crypto::base64url_encode_nopad(*sealed)};
  auto bad = open_secure_box(key, raw);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, which leaves the parser free to add detail after the
  // field name.
  EXPECT_EQ(bad.error().rfind("Secure message decoded to an invalid envelope: missing field `id`", 0), 0u);
  // Pins the exact additional data: algorithm, session id and decimal sequence joined by bars. The
  // phone has to build the same bytes, so a change here makes the two sides unable to open each
  // other's boxes.
  EXPECT_EQ(secure_box_aad("s1", 7), "X25519-4DH-HKDF-SHA256-XCHACHA20-POLY1305|s1|7");
}

TEST(RemoteSecureChannel, DerivationRefusesMismatchedOrBadKeys) {
  const RelayCryptoSettings settings;
  auto hello = parse_secure_hello(hello_payload("s1"));
  ASSERT_TRUE(hello);
  auto desktop = pair_from(1), eph = pair_from(0x20);
  EXPECT_TRUE(derive_session_key(desktop, eph, *hello, settings));
  auto mismatched = desktop;
  // The secret from seed 1 beside the public key from seed 2. Derivation must notice that they do
  // not belong together.
  mismatched.publicKey = pair_from(2).publicKey;
  EXPECT_EQ(derive_session_key(mismatched, eph, *hello, settings).error(),
            "Desktop key material does not match advertised public keys.");
  auto short_secret = desktop;
  // 41 characters leave one over after ten groups of four, which no base64 text can end with, so
  // decoding fails before the key length is looked at.
  short_secret.privateKey = short_secret.privateKey.substr(0, 41);
  EXPECT_EQ(derive_session_key(short_secret, eph, *hello, settings).error(), "Invalid base64url value.");
  short_secret.privateKey = vf::crypto::base64url_encode_nopad(std::string(31, 'k'));
  EXPECT_EQ(derive_session_key(short_secret, eph, *hello, settings).error(),
            "Remote private key has an invalid length.");
  // A low-order phone key (parsing lets it through: it is neither empty nor zero).
  SecureHello low = *hello;
  vf::crypto::Key32 one{};
  // Keys are little-endian, so this encodes the point with u = 1, whose shared secret with a
  // clamped X25519 scalar is zero. It is put into the parsed copy directly to reach the check
  // inside derivation.
  one[0] = 1;
  low.publicKey = b64(one);
  EXPECT_EQ(derive_session_key(desktop, eph, low, settings).error(), "Invalid remote encryption shared secret.");
  // Fresh ephemeral pairs are usable and differ.
  auto e1 = generate_ephemeral_keypair(), e2 = generate_ephemeral_keypair();
  EXPECT_NE(e1.privateKey, e2.privateKey);
  EXPECT_TRUE(derive_session_key(desktop, e1, *hello, settings));
}

TEST(RemoteSecureChannel, PhoneOnLibsodiumAgreesOnKeyAndBoxes) {
  const RelayCryptoSettings settings;
  const auto desktop = pair_from(1), eph = pair_from(0x20);
  auto hello = parse_secure_hello(hello_payload("session-abc"));
  ASSERT_TRUE(hello);
  auto key = derive_session_key(desktop, eph, *hello, settings);
  ASSERT_TRUE(key);
  const auto ready = secure_ready_payload(*hello, desktop, eph);

  auto inner0 = new_relay_envelope("chat.message", {{"text", "to the phone"}});
  auto box0 = seal_secure_box(key->bytes(), "session-abc", 0, inner0);
  auto box1 = seal_secure_box(key->bytes(), "session-abc", 1, inner0);
  ASSERT_TRUE(box0 && box1);
  Json tampered = box1->payload;
  // The sequence is changed after sealing, so the phone should open the first box and refuse this
  // one.
  tampered["seq"] = 2;
  const std::string phone_text = write_remote_envelope_text(new_relay_envelope("chat.reply", {{"text", "hello"}}));
  Json job{{"staticSecret", kPhoneStatic},       {"ephemeralSecret", kPhoneEphemeral}, {"sessionId", "session-abc"},
           {"saltLabel", settings.salt_label},   {"infoLabel", settings.info_label},   {"ready", ready},
           {"boxes", {box0->payload, tampered}}, {"plaintexts", {phone_text}}};
  vf::testkit::ScratchDir dir;
  vf::testkit::write_text(dir / "job.json", job.dump());
  // Starts at a failing value, so a run that leaves it unset cannot pass the check on the exit
  // status.
  int status = -1;
  const auto out = vf::testkit::run_capture(
      "/usr/bin/python3 " + std::string(VF_FAKES_DIR) + "/relay_phone.py crosscheck " + (dir / "job.json").string(),
      &status);
  ASSERT_EQ(status, 0) << out;
  const Json answer = Json::parse(out);
  // The phone builds its own hello from the two secrets. Equality with hello_payload shows that
  // both sides compute the same public keys and use the same field names.
  EXPECT_EQ(answer["hello"], hello_payload("session-abc"));
  EXPECT_EQ(answer["key"], hexs(key->bytes()));
  EXPECT_EQ(answer["opened"][0], write_remote_envelope_text(inner0));
  EXPECT_TRUE(answer["opened"][1].is_null());  // a changed seq fails on the phone too
  // The opposite direction: a box sealed by the phone has to pass parsing and opening here.
  auto phone_box = parse_secure_box(answer["sealed"][0]);
  ASSERT_TRUE(phone_box);
  auto opened = open_secure_box(key->bytes(), *phone_box);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(write_remote_envelope_text(*opened), phone_text);

  // Other labels give another key: the phone must share them.
  RelayCryptoSettings other = settings;
  // The salt label and the key pairs stay as they were, so a different key can only come from the
  // info label.
  other.info_label = "veldra.remote.session.v002";
  EXPECT_NE(hexs(derive_session_key(desktop, eph, *hello, other)->bytes()), hexs(key->bytes()));
}
