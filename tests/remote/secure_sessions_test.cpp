// Secure sessions: in-order delivery, replays, stale sessions, gaps, reflection, pruning and the
// sealing of the front-end's messages.
#include <gtest/gtest.h>

#include "remote/internal/secure_sessions.hpp"

using namespace vf::remote;
using vf::json::Json;
using namespace std::chrono_literals;

namespace {

// A key whose bytes are all equal to b, so tests can tell sessions apart by a single number.
vf::crypto::SecretKey test_key(std::uint8_t b) {
  vf::crypto::Key32 k{};
  k.fill(b);
  return vf::crypto::SecretKey(k);
}

// A desktop "desk" at generation 3 with one open session, for p1. Time is passed in as an argument
// instead of being slept through, so deadlines are tested to the millisecond.
struct SessionsFixture : ::testing::Test {
  // A gap may last 2000 ms and at most 4 boxes may wait behind it.
  // GapsAreSweptAndPendingBoxesCapped depends on both numbers.
  SecureSessionTable table{SecureSessionLimits{2000ms, 4}};
  vf::crypto::SecretKey key = test_key(7);
  Clock::time_point t0 = Clock::now();

  void SetUp() override {
    table.generation = 3;
    // p2 is active but has no session yet, and p3 has a key but is revoked. The tests need these
    // two states besides the working p1.
    table.set_connection("desk", {{"p1", "active", generate_ephemeral_keypair().publicKey},
                                  {"p2", "active", generate_ephemeral_keypair().publicKey},
                                  {"p3", "revoked", generate_ephemeral_keypair().publicKey}});
    table.store("p1", "s1", key);
  }

  // A box the phone p1 sends, its inner envelope carrying `text`.
  RemoteEnvelope phone_box(std::uint64_t seq, const std::string& text, const std::string& session = "s1",
                           std::optional<std::string> role = "mobile") {
    // The inner envelope claims a forged source and carries no request id or target, so whatever a
    // delivered envelope shows for these must come from the outer one.
    auto inner = new_relay_envelope("chat", {{"text", text}}, std::nullopt, RemoteEndpoint{"mobile", "forged"});
    auto sealed = seal_secure_box(key.bytes(), session, seq, inner);
    std::optional<RemoteEndpoint> source;
    // Passing nullopt for the role leaves the box without a source, which stands for a message
    // that names no sender.
    if (role) source = RemoteEndpoint{*role, "p1"};
    return new_relay_envelope("secure.box", sealed->payload, "req-" + text, source, RemoteEndpoint{"desktop", "desk"});
  }

  // Returns the texts delivered by one box and fails the test on an error. Logs and replies are
  // not returned, so a test that cares about them calls the table directly.
  std::vector<std::string> accept(const RemoteEnvelope& box, Clock::time_point now, std::uint64_t gen = 3) {
    auto r = table.accept_secure_box(gen, box, now);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    std::vector<std::string> texts;
    if (r)
      for (const auto& e : r->delivered) texts.push_back(e.payload["text"]);
    return texts;
  }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(SessionsFixture, DeliversInOrderAndDropsReplays) {
  EXPECT_EQ(accept(phone_box(0, "a"), t0), Texts{"a"});
  // Sequence 2 arrives while 1 is expected. The box is held back and a gap deadline is set;
  // nothing is delivered.
  const auto b2 = phone_box(2, "c");
  EXPECT_EQ(accept(b2, t0), Texts{});
  EXPECT_TRUE(table.find("p1")->gapDeadline);
  // Filling the gap releases both boxes in one call, 1 and then the waiting 2. The next expected
  // number becomes 3 and the deadline is cleared.
  auto r = table.accept_secure_box(3, phone_box(1, "b"), t0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->delivered.size(), 2u);
  EXPECT_EQ(r->delivered[0].payload["text"], "b");
  EXPECT_EQ(r->delivered[1].payload["text"], "c");
  // The relay-visible endpoints win; the request id comes from the outer envelope.
  EXPECT_EQ(r->delivered[0].source->deviceId, "p1");
  EXPECT_EQ(r->delivered[0].target->role, "desktop");
  EXPECT_EQ(*r->delivered[1].requestId, "req-c");
  EXPECT_FALSE(table.find("p1")->gapDeadline);
  EXPECT_EQ(table.find("p1")->nextInboundSeq, 3u);
  // Replays: the same box again, and an older sequence number.
  auto replay = table.accept_secure_box(3, b2, t0);
  ASSERT_TRUE(replay);
  // A replay is a silent success: no delivery, no log and no reply.
  EXPECT_TRUE(replay->delivered.empty() && replay->logs.empty() && replay->replies.empty());
}

TEST_F(SessionsFixture, IgnoresWhatIsNotForThisSession) {
  // Not from a phone, an older generation, or a stale session id.
  EXPECT_EQ(accept(phone_box(0, "a", "s1", std::nullopt), t0), Texts{});
  EXPECT_EQ(accept(phone_box(0, "a", "s1", "desktop"), t0), Texts{});
  // The caller's generation is 2 while the table is at 3, so the box counts as coming from an
  // earlier connection and is dropped.
  EXPECT_EQ(accept(phone_box(0, "a"), t0, 2), Texts{});
  auto stale = table.accept_secure_box(3, phone_box(0, "a", "s0"), t0);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->logs.size(), 1u);
  EXPECT_EQ(stale->logs[0].event, "secure_box_stale_session");
  EXPECT_EQ(stale->logs[0].context, (Json{{"requestId", "req-a"}, {"mobileDeviceId", "p1"}, {"generation", 3}}));
  // None of the ignored boxes used up sequence 0. Had one done so, the phone's genuine first box
  // would look like a replay.
  EXPECT_EQ(table.find("p1")->nextInboundSeq, 0u);
  // A box that fails verification is the caller's error.
  auto tampered = phone_box(0, "a");
  tampered.payload["ciphertext"] = "AAAAAAAAAAAAAAAAAAAAAA";
  auto bad = table.accept_secure_box(3, tampered, t0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Secure message could not be verified.");
}

TEST_F(SessionsFixture, PhoneWithoutSessionIsToldToStartAgain) {
  auto box = phone_box(0, "a");
  // Only the outer source is renamed. There is no session and so no key for p2, which means the
  // reply cannot depend on the box's contents.
  box.source->deviceId = "p2";
  auto r = table.accept_secure_box(3, box, t0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->replies.size(), 1u);
  const auto& reply = r->replies[0];
  EXPECT_EQ(reply.type, "error");
  EXPECT_EQ(reply.payload, (Json{{"message", kSessionStartingMessage}, {"code", "secure_session_required"}}));
  EXPECT_EQ(*reply.requestId, "req-a");
  EXPECT_EQ(*reply.target, (RemoteEndpoint{"mobile", "p2"}));
  EXPECT_EQ(*reply.source, (RemoteEndpoint{"desktop", "desk"}));
}

TEST_F(SessionsFixture, GapsAreSweptAndPendingBoxesCapped) {
  // The session waits for 0, so box 2 opens a gap and its deadline is t0 + 2000 ms. If the later
  // box restarted the wait, the deadline would move to t0 + 3500 ms.
  accept(phone_box(2, "c"), t0);
  accept(phone_box(3, "d"), t0 + 1500ms);  // the first deadline stays
  EXPECT_TRUE(table.sweep_stalled(3, t0 + 1999ms).empty());
  EXPECT_TRUE(table.sweep_stalled(2, t0 + 5s).empty());  // another generation's tick
  // The deadline is inclusive: 1999 ms is still in time and 2000 ms is not. The sweep logs the
  // timeout and removes the session.
  auto logs = table.sweep_stalled(3, t0 + 2000ms);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].event, "secure_box_gap_timeout");
  EXPECT_EQ(logs[0].context, (Json{{"mobileDeviceId", "p1"}, {"generation", 3}}));
  EXPECT_FALSE(table.find("p1"));

  // Past the cap of waiting boxes the session goes at once.
  table.store("p1", "s1", key);
  // The newly stored session expects 0 again, so boxes 1 to 4 wait and fill the cap exactly. The
  // session must still exist at this point.
  for (std::uint64_t seq = 1; seq <= 4; ++seq) accept(phone_box(seq, "x"), t0);
  ASSERT_TRUE(table.find("p1"));
  // The fifth waiting box exceeds the cap. The time is still t0, so the cap and not the deadline
  // ends the session, although both log the same event.
  auto over = table.accept_secure_box(3, phone_box(9, "x"), t0);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->logs.size(), 1u);
  EXPECT_EQ(over->logs[0].event, "secure_box_gap_timeout");
  EXPECT_FALSE(table.find("p1"));
}

TEST_F(SessionsFixture, OutboundSealsForOnePhoneOrAll) {
  table.store("p2", "s2", test_key(8));
  const Json to_p1 = remote_envelope_to_value(
      new_relay_envelope("chat", {{"text", "x"}}, "r1", std::nullopt, RemoteEndpoint{"mobile", "p1"}));
  // The message names no source, yet the sealed envelope carries the desktop's own endpoint.
  // Target and request id are copied to the outside.
  auto one = table.prepare_outbound(to_p1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->envelopes.size(), 1u);
  EXPECT_EQ(one->envelopes[0].type, "secure.box");
  EXPECT_EQ(*one->envelopes[0].target, (RemoteEndpoint{"mobile", "p1"}));
  EXPECT_EQ(*one->envelopes[0].source, (RemoteEndpoint{"desktop", "desk"}));
  EXPECT_EQ(*one->envelopes[0].requestId, "r1");
  EXPECT_EQ(table.find("p1")->nextOutboundSeq, 1u);

  // Without a target the message is sealed once for each session. Sequences count per session, so
  // p1 is at 1 after the box above while p2 begins at 0.
  auto all = table.prepare_outbound(remote_envelope_to_value(new_relay_envelope("chat", {{"text", "y"}})));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->envelopes.size(), 2u);
  EXPECT_EQ(all->envelopes[0].payload["seq"], 1);  // p1's second box
  EXPECT_EQ(all->envelopes[1].payload["seq"], 0);  // p2's first

  // Relay control traffic passes through unsealed even though p1 has a session.
  auto ping = table.prepare_outbound(remote_envelope_to_value(
      new_relay_envelope("relay.ping", {{"t", 1}}, std::nullopt, std::nullopt, RemoteEndpoint{"mobile", "p1"})));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->envelopes[0].type, "relay.ping");

  // p9 has no session. An error may still go out in the clear with its payload unchanged, whereas
  // a chat message must not.
  const RemoteEndpoint p9{"mobile", "p9"};
  auto err = table.prepare_outbound(
      remote_envelope_to_value(new_relay_envelope("error", {{"message", "m"}}, std::nullopt, std::nullopt, p9)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->envelopes[0].payload, (Json{{"message", "m"}}));
  EXPECT_EQ(*err->envelopes[0].source, (RemoteEndpoint{"desktop", "desk"}));
  auto refused = table.prepare_outbound(
      remote_envelope_to_value(new_relay_envelope("chat", {{"text", "z"}}, "r9", std::nullopt, p9)));
  ASSERT_TRUE(refused);
  // The chat text is not sent on. An error takes its place and keeps request id r9, so it can be
  // matched to the message that was refused.
  EXPECT_EQ(refused->envelopes[0].payload["code"], "secure_session_required");
  EXPECT_EQ(*refused->envelopes[0].requestId, "r9");

  auto invalid = table.prepare_outbound(Json{{"v", 1}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid desktop relay message: missing field `id`");
}

TEST_F(SessionsFixture, ReflectedBoxesAreDropped) {
  // The relay sends the desktop's own box back under the phone's name: same key, same AAD.
  auto out = table.prepare_outbound(remote_envelope_to_value(
      new_relay_envelope("chat", {{"text", "mine"}}, std::nullopt, std::nullopt, RemoteEndpoint{"mobile", "p1"})));
  ASSERT_TRUE(out);
  RemoteEnvelope reflected = out->envelopes[0];
  // Only the source is changed, so the box would still verify under p1's key. The table has to
  // recognise it as its own by other means than the tag.
  reflected.source = RemoteEndpoint{"mobile", "p1"};
  auto r = table.accept_secure_box(3, reflected, t0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->delivered.empty());
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].event, "secure_box_reflected");
  // The reflected box carries sequence 0, the number expected next from the phone. Dropping it
  // must not advance the count, or the real box 0 that follows would be lost.
  EXPECT_EQ(table.find("p1")->nextInboundSeq, 0u);
  EXPECT_EQ(accept(phone_box(0, "real"), t0), Texts{"real"});
}

TEST_F(SessionsFixture, TrustAndPruning) {
  EXPECT_TRUE(table.trusted_mobile_key("p1"));
  EXPECT_FALSE(table.trusted_mobile_key("p3"));  // not active
  EXPECT_FALSE(table.trusted_mobile_key("p9"));
  // Gives p2 a session so that pruning has something to remove once the device is revoked.
  table.store("p2", "s2", key);
  table.set_connection("desk", {{"p1", "active", std::nullopt}, {"p2", "revoked", std::nullopt}});
  EXPECT_FALSE(table.trusted_mobile_key("p1"));  // no usable key
  table.prune();
  // Pruning goes by device status: p1 keeps its session without a usable key because it is still
  // active, while the revoked p2 loses its own.
  EXPECT_TRUE(table.find("p1"));
  EXPECT_FALSE(table.find("p2"));
  // With no desktop id and no devices, no session has an active device behind it, so pruning
  // empties the table.
  table.set_connection(std::nullopt, {});
  table.prune();
  EXPECT_EQ(table.size(), 0u);
}
