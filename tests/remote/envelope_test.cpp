// Relay envelopes and batch frames: both JSON forms, the reader's texts, the written form.
#include <gtest/gtest.h>

#include <string>

#include "core/ids.hpp"
#include "remote/internal/envelope.hpp"

using namespace vf::remote;

namespace {

// The reader's text without its " at line L column C" suffix.
std::string cause(const std::string& error) { return error.substr(0, error.find(" at line ")); }

std::string nested(int levels) {
  // The frame object is level 1 and the messages array level 2; the payload brings the rest.
  std::string payload(static_cast<std::size_t>(levels - 3), '[');
  payload += std::string(static_cast<std::size_t>(levels - 3), ']');
  return R"({"v":1,"messages":[{"v":1,"id":"a","type":"t","ts":1,"payload":)" + payload + "}]}";
}

}  // namespace

TEST(RemoteEnvelope, ReadsBothFormsAndQuotesTheReader) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"payload":null,"target":null,"source":null,"requestId":null,"ts":5,"type":"t","id":"i","v":1})", ""},
      {R"({"v":1,"id":"i","type":"t","ts":5,"payload":null,"extra":[1,2]})", ""},
      {R"({"v":0,"id":"i","type":"t","ts":18446744073709551615,"payload":{}})", ""},
      {R"({"v":255,"id":"i","type":"t","ts":0,"payload":1})", ""},
      {R"([1,"i","t",5,null,null,null,{}])", ""},
      {R"([1,"i","t",5,null,["mobile","p"],null,{}])", ""},
      {R"({"v":1,"id":"i","type":"t","ts":5})", "missing field `payload`"},
      {R"({"v":1,"id":"i","type":"t","payload":1})", "missing field `ts`"},
      {R"({"id":"i","type":"t","ts":5})", "missing field `v`"},
      {R"({"v":1,"id":"i","id":"j","type":"t","ts":5,"payload":1})", "duplicate field `id`"},
      {R"({"v":256,"id":"i","type":"t","ts":5,"payload":1})", "invalid value: integer `256`, expected u8"},
      {R"({"v":1,"id":"i","type":"t","ts":-1,"payload":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"v":1,"id":"i","type":"t","ts":1.5,"payload":1})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"v":1,"id":"i","type":"t","ts":5,"payload":1,"source":{"role":"mobile"}})", "missing field `deviceId`"},
      {R"([1,"i","t",5,null,null,null])", "invalid length 7, expected struct RemoteEnvelope with 8 elements"},
      {R"([1,"i","t",5,null,["mobile"],null,{}])", "invalid length 1, expected struct RemoteEndpoint with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct RemoteEnvelope"},
  };
  for (const auto& c : cases) {
    auto e = read_remote_envelope_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(e) << c.text << ": " << (e ? "" : e.error());
    } else {
      ASSERT_FALSE(e) << c.text;
      EXPECT_EQ(cause(e.error()), c.error) << c.text;
      EXPECT_NE(e.error().find(" at line 1 column "), std::string::npos) << e.error();
    }
  }
  auto e = read_remote_envelope_text(R"({"payload":null,"ts":5,"type":"t","id":"i","v":1})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.is_null());
  EXPECT_FALSE(e->requestId || e->source || e->target);
  // Values read without positions (the front-end's message argument).
  auto v = read_remote_envelope_value(vf::json::Json::parse(R"({"v":1,"id":"i","type":"t","payload":1})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "missing field `ts`");
}

TEST(RemoteEnvelope, WritesInFixedOrderLeavingOutAbsentMembers) {
  auto e = read_remote_envelope_text(R"({"extra":[1],"payload":null,"ts":5,"type":"t","id":"i","v":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(write_remote_envelope_text(*e), R"({"v":1,"id":"i","type":"t","ts":5,"payload":null})");
  e->requestId = "r";
  e->source = RemoteEndpoint{"mobile", "p"};
  e->target = RemoteEndpoint{"desktop", "d"};
  const std::string full =
      R"({"v":1,"id":"i","type":"t","ts":5,"requestId":"r","source":{"role":"mobile","deviceId":"p"},)"
      R"("target":{"role":"desktop","deviceId":"d"},"payload":null})";
  EXPECT_EQ(write_remote_envelope_text(*e), full);
  EXPECT_EQ(remote_envelope_to_value(*e), vf::json::Json::parse(full));
}

TEST(RemoteEnvelope, NewEnvelopesAndPings) {
  auto a = new_relay_envelope("t", nullptr);
  auto b = new_relay_envelope("t", nullptr);
  EXPECT_EQ(a.v, 1);
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(vf::ids::is_uuid(a.id));
  EXPECT_LE(a.ts, b.ts);
  EXPECT_GT(a.ts, 1'700'000'000'000u);

  auto bare = relay_ping_envelope(std::nullopt);
  EXPECT_EQ(bare.type, "relay.ping");
  EXPECT_FALSE(bare.source || bare.target || bare.requestId);
  auto ping = relay_ping_envelope("desk-1");
  ASSERT_TRUE(ping.source && ping.target);
  EXPECT_EQ(*ping.source, (RemoteEndpoint{"desktop", "desk-1"}));
  EXPECT_EQ(*ping.source, *ping.target);
  EXPECT_EQ(ping.payload.size(), 1u);
  EXPECT_LE(ping.payload["t"].get<std::uint64_t>(), ping.ts);
}

TEST(RemoteBatch, EncodesCompactlyAndReadsBack) {
  EXPECT_EQ(encode_relay_batch({}), R"({"v":1,"messages":[]})");
  auto e = new_relay_envelope("t", {{"k", 1}});
  const auto text = encode_relay_batch({e, e});
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"v":1,"messages":[{"v":1,)", 0), 0u);
  auto back = decode_relay_batch(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->messages.size(), 2u);
  EXPECT_EQ(write_remote_envelope_text(back->messages[1]), write_remote_envelope_text(e));
}

TEST(RemoteBatch, InboundChecksInOrder) {
  const std::string env = R"({"v":7,"id":"i","type":"t","ts":5,"payload":null})";
  struct Case {
    std::string frame;
    std::string error;  // empty: accepted
  };
  const std::string padded_ok = R"({"v":1,"messages":[]})" + std::string(kMaxRelayFrameBytes - 21, ' ');
  const Case cases[] = {
      {R"({"messages":[)" + env + R"(],"v":1,"x":{}})", ""},
      {R"([1,[)" + env + "]]  \n", ""},
      {padded_ok, ""},
      {padded_ok + " ", "Desktop relay message is too large."},
      {"{\"v\":1,\"messages\":[\"\xff\"]}", "Desktop relay sent non-UTF8 data."},
      {R"({"v":2,"messages":[]})", "Desktop relay batch version is unsupported."},
      {R"({"v":256,"messages":[]})", "Desktop relay batch decode failed: invalid value: integer `256`, expected u8"},
      {R"({"v":1.0,"messages":[]})",
       "Desktop relay batch decode failed: invalid type: floating point `1.0`, expected u8"},
      {R"({"v":1,"v":1,"messages":[]})", "Desktop relay batch decode failed: duplicate field `v`"},
      {R"({"v":1})", "Desktop relay batch decode failed: missing field `messages`"},
      {R"([1])", "Desktop relay batch decode failed: invalid length 1, expected struct RemoteBatch with 2 elements"},
      {R"({"v":1,"messages":[{"v":1,"id":"i","type":"t","ts":5}]})",
       "Desktop relay batch decode failed: missing field `payload`"},
      {R"({"v":1,"messages":[]}x)", "Desktop relay batch decode failed: trailing characters"},
      {nested(127), ""},
      {nested(128), "Desktop relay batch decode failed: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto batch = read_inbound_relay_frame(c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(batch) << c.frame.substr(0, 80) << ": " << (batch ? "" : batch.error());
    } else {
      ASSERT_FALSE(batch) << c.frame.substr(0, 80);
      EXPECT_EQ(cause(batch.error()), c.error);
    }
  }
  // The batch reader's limit reports where the reader would: at the first bracket too deep.
  auto deep = decode_relay_batch(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " +
                              std::to_string(nested(128).find(std::string(125, '[')) + 125));
}
