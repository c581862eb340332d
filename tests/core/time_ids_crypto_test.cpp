/*
 * Pins timestamps, identifiers, random bytes, digests, encodings and service base addresses to
 * fixed expected values or, where output is random, to its shape and distinctness. Most tests run
 * input through a parser or encoder and compare the text that comes out. Two reach beyond their
 * own locals: the fork test depends on random state already drawn from in this process, and the
 * endpoint test changes environment variables that the code under test reads when called.
 */
#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/endpoints.hpp"
#include "core/ids.hpp"
#include "core/siphash.hpp"
#include "core/time.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;

TEST(Time, Rfc3339MillisRoundTrip) {
  const auto t = time::parse_rfc3339("2025-03-01T09:15:27.042Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(time::rfc3339_millis(*t), "2025-03-01T09:15:27.042Z");
  EXPECT_EQ(time::rfc3339_seconds(*t), "2025-03-01T09:15:27Z");
  // The fourth fractional digit is cut, not rounded: .0429 gives .042. The +01:00 offset is
  // subtracted, so 10:15:27 local time prints as 09:15:27Z.
  EXPECT_EQ(time::rfc3339_millis(*time::parse_rfc3339("2025-03-01T10:15:27.0429+01:00")), "2025-03-01T09:15:27.042Z");
  // The last entry is a complete date and time that lacks only its offset, so a missing offset is
  // refused rather than read as UTC.
  for (const char* bad :
       {"", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z", "2025-03-01 09:15", "2025-03-01T09:15:27"})
    EXPECT_FALSE(time::parse_rfc3339(bad)) << bad;
}

TEST(Time, AutoFractionWithNumericOffset) {
  using namespace std::chrono;
  const auto base = *time::parse_rfc3339("2026-04-20T13:31:05Z");
  // The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 527'400'000 ns
  // needs six digits, and 527'400'300 ns needs nine. Leading zeros stay, as 1 ns shows.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2026-04-20T13:31:05+00:00"},
      {527'000'000ns, "2026-04-20T13:31:05.527+00:00"},
      {527'400'000ns, "2026-04-20T13:31:05.527400+00:00"},
      {527'400'300ns, "2026-04-20T13:31:05.527400300+00:00"},
      {1ns, "2026-04-20T13:31:05.000000001+00:00"},
  };
  // The cast brings nanoseconds to the clock's own tick. With a microsecond tick it would drop the
  // 300 ns and the 1 ns, so those two rows need a finer clock.
  for (const auto& [frac, want] : cases)
    EXPECT_EQ(time::rfc3339_auto_offset(base + duration_cast<time::Clock::duration>(frac)), want);
  // Adding 999 ms must leave the second at 05: the compact form truncates.
  EXPECT_EQ(time::compact_utc_seconds(base + 999ms), "20260420T133105Z");
}

TEST(Ids, UuidV4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = ids::uuid_v4();
    ASSERT_TRUE(ids::is_uuid(u)) << u;
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version. Index 19
    // opens the fourth, where the top bits 10 leave just 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  // The simple form is the 36-character one without its four hyphens. The argument of random_hex
  // counts hex digits, not bytes.
  EXPECT_EQ(ids::uuid_v4_simple().size(), 32u);
  EXPECT_EQ(ids::random_hex(12).size(), 12u);
}

// Batched draws are never handed out twice: not within a process, and not by a forked child
// again after its parent (a repeated nonce would give the cipher's key stream away).
TEST(Ids, BatchedRandomBytesAreNotRepeatedAcrossFork) {
  std::set<std::string> seen;
  auto draw = [] {
    std::string b(24, '\0');
    ids::random_fill_batched(b.data(), b.size());
    return b;
  };
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(seen.insert(draw()).second);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork comes after the draws so that the child inherits a copy of a batch already in use.
  // Forking before the first draw would leave nothing to repeat.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto b = draw();
    // _exit ends the child here, without running the remaining assertions or the exit handlers it
    // shares with the parent. A short write becomes exit code 1, which the parent sees in status.
    _exit(write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(fds[1]);
  std::string from_child(24, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 24);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  // Without the fork check the child hands out exactly what the parent hands out next.
  EXPECT_NE(draw(), from_child);
  // This covers the 400 draws made before the fork, and the line above covers the one made after
  // it.
  EXPECT_FALSE(seen.contains(from_child));
}

TEST(Crypto, KnownDigestsAndEncodings) {
  EXPECT_EQ(crypto::sha256_base64url(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The bits 111110 111111 1111(00) are digits 62, 63 and 60. The first two are where the
  // alphabets differ: "+/" against "-_".
  EXPECT_EQ(crypto::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(crypto::base64url_encode_nopad("\xfb\xff"), "-_8");
  // Lengths 0 to 6 meet each padding case at least twice. One decoder takes both alphabets, with
  // or without padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(s)), s);
    EXPECT_EQ(crypto::base64_decode(crypto::base64url_encode_nopad(s)), s);
  }
  EXPECT_FALSE(crypto::base64_decode("a*b="));
  // The canonical form: standard alphabet, padded, spare bits zero, nothing around it.
  EXPECT_EQ(crypto::base64_decode_canonical("QUJD"), "ABC");
  EXPECT_EQ(crypto::base64_decode_canonical("QUI="), "AB");
  EXPECT_EQ(crypto::base64_decode_canonical("+/8="), "\xfb\xff");
  EXPECT_EQ(crypto::base64_decode_canonical(""), "");
  for (const char* bad : {"QUI", "QUI==", "QUJ=", "QU==x", "QU J", "Q-I=", "-_8=", "QUI=\n", "QR==", "Q===", "=QUI"})
    EXPECT_FALSE(crypto::base64_decode_canonical(bad)) << bad;
  EXPECT_TRUE(crypto::constant_time_equals("token", "token"));
  EXPECT_FALSE(crypto::constant_time_equals("token", "tokem"));
  EXPECT_FALSE(crypto::constant_time_equals("token", "token2"));
}

// Key 00..0f, message 00..(n-1). SipHash-2-4 with a 128-bit output: the reference implementation's
// vectors (also OpenSSL's). SipHash-1-3, the asset table's: what the table's own implementation
// gave before it moved to OpenSSL, so every asset keeps its slot.
TEST(Crypto, SipHash128MatchesItsVectors) {
  crypto::SipHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  struct Case {
    unsigned c, d;
    std::size_t length;
    std::string_view hex;
  };
  // The lengths sit around the 8-byte words SipHash reads: 7, 8 and 9, then 15 and 16, then 63 and
  // 64 catch mistakes in the final partial word.
  const Case cases[] = {
      {2, 4, 0, "a3817f04ba25a8e66df67214c7550293"},  {2, 4, 1, "da87c1d86b99af44347659119b22fc45"},
      {2, 4, 2, "8177228da4a45dc7fca38bdef60affe4"},  {2, 4, 3, "9c70b60c5267a94e5f33b6b02985ed51"},
      {2, 4, 4, "f88164c12d9c8faf7d0f6e7c7bcd5579"},  {2, 4, 5, "1368875980776f8854527a07690e9627"},
      {2, 4, 6, "14eeca338b208613485ea0308fd7a15e"},  {2, 4, 7, "a1f1ebbed8dbc153c0b84aa61ff08239"},
      {2, 4, 8, "3b62a9ba6258f5610f83e264f31497b4"},  {2, 4, 9, "264499060ad9baabc47f8b02bb6d71ed"},
      {2, 4, 63, "5150d1772f50834a503e069a973fbd7c"}, {1, 3, 0, "e77ebcb22788a5befd62db6add303001"},
      {1, 3, 1, "fc6f370460d3eda85e0573cc2b2ff063"},  {1, 3, 7, "1084b923f2aae0c3a62f2ec80848ab77"},
      {1, 3, 8, "aa12fee1d5e3dab4724f16ab35f9c799"},  {1, 3, 9, "81ddb8042cf33994f4720e0094137c42"},
      {1, 3, 15, "c17e5505b2bd526c2921cdec1e7e0109"}, {1, 3, 16, "d0a8d95715518eebb513b0f83d9e1793"},
      {1, 3, 63, "4c5800e34efe426f079f6b0aa75260ad"}, {1, 3, 64, "1253def24b4aa5364ec8a759ba6a66c2"},
  };
  for (const Case& c : cases) {
    std::string message;
    // The first byte is zero, so the message must travel with its length. Read as a C string, each
    // one would look empty.
    for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
    const auto h = crypto::siphash128(c.c, c.d, key, message);
    ASSERT_TRUE(h);
    EXPECT_EQ(crypto::hex_encode(h->data(), h->size()), c.hex) << c.c << "-" << c.d << " of " << c.length << " bytes";
  }
}

TEST(ServiceEndpoints, DefaultsAndEnvironment) {
  {
    testkit::ScopedEnv hosting("VF_CODE_HOSTING_API_BASE", std::nullopt);
    // An empty value counts as no setting, so the default applies just as it does for the nullopt
    // above.
    testkit::ScopedEnv hub("VF_MODEL_HUB_BASE", "");
    const auto e = ServiceEndpoints::from_env();
    EXPECT_EQ(e.code_hosting_api_base, "https://api.github.com");
    EXPECT_EQ(e.model_hub_base, "https://huggingface.co");
  }
  testkit::ScopedEnv hosting("VF_CODE_HOSTING_API_BASE", "http://127.0.0.1:9/api//");
  testkit::ScopedEnv hub("VF_MODEL_HUB_BASE", "http://127.0.0.1:8");
  const auto e = ServiceEndpoints::from_env();
  // Both trailing slashes are dropped, while the path /api stays.
  EXPECT_EQ(e.code_hosting_api_base, "http://127.0.0.1:9/api");
  EXPECT_EQ(e.model_hub_base, "http://127.0.0.1:8");
}
