// The relay's records (connect input, settings and token replies) and its address rules.
#include <gtest/gtest.h>

#include "remote/internal/relay.hpp"

using namespace vf::remote;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A valid `desktop` member without the optional `lastSeenAt`; tests copy it before changing
// anything, so it stays the common starting point.
const json kDesktop = {{"deviceId", "d"}, {"name", "Desk"}, {"online", false}, {"enabled", true}};

// Folds success and failure into one string, so a single table can list accepted inputs as "ok"
// next to the error texts of refused ones.
std::string read_input(const json& value) {
  auto r = vf::json::from_value<RemoteRelayConnectInput>(value);
  return r ? "ok" : r.error();
}

}  // namespace

// Starts from the smallest accepted input and checks what absent members turn into: empty
// containers, empty optionals and a false `force`. The table then changes one thing at a time, so
// an error can be traced to that one change.
TEST(RelayRecords, ConnectInputReading) {
  const json minimal = {{"serverUrl", "https://relay"}, {"token", "t"}, {"desktop", kDesktop}};
  auto read = vf::json::from_value<RemoteRelayConnectInput>(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->syncHeaders.empty());
  EXPECT_TRUE(read->mobileDevices.empty());
  EXPECT_FALSE(read->encryptionKeypair);
  EXPECT_FALSE(read->reason);
  EXPECT_FALSE(read->force);
  EXPECT_FALSE(read->desktop.lastSeenAt);

  // Works on a copy of `minimal`, so no case sees the change made for another; an existing member
  // such as `desktop` is replaced.
  const auto with = [&](const char* key, json value) {
    json j = minimal;
    j[key] = std::move(value);
    return j;
  };
  json no_desktop = minimal;
  no_desktop.erase("desktop");
  json disabled_missing = kDesktop;
  disabled_missing.erase("enabled");
  const json phone = {{"id", "p"}, {"name", "P"}, {"status", "active"}, {"createdAt", "c"}};
  json phone_no_created = phone;
  phone_no_created.erase("createdAt");
  // Null is not the same as absent for a required member: this phone gives "invalid type", while
  // the one without `createdAt` gives "missing field".
  json phone_null_status = phone;
  phone_null_status["status"] = nullptr;

  struct Case {
    json value;
    std::string expected;  // "ok" or the start of the error
  };
  // Structs can also be read from arrays by position. There `lastSeenAt` has to be present, if
  // only as null: five elements pass and four fail, although the object form may leave it out. The
  // number in a length error is not simply the array's size: two elements for the connect input
  // are reported as length 3.
  const std::vector<Case> cases = {
      {no_desktop, "missing field `desktop`"},
      {with("desktop", disabled_missing), "missing field `enabled`"},
      {with("encryptionKeypair", nullptr), "ok"},
      {with("encryptionKeypair", {{"publicKey", "a"}}), "missing field `privateKey`"},
      {with("syncHeaders", {{"x", 1}}), "invalid type"},
      {with("syncHeaders", json::object()), "ok"},
      {with("mobileDevices",
            json::array({phone, {{"extra", true}, {"id", "q"}, {"name", "Q"}, {"status", "s"}, {"createdAt", "c"}}})),
       "ok"},
      {with("mobileDevices", json::array({phone_no_created})), "missing field `createdAt`"},
      {with("mobileDevices", json::array({phone_null_status})), "invalid type"},
      {with("force", "true"), "invalid type"},
      {with("desktop", json::array({"d", "Desk", false, true, nullptr})), "ok"},
      {with("desktop", json::array({"d", "Desk", false, true})),
       "invalid length 4, expected struct RemoteDesktopSummary with 5 elements"},
      {json::array({"https://relay", "t"}),
       "invalid length 3, expected struct RemoteRelayConnectInput with 8 elements"},
  };
  for (const auto& c : cases) {
    const auto got = read_input(c.value);
    // Compares just as many characters as the case gives, so an entry may leave off the tail of a
    // long message. A shorter result still fails, since substr then returns less than `expected`.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.value;
  }
}

// Absent optionals must be written as null, not dropped. Comparing the dumped text also pins the
// order of the members, which a comparison of plain json objects would ignore.
TEST(RelayRecords, PhonesAreWrittenWithEveryMember) {
  RemoteMobileDeviceSummary phone{"p", "P", std::nullopt, "key", "active", "c", std::nullopt, std::nullopt};
  EXPECT_EQ(
      mobile_devices_value({phone}).dump(),
      R"([{"id":"p","name":"P","installId":null,"encryptionPublicKey":"key","status":"active","createdAt":"c","lastSeenAt":null,"revokedAt":null}])");
}

// Reads replies from text, because some of the rules exist only there: what may follow the
// document, and a name given twice. The unknown members `x` and `z` must not make a reply fail.
TEST(RelayRecords, SettingsAndTokenReplies) {
  auto settings = vf::json::from_text<RemoteDesktopSettingsResponse>(
      R"({"desktop":{"deviceId":"d","name":"n","online":true,"enabled":true,"x":{"y":1}},"mobileDevices":[],"z":1})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->mobileDevices.empty());
  // rfind with position 0 finds a match only at the start, so this is a prefix test. The list may
  // be empty, as above, but it may not be missing.
  EXPECT_EQ(vf::json::from_text<RemoteDesktopSettingsResponse>(
                R"({"desktop":{"deviceId":"d","name":"n","online":true,"enabled":true}})")
                .error()
                .rfind("missing field `mobileDevices`", 0),
            0u);
  EXPECT_EQ(vf::json::from_text<RemoteDesktopSettingsResponse>(R"({"desktop":null,"mobileDevices":[]})")
                .error()
                .rfind("invalid type", 0),
            0u);
  // White space after the document is accepted; a second document after it, as in the next check,
  // is not.
  EXPECT_TRUE(vf::json::from_text<RemoteDesktopTokenResponse>("{\"websocketUrl\":\"wss://x\"}\n"));
  EXPECT_FALSE(vf::json::from_text<RemoteDesktopTokenResponse>(R"({"websocketUrl":"wss://x"} {})"));
  // Needs the text reader: an already parsed json object holds one value per name, so the
  // repetition would be gone before it could be refused.
  EXPECT_EQ(vf::json::from_text<RemoteDesktopTokenResponse>(R"({"websocketUrl":"a","websocketUrl":"b"})")
                .error()
                .rfind("duplicate field `websocketUrl`", 0),
            0u);
}

TEST(RelayRecords, ApiAddresses) {
  struct Case {
    const char* server;
    const char* path;
    std::string expected;
  };
  // The base path is kept with or without its closing slash, outer spaces are trimmed and the
  // default port 443 is dropped. User info is refused even when it is a password alone. A path
  // starting with two slashes would name another host when resolved against the base, so it must
  // fail as well.
  const std::vector<Case> cases = {
      {"https://relay.example", "api/app/remote/desktop", "https://relay.example/api/app/remote/desktop"},
      {" https://relay.example:443/base ", "api/app/remote/desktop",
       "https://relay.example/base/api/app/remote/desktop"},
      {"https://relay.example/base/", "api/app/remote/desktop/token",
       "https://relay.example/base/api/app/remote/desktop/token"},
      {"http://relay.example", "api", "This desktop relay connection is not secure."},
      {"https://user@relay.example", "api", "Invalid desktop relay URL."},
      {"https://:pw@relay.example", "api", "Invalid desktop relay URL."},
      {"not a url", "api", "Invalid desktop relay URL."},
      {"https://relay.example", "//evil.example/api", "Invalid desktop relay URL."},
  };
  for (const auto& c : cases) {
    auto r = resolve_relay_api_url(c.server, c.path);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.server << " + " << c.path;
  }
}

TEST(RelayRecords, SocketAddressCheck) {
  struct Case {
    const char* socket;
    const char* server;
    std::string expected;
  };
  // Both addresses are brought to one form before they are compared: https becomes wss, the host
  // is lower-cased and port 443 is dropped, so `RELAY.example:443` matches `relay.example`. Port
  // 8443 or another host does not match. A relative address such as `/ws` is refused, not resolved
  // against the server.
  const std::vector<Case> cases = {
      {"https://relay.example/ws?t=1", "https://relay.example/", "wss://relay.example/ws?t=1"},
      {"wss://RELAY.example:443/ws", "https://relay.example", "wss://relay.example/ws"},
      {"wss://relay.example:8443/ws", "https://relay.example",
       "Desktop relay websocket URL does not match the configured service."},
      {"wss://other.example/ws", "https://relay.example",
       "Desktop relay websocket URL does not match the configured service."},
      {"ws://relay.example/ws", "https://relay.example", "This desktop relay connection is not secure."},
      {"/ws", "https://relay.example", "Invalid desktop relay websocket URL."},
      {"wss://u:p@relay.example/ws", "https://relay.example", "Invalid desktop relay websocket URL."},
      {"wss://relay.example/ws", "http://relay.example", "This desktop relay connection is not secure."},
      {"wss://relay.example/ws", "::", "Invalid desktop relay URL."},
  };
  for (const auto& c : cases) {
    auto r = check_relay_websocket_url(c.socket, c.server);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.socket;
  }
}

// With the default timings the delay is 1000 ms times 2 to the power n, cut at 30000: n = 4 gives
// 16000, and n = 5 would give 32000 and is cut.
TEST(RelayRecords, BackoffDoublesToItsCap) {
  RelayTimings t;
  std::vector<long> got;
  // 40 and the largest 32-bit value are there because a plain shift by that many bits would
  // overflow; the result has to stay at the cap.
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 40u, 4294967295u}) got.push_back(relay_backoff(n, t).count());
  EXPECT_EQ(got, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}));
}
