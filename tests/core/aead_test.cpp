// Known-answer tests: RFC 7748 (X25519), RFC 5869 (HKDF-SHA-256), the XChaCha draft
// (AEAD_XChaCha20_Poly1305, its published vector), and the canonical base64url rules.
#include <gtest/gtest.h>

#include <string>

#include "core/aead.hpp"
#include "core/crypto.hpp"

using namespace vf::crypto;

namespace {

// Reads two digits per byte. Testing i + 1 against the size avoids subtracting from an unsigned
// zero, so empty input gives an empty string, and an odd last digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Expects 64 hex digits for the 32 bytes of a key; with fewer, the remaining bytes stay zero.
Key32 key32(std::string_view h) {
  Key32 k{};
  const auto raw = unhex(h);
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}
std::string hex(const Key32& k) { return hex_encode(k.data(), k.size()); }
// The upper bound is excluded, so 0xb0 to 0x100 gives 80 bytes ending in 0xff. The counter is an
// int because a byte could never reach 256 and the loop would not end.
std::string range_bytes(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

}  // namespace

TEST(Aead, X25519MatchesRfc7748) {
  // x25519 returns an optional, because some peer points are refused. It is dereferenced directly
  // here since these inputs must succeed.
  EXPECT_EQ(hex(*x25519(key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(hex(*x25519(key32("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                        key32("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  // Section 6.1: both sides of the agreement.
  const auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. Both orders must give this
  // one value, or two peers would derive different keys.
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*x25519(alice, x25519_public(bob))), shared);
  EXPECT_EQ(hex(*x25519(bob, x25519_public(alice))), shared);
  // Low-order points give an all-zero secret, which is refused.
  Key32 zero{}, one{};
  // Coordinates are little-endian, so setting the first byte gives the point u = 1.
  one[0] = 1;
  EXPECT_FALSE(x25519(alice, zero));
  EXPECT_FALSE(x25519(alice, one));
}

TEST(Aead, HkdfMatchesRfc5869) {
  struct Case {
    std::string salt, ikm, info;
    std::size_t length;
    std::string okm;
  };
  // HKDF produces 32 bytes per SHA-256 round. 42 bytes need two rounds, the second cut to 10, and
  // 82 need three, the third cut to 18. The second case also has an 80-byte salt, longer than
  // HMAC's 64-byte block, so it is hashed first. The last case covers an empty salt and info.
  const Case cases[] = {
      {unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x60, 0xb0), range_bytes(0x00, 0x50), range_bytes(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"", std::string(22, '\x0b'), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex_encode(*okm), c.okm);
  }
}

TEST(Aead, XChaCha20Poly1305MatchesXChaChaDraftAndRejectsChanges) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  XNonce nonce{};
  const auto n = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::copy(n.begin(), n.end(), nonce.begin());
  // The sealed form is the ciphertext with the 16-byte tag appended. The last literal is that tag,
  // and the nonce is not part of the output, so a caller has to keep it separately.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = xchacha20poly1305_seal(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(*sealed), expected);
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, *sealed, aad), plaintext);

  // Byte 3 lies in the ciphertext. One changed bit there, in the associated data or in the nonce
  // must make opening fail as a whole, with no partial plaintext returned.
  auto flipped = *sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, flipped, aad));
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, *sealed, aad + "x"));
  // The first 16 of the 24 nonce bytes go into deriving the sub-key and the last 8 go to the inner
  // cipher. Changing byte 20 therefore shows that the second part is used as well.
  auto other_nonce = nonce;
  other_nonce[20] ^= 1;  // the part outside the sub-key
  EXPECT_FALSE(xchacha20poly1305_open(key, other_nonce, *sealed, aad));
  // 15 bytes cannot even hold the tag, so the length has to be checked before the tag is split
  // off.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, sealed->substr(0, 15), aad));
  // An empty message is valid: its box is the tag alone, and opening gives an empty string, which
  // differs from the empty optional of a failure.
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, *xchacha20poly1305_seal(key, nonce, "", ""), ""), "");
}

// Boxes already sealed stay readable: the sealed bytes across block and length boundaries are those
// the earlier implementation (our HChaCha20 sub-key under OpenSSL's ChaCha20-Poly1305) wrote.
TEST(Aead, XChaCha20Poly1305KeepsTheSealedBytesOfEveryLength) {
  Key32 key{};
  // The key runs from 0x80 to 0x9f and the nonce from 0x40 to 0x57, the same values as in the
  // draft's vector above.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  XNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  // Pairs each plaintext length with the SHA-256 of the sealed bytes. 63, 64 and 65 surround
  // ChaCha20's 64-byte block, and 65537 is one past 2^16. A changed digest means existing boxes
  // would no longer open.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "9b7849c06616093790781479a883ddc637b31c3f3ec51ee553c3204b6e5a51c4"},
      {1, "0725554aa623fd90b7f59c6fa52563d3ff0cab430102f5b651109f501858bdb1"},
      {63, "1d1da4aeef13ace82327afefa6520d8ddd09ccf5b78099d50a3b879c63613d5a"},
      {64, "9abf37e34fd70c27dbf9c65167198ddbb46f807a5d505ac2a0d16578b013d0c1"},
      {65, "dfa3c1e6c78e9134e042e673caa25502060ae055b0272637fe91b7187940d377"},
      {4096, "3fed2e01d0e56ba18d7c8db7a13d2c41cea5d44aee39782a5141d1ba385f3587"},
      {65537, "7224647a2c899f68ecee928bd22f0a4e3644dcf465bd3e507ed556598eb8afed"},
  };
  for (const auto& [length, digest] : cases) {
    std::string plain;
    // The cast keeps the low 8 bits: index 36 gives 255, and index 37 gives 262, stored as 6. The
    // pattern must stay as it is, because the digests depend on it.
    for (std::size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(i * 7 + 3));
    const auto sealed = xchacha20poly1305_seal(key, nonce, plain, "aad");
    ASSERT_TRUE(sealed) << length;
    EXPECT_EQ(sealed->size(), length + kAeadTagBytes);
    EXPECT_EQ(sha256_hex(*sealed), digest) << length;
    // Opening is checked as well as sealing, so the two directions cannot drift apart together
    // unnoticed.
    EXPECT_EQ(xchacha20poly1305_open(key, nonce, *sealed, "aad"), plain) << length;
  }
}

TEST(Aead, Base64urlDecodingIsCanonical) {
  EXPECT_EQ(base64url_decode_canonical(""), "");
  // The characters stand for 62, 63 and 60, or 111110 111111 111100 in bits. The first 16 bits are
  // fb ff, and the two left over are zero, as the canonical form requires.
  EXPECT_EQ(base64url_decode_canonical("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode_canonical("AQ"), "\x01");
  // "AR" would decode to the same byte as "AQ" but leaves a set bit over. Refusing it, along with
  // padding, the standard alphabet and whitespace, means that each byte string has exactly one
  // accepted spelling.
  for (const char* bad : {"AQ==", "AR", "A", "+/8", "AQ\n", " AQ", "A Q"})
    EXPECT_FALSE(base64url_decode_canonical(bad)) << bad;
  // Stray bits after three characters, a lone character after a full group, a NUL inside.
  for (const auto& bad : {std::string("-_9"), std::string("AAAAB"), std::string("AQ\0", 3)})
    EXPECT_FALSE(base64url_decode_canonical(bad)) << bad;
  // Covers every byte value. 256 is 85 * 3 + 1, so the encoding also ends in an unpadded
  // two-character group.
  const std::string all = range_bytes(0, 256);
  EXPECT_EQ(base64url_decode_canonical(base64url_encode_nopad(all)), all);
}
