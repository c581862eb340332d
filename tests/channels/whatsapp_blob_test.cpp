// The snapshot blob: golden bytes, fixtures encoded independently with Python's struct, and the
// decoder's refusals (truncation, bad tags and booleans, forged counts).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "channels/whatsapp/internal/blob.hpp"
#include "channels/whatsapp_testkit.hpp"

namespace vf::channels::whatsapp {
namespace {

using testkit::python_fixtures;
using testkit::unhex;

TEST(WhatsAppBlob, EmptySnapshotIsTheGolden134Bytes) {
  const Bytes empty = encode_snapshot(PersistedBackendSnapshot{});
  std::string expected;
  // An empty map is only its 8-byte count of zero. Six maps, the option tag of latest_sync_key_id,
  // ten more maps, the device's option tag and a 4-byte next_device_id of 1 make 48 + 1 + 80 + 1 +
  // 4 = 134 bytes.
  for (int i = 0; i < 6; ++i) expected += std::string(8, '\0');
  expected += '\0';
  for (int i = 0; i < 10; ++i) expected += std::string(8, '\0');
  expected += '\0';
  // The explicit length keeps the three NUL bytes; without it the string would end after the first
  // byte. The low byte comes first, so these four bytes read as 1.
  expected += std::string("\x01\x00\x00\x00", 4);
  EXPECT_EQ(empty.size(), 134u);
  EXPECT_EQ(empty, expected);
  EXPECT_EQ(encoded_size(PersistedBackendSnapshot{}), 134u);
  EXPECT_EQ(empty, python_fixtures().at("empty"));
}

TEST(WhatsAppBlob, RecordExamplesOfTheLayout) {
  // Text is an 8-byte little-endian length followed by the bytes, with no terminator: 8 + 3 = 11.
  EXPECT_EQ(encode_text("abc"), std::string("\x03\0\0\0\0\0\0\0abc", 11));
  EXPECT_EQ(encode_listed_device({5, std::nullopt}), std::string("\x05\0\0\0\0", 5));
  // A present value follows its tag, so 4 + 1 + 4 = 9 bytes; an absent one ends at the tag, after
  // 5.
  EXPECT_EQ(encode_listed_device({5, 2}), std::string("\x05\0\0\0\x01\x02\0\0\0", 9));
}

TEST(WhatsAppBlob, PythonBuiltStateMatchesOursByteForByte) {
  const auto fixtures = python_fixtures();
  const Bytes full = fixtures.at("full");
  auto decoded = decode_snapshot(full);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->next_device_id, 7);
  const auto& s = decoded->state;
  EXPECT_EQ(s.sessions.at("alice.1"), "session");
  EXPECT_EQ(s.prekeys.at(7), (PreKeyEntry{"pre", true}));
  // The largest 32-bit unsigned id, which would come back negative if the key were read as signed.
  EXPECT_EQ(s.signed_prekeys.at(4294967295u), "signed");
  // The key starts with a NUL, so it has to be built with its length; the negative timestamp shows
  // that the sign survives.
  EXPECT_EQ(s.app_state_sync_keys.at(std::string("\0\1", 2)).timestamp, -3);
  EXPECT_EQ(s.app_state_versions.at("regular").index.at("i"), "v");
  EXPECT_EQ(s.skdm_recipients.at("g@g.us"), (std::vector<Jid>{{"bob", "s.whatsapp.net", 0, 2, 0}}));
  EXPECT_EQ(s.device_lists.at("bob").devices, (std::vector<ListedDevice>{{5, std::nullopt}, {6, 2}}));
  EXPECT_EQ(s.tc_tokens.at("bob@s.whatsapp.net").token_timestamp, -5);
  ASSERT_TRUE(s.device);
  EXPECT_EQ(s.device->push_name, "Me");
  EXPECT_EQ(s.device->value_17, "hash");
  // The account field keeps the identity in its encoded form, so its parts are only visible after
  // a separate parse.
  auto identity = parse_signed_device_identity(*s.device->account);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->details, "details");
  EXPECT_EQ(identity->device_signature, "devsig");
  EXPECT_FALSE(identity->account_signature);
  // One entry per map, so the order is fixed and our encoding must give the same bytes back.
  EXPECT_EQ(encode_snapshot(*decoded), full);
}

TEST(WhatsAppBlob, PairingDecidedOnPythonBuiltBlobs) {
  const auto fixtures = python_fixtures();
  // Any one of phone JID, LID or signed identity is enough to count as paired; a device record
  // with none of them is not.
  const std::map<std::string, bool> cases = {
      {"empty", false},
      {"no_device", false},
      {"device_without_ids", false},
      {"device_phone_only", true},
      {"device_lid_only", true},
      {"device_identity_only", true},
  };
  for (const auto& [name, paired] : cases) {
    auto decoded = decode_snapshot(fixtures.at(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(has_paired_device(decoded->state), paired) << name;
  }
  // The identity is checked while the snapshot is decoded, so a malformed one fails the whole
  // decode and never reaches has_paired_device.
  auto bad = decode_snapshot(fixtures.at("device_bad_identity"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid signed device identity: ")) << bad.error();
}

TEST(WhatsAppBlob, TruncatedInputFailsAndTrailingBytesAreIgnored) {
  const Bytes full = python_fixtures().at("full");
  // Covers every proper prefix, from no bytes to one byte short. The snapshot ends in a fixed-size
  // integer, so no prefix can be complete.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto decoded = decode_snapshot(std::string_view(full).substr(0, cut));
    ASSERT_FALSE(decoded) << "cut at " << cut;
    ASSERT_TRUE(decoded.error().starts_with("unexpected end of input")) << decoded.error();
  }
  auto longer = decode_snapshot(full + "trailing");
  ASSERT_TRUE(longer) << longer.error();
  // Encoding again yields the blob without the added text, so the extra bytes are not carried into
  // the snapshot.
  EXPECT_EQ(encode_snapshot(*longer), full);
}

TEST(WhatsAppBlob, OptionTagAndBooleanOtherThanZeroOrOneFail) {
  Bytes tag = python_fixtures().at("empty");
  tag[6 * 8] = 2;  // latest_sync_key_id's tag
  auto decoded = decode_snapshot(tag);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "invalid option tag 2 at offset 48");

  PersistedBackendSnapshot one;
  one.state.prekeys[1] = PreKeyEntry{"rec", true};
  Bytes flag = encode_snapshot(one);
  // Offset of the boolean: two empty maps' counts, the prekeys count, the 4-byte key, the length
  // of the record and its three bytes "rec", 39 in all.
  const std::size_t at = 8 + 8 + 8 + 4 + 8 + 3;
  // Confirms that the offset really hits the boolean, so that a layout change fails here and not
  // in a confusing way below.
  ASSERT_EQ(flag[at], 1);
  flag[at] = 2;
  decoded = decode_snapshot(flag);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), fmt::format("invalid boolean 2 at offset {}", at));

  Bytes utf8 = encode_snapshot([] {
    PersistedBackendSnapshot s;
    s.state.sessions["ab"] = "x";
    return s;
  }());
  // Skips the first map's count, the sessions count and the key's length to reach the "a" of "ab"
  // at offset 24. The byte 0xff cannot occur in UTF-8.
  utf8[8 + 8 + 8] = '\xff';
  decoded = decode_snapshot(utf8);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("invalid UTF-8")) << decoded.error();
}

// A count of 2^40 sessions must fail on the bytes left, not try to reserve for them: the decoder
// runs in a child whose address space may grow by at most 64 MiB.
TEST(WhatsAppBlob, ForgedCountFailsWithoutALargeAllocation) {
  Bytes bomb = python_fixtures().at("empty");
  const std::uint64_t huge = 1ull << 40;
  std::memcpy(bomb.data() + 8, &huge, 8);  // the sessions map
  // Empties the stdio buffers first, so the child does not inherit a copy of output that is still
  // pending.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit code: 0 for the expected error, 1 for another result,
  // 3 when the limit could not be set. It leaves by _exit, which skips the exit handlers inherited
  // from the test process.
  if (child == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // The first number in statm is the total size in pages, while RLIMIT_AS counts bytes. With
    // 10000 pages of 4096 bytes the limit is 40960000 + 67108864 = 108068864.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    rlimit r{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    auto decoded = decode_snapshot(bomb);
    _exit(!decoded && decoded.error().starts_with("unexpected end of input") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the decoder died (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WhatsAppBlob, RoundTripKeepsEveryFieldAndLaterDuplicateKeysWin) {
  PersistedBackendSnapshot s;
  s.next_device_id = -2;
  s.state.identities["a"].fill(3);
  s.state.base_keys[{"addr", "id"}] = std::string("\0\1", 2);
  s.state.sender_key_forget_marks["g"] = {"x", "y"};
  s.state.sent_messages[{"c", "m"}] = SentMessageEntry{"p", -9};
  s.state.latest_sync_key_id = "";
  PairedDevice d;
  d.lid = Jid{"l", "lid", 1, 2, 3};
  d.noise_key.private_key.fill(4);
  d.value_16 = "";
  s.state.device = d;
  auto back = decode_snapshot(encode_snapshot(s));
  ASSERT_TRUE(back) << back.error();
  // The whole snapshots are compared, so fields left at their defaults must come back unchanged
  // too.
  EXPECT_EQ(*back, s);

  PersistedBackendSnapshot two;
  two.state.pn_to_lid["k"] = "first";
  Bytes bytes = encode_snapshot(two);
  // Turn the one pn_to_lid entry into two with the same key: count 2, the entry, the entry again.
  const Bytes entry = encode_text("k") + encode_text("later");
  // pn_to_lid is the eleventh map, so its count starts at 81: six maps, the tag, then four more
  // maps.
  const std::size_t count_at = 10 * 8 + 1;  // 10 maps and the latest_sync_key_id tag before it
  Bytes forged = bytes.substr(0, count_at);
  const std::uint64_t n = 2;
  forged.append(reinterpret_cast<const char*>(&n), 8);
  forged += encode_text("k") + encode_text("first") + entry;
  // The tail starts after the old count and entry: "k" takes 9 bytes and "first" 13, so at 81 + 8
  // + 22 = 111.
  forged += bytes.substr(count_at + 8 + encode_text("k").size() + encode_text("first").size());
  auto dup = decode_snapshot(forged);
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->state.pn_to_lid.at("k"), "later");
}

}  // namespace
}  // namespace vf::channels::whatsapp
