// The direct-connection host against real peers: npm `ws`, python3-websockets and curl.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frames_testkit.hpp"
#include "page_sink.hpp"
#include "remote/internal/direct_host.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/wait_testkit.hpp"

using namespace vf::remote;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Runs the npm peer as a client of `url` in the background; its lines when it ends.
std::future<std::vector<json>> ws_client(const std::string& url, const json& options) {
  const std::string cmd = "node " + std::string(VF_REMOTE_NODE_DIR) + "/ws_peer.mjs client '" + url + "' '" +
                          options.dump() + "'";
  return std::async(std::launch::async, [cmd] { return json_lines(vf::testkit::run_capture(cmd)); });
}

std::string curl_status(std::uint16_t port, const std::string& args) {
  return vf::testkit::run_capture("curl -s -o /dev/null -m 5 -w '%{http_code}' " + args +
                                  " http://127.0.0.1:" + std::to_string(port));
}

const std::string kUpgrade =
    "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
    "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";

struct DirectHostFixture : ::testing::Test {
  std::shared_ptr<vf::ipc::RecordingEventSink> events = std::make_shared<vf::ipc::RecordingEventSink>();
  DirectHostLimits limits = [] {
    DirectHostLimits l;
    l.close_timeout = 1500ms;
    l.handshake_timeout = 1500ms;
    return l;
  }();
  RemoteDirectState state{events, limits};
  std::uint16_t port = 0;
  std::string url;

  void SetUp() override {
    auto started = state.host_start(0);
    ASSERT_TRUE(started) << started.error();
    port = *started;
    url = "ws://127.0.0.1:" + std::to_string(port) + std::string(kDirectHostRoute);
  }
};

}  // namespace

TEST_F(DirectHostFixture, StartStatusAndStop) {
  EXPECT_NE(port, 0);
  EXPECT_EQ(state.host_status(), port);
  EXPECT_EQ(state.host_start(1), port);  // a running host keeps its port
  RemoteDirectState other(events, limits);
  auto taken = other.host_start(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().rfind("Could not listen on port " + std::to_string(port) + ": ", 0), 0u) << taken.error();
  EXPECT_EQ(other.host_status(), std::nullopt);
  state.host_stop();
  state.host_stop();
  EXPECT_EQ(state.host_status(), std::nullopt);
  EXPECT_EQ(state.host_send(1, "x").error(), kConnectionNotOpen);
  state.host_close(77);  // never issued: no error
}

TEST_F(DirectHostFixture, AnswersOnlyOriginFreeUpgradesOnTheRoute) {
  const std::string route = std::string(kDirectHostRoute);
  EXPECT_EQ(curl_status(port, "").substr(0, 3), "404");
  EXPECT_EQ(vf::testkit::run_capture(
                "curl -s -o /dev/null -m 5 -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/other"),
            "404");
  auto at_route = [&](const std::string& args) {
    return vf::testkit::run_capture("curl -s -o /dev/null -m 2 -w '%{http_code}' " + args +
                                    " http://127.0.0.1:" + std::to_string(port) + route);
  };
  EXPECT_EQ(at_route("-X POST"), "405");
  EXPECT_EQ(at_route(kUpgrade + "-H 'Origin: http://example.test'"), "403");
  EXPECT_EQ(at_route(kUpgrade + "-H 'Origin;'"), "403");  // an empty Origin counts
  EXPECT_EQ(at_route(kUpgrade).substr(0, 3), "101");
  EXPECT_EQ(at_route("").substr(0, 1), "4");  // not an upgrade: the WebSocket layer's refusal

  // npm ws with an origin is refused; without one it connects.
  auto refused = ws_client(url, {{"origin", "http://127.0.0.1"}}).get();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0], (json{{"status", 403}}));
  // Only curl's 101 registered a connection, and none with an Origin did.
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:connected", 1));
  EXPECT_EQ(events->count("veldra-orlix-remote-host:connected"), 1u);
}

TEST_F(DirectHostFixture, PipesTextBothWaysAndClosesAfterQueuedTexts) {
  auto peer = ws_client(url, {{"binary", true}, {"send", {"hello", "second"}}});
  auto connected = events->wait_for("veldra-orlix-remote-host:connected");
  ASSERT_TRUE(connected);
  const auto id = (*connected)["connectionId"].get<std::uint64_t>();
  EXPECT_EQ(id, 1u);
  // The peer's address comes with the connection, for the list of connected devices.
  EXPECT_TRUE((*connected).value("remoteAddress", std::string()).starts_with("127.0.0.1:")) << connected->dump();
  auto second = events->wait_for("veldra-orlix-remote-host:message", 2);
  ASSERT_TRUE(second);
  auto messages = events->payloads("veldra-orlix-remote-host:message");
  ASSERT_EQ(messages.size(), 2u);  // the binary message made none
  EXPECT_EQ(messages[0], (json{{"connectionId", 1}, {"data", "hello"}}));
  EXPECT_EQ(messages[1]["data"], "second");

  ASSERT_TRUE(state.host_send(id, "reply-1"));
  ASSERT_TRUE(state.host_send(id, "reply-2"));
  state.host_close(id);
  EXPECT_EQ(state.host_send(id, "late").error(), kConnectionNotOpen);
  const auto lines = peer.get();
  ASSERT_EQ(lines.size(), 4u) << json(lines).dump();
  EXPECT_EQ(lines[1]["message"], "reply-1");
  EXPECT_EQ(lines[2]["message"], "reply-2");
  EXPECT_EQ(lines[3], (json{{"close", 1005}}));  // a close frame without a code
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-host:closed"), (json{{"connectionId", 1}, {"written", 2}}));
}

// A text over the reader's limit ends the connection with 1009 and no message event: an unpaired
// peer's limit is a pairing request's length, a paired peer's the full message limit.
TEST_F(DirectHostFixture, OversizeTextEndsTheConnectionWithoutAnEvent) {
  const std::string message = "veldra-orlix-remote-host:message";
  std::size_t connections = 0;
  std::size_t texts = 0;
  for (const bool paired : {false, true}) {
    const std::size_t limit = paired ? kDirectMaxMessageBytes : limits.unpaired_message_max;
    for (const std::size_t size : {limit, limit + 1}) {
      SCOPED_TRACE((paired ? "paired, " : "unpaired, ") + std::to_string(size));
      auto peer = ws_client(url, {{"bigText", size}, {"afterMessage", paired}, {"close", size == limit}});
      auto connected = events->wait_for("veldra-orlix-remote-host:connected", ++connections);
      ASSERT_TRUE(connected);
      if (paired) {
        ASSERT_TRUE(state.host_send((*connected)["connectionId"].get<std::uint64_t>(), "paired", true));
      }
      const auto lines = peer.get();
      ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed", connections));
      if (size == limit) {
        ASSERT_EQ(events->count(message), ++texts);
        EXPECT_EQ(events->payloads(message).back()["data"].get<std::string>().size(), limit);
      } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (json{{"close", 1009}})) << json(lines).dump();
        EXPECT_EQ(events->count(message), texts);
      }
    }
  }
}

// An unpaired peer's text over 4 KiB is judged once it can be. Sent right after the pairing code,
// before the page's answer can reach the peer, it waits unread until the page has answered the code,
// and is read whole then, the peer being paired; with no text before it (the code after it) it ends
// the connection with 1009 at once; and a greeting the page leaves unanswered does not hold back the
// code after it.
TEST_F(DirectHostFixture, ATextOver4KiBRightAfterTheCodeIsReadOnceThePageHasPairedThePeer) {
  const std::string message = "veldra-orlix-remote-host:message";
  const std::string code = "code:123456";
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool paired;
  };
  for (const Case& c : {Case{"the code, then at once 5,000 bytes", {code, big}, true},
                        Case{"5,000 bytes, then the code", {big, code}, false},
                        Case{"a greeting, then the code", {"hello", code}, true}}) {
    SCOPED_TRACE(c.name);
    events->clear();
    auto peer = ws_client(url, {{"send", c.texts}, {"timeoutMs", 8000}});
    auto connected = events->wait_for("veldra-orlix-remote-host:connected");
    ASSERT_TRUE(connected);
    const auto id = (*connected)["connectionId"].get<std::uint64_t>();
    if (c.paired) {
      // The page pairs the peer once it has its code, a while after it came, as the window's page does
      // (the peer's next text has reached the host by then).
      const auto at = static_cast<std::size_t>(std::find(c.texts.begin(), c.texts.end(), code) - c.texts.begin());
      ASSERT_TRUE(events->wait_for(message, at + 1));
      if (c.texts.back() == big) {
        // The long text has come and waits, unread past its first 4 KiB, for the page's answer.
        ASSERT_TRUE(vf::testkit::wait_until([&] { return state.long_texts_waiting() == 1; }, 5s));
      }
      ASSERT_TRUE(state.host_send(id, "paired", true));
      ASSERT_TRUE(events->wait_for(message, c.texts.size()));
      std::vector<std::string> taken;
      for (const auto& p : events->payloads(message)) taken.push_back(p["data"]);
      EXPECT_EQ(taken, c.texts);
      EXPECT_EQ(events->count("veldra-orlix-remote-host:closed"), 0u);
      state.host_close(id);
    }
    const auto lines = peer.get();
    ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed"));
    ASSERT_FALSE(lines.empty());
    if (c.paired) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& l) {
        return l.value("message", "") == "paired";
      })) << json(lines).dump();
      EXPECT_EQ(lines.back(), (json{{"close", 1005}}));
    } else {
      EXPECT_EQ(lines.back(), (json{{"close", 1009}})) << json(lines).dump();
      EXPECT_EQ(events->count(message), 0u);
    }
  }
}

TEST_F(DirectHostFixture, StopClosesPeersAndIdsNeverRepeatAcrossRuns) {
  // python3-websockets as the peer: it waits to be closed.
  const std::string py =
      "import asyncio, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('" +
      url +
      "') as ws:\n"
      "        await ws.send('py')\n"
      "        try:\n"
      "            await ws.recv()\n"
      "        except websockets.ConnectionClosed as e:\n"
      "            print('closed', e.rcvd.code if e.rcvd else None)\n"
      "asyncio.run(asyncio.wait_for(main(), 10))\n";
  vf::testkit::ScratchDir dir;
  vf::testkit::write_text(dir / "peer.py", py);
  auto peer = std::async(std::launch::async, [cmd = "/usr/bin/python3 " + (dir / "peer.py").string()] {
    return vf::testkit::run_capture(cmd);
  });
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:message"));
  state.host_stop();
  EXPECT_EQ(state.host_send(1, "x").error(), kConnectionNotOpen);
  EXPECT_EQ(peer.get(), "closed 1005\n");
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed"));
  EXPECT_NE(curl_status(port, "").substr(0, 3), "404");  // the listener is gone

  auto again = state.host_start(0);
  ASSERT_TRUE(again);
  auto next = ws_client("ws://127.0.0.1:" + std::to_string(*again) + std::string(kDirectHostRoute), {{"close", true}});
  auto connected = events->wait_for("veldra-orlix-remote-host:connected", 2);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["connectionId"], 2);
  next.get();
}

TEST_F(DirectHostFixture, PeerThatNeverAnswersTheCloseIsDroppedAfterTheTimeOut) {
  // A raw socket that completes the handshake, then neither reads nor answers.
  const std::string py =
      "import socket, sys, time\n"
      "s = socket.create_connection(('127.0.0.1', " +
      std::to_string(port) +
      "))\n"
      "s.sendall(b'GET " +
      std::string(kDirectHostRoute) +
      " HTTP/1.1\\r\\nHost: x\\r\\nConnection: Upgrade\\r\\n"
      "Upgrade: websocket\\r\\nSec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n')\n"
      "print(s.recv(12).decode())\n"
      "sys.stdout.flush()\n"
      "time.sleep(3)\n";
  vf::testkit::ScratchDir dir;
  vf::testkit::write_text(dir / "silent.py", py);
  auto peer = std::async(std::launch::async, [cmd = "/usr/bin/python3 " + (dir / "silent.py").string()] {
    return vf::testkit::run_capture(cmd);
  });
  auto connected = events->wait_for("veldra-orlix-remote-host:connected");
  ASSERT_TRUE(connected);
  const auto started = std::chrono::steady_clock::now();
  state.host_close((*connected)["connectionId"].get<std::uint64_t>());
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed", 1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(peer.get().substr(0, 12), "HTTP/1.1 101");
}

namespace {

// A host of `limits` on loopback whose connections the test answers itself; `connect()` opens one
// more npm `ws` peer and gives the connection's id.
struct LoopbackHost {
  std::shared_ptr<vf::ipc::RecordingEventSink> events = std::make_shared<vf::ipc::RecordingEventSink>();
  RemoteDirectState state;
  std::uint16_t port = 0;
  std::string url;
  std::vector<std::future<std::vector<json>>> peers;

  explicit LoopbackHost(DirectHostLimits limits) : state(events, on_loopback(std::move(limits))) {
    auto started = state.host_start(0);
    EXPECT_TRUE(started) << started.error();
    port = started.value_or(0);
    url = "ws://127.0.0.1:" + std::to_string(port) + std::string(kDirectHostRoute);
  }
  static DirectHostLimits on_loopback(DirectHostLimits l) {
    l.bind_address = "127.0.0.1";
    return l;
  }
  // The id of the n-th connection.
  std::uint64_t connected(std::size_t n) const {
    auto c = events->wait_for("veldra-orlix-remote-host:connected", n);
    EXPECT_TRUE(c) << n;
    return c ? events->payloads("veldra-orlix-remote-host:connected")[n - 1]["connectionId"].get<std::uint64_t>() : 0;
  }
  std::uint64_t connect() {
    peers.push_back(ws_client(url, {{"timeoutMs", 8000}}));
    return connected(peers.size());
  }
  // The connections the host has ended so far, in order.
  std::vector<std::uint64_t> ended() const {
    std::vector<std::uint64_t> out;
    for (const auto& p : events->payloads("veldra-orlix-remote-host:closed")) out.push_back(p["connectionId"]);
    return out;
  }
};

}  // namespace

// At its cap the host makes room for a newcomer by ending, in this order, a connection the page has
// refused (answered and not paired), then the oldest one it has sent nothing; a paired connection
// is never ended for room, and with only those the newcomer is refused.
TEST(DirectHostCap, ANewPeerTakesTheSlotOfARefusedThenAnUnansweredOneNeverAPairedOne) {
  DirectHostLimits limits;
  limits.max_connections = 3;
  limits.unpaired_per_address = 8;
  LoopbackHost host(limits);
  const auto paired = host.connect();
  ASSERT_TRUE(host.state.host_send(paired, "paired", true));
  const auto refused = host.connect();
  ASSERT_TRUE(host.state.host_send(refused, "wrong code"));
  const auto idle = host.connect();
  const auto fourth = host.connect();
  ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 1));
  EXPECT_EQ(host.ended(), (std::vector<std::uint64_t>{refused}));
  EXPECT_EQ(host.state.host_send(refused, "x").error(), kConnectionNotOpen);
  const auto fifth = host.connect();
  ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 2));
  EXPECT_EQ(host.ended(), (std::vector<std::uint64_t>{refused, idle}));

  ASSERT_TRUE(host.state.host_send(fourth, "paired", true));
  ASSERT_TRUE(host.state.host_send(fifth, "paired", true));
  const auto turned_away = ws_client(host.url, {{"timeoutMs", 8000}}).get();
  EXPECT_TRUE(std::none_of(turned_away.begin(), turned_away.end(), [](const json& l) { return l.contains("open"); }))
      << json(turned_away).dump();
  EXPECT_EQ(host.events->count("veldra-orlix-remote-host:connected"), 5u);
  for (const std::size_t ended : {1, 2})  // ended, not closed by the page
    EXPECT_EQ(host.peers[ended].get().back(), (json{{"close", 1006}})) << ended;
  host.state.host_stop();
  for (const std::size_t kept : {0, 3, 4}) EXPECT_EQ(host.peers[kept].get().back(), (json{{"close", 1005}})) << kept;
}

// Below the cap, an address holds a few connections the page has not paired: its newcomer takes the
// place of its own oldest refused one first. Its paired connections do not count.
TEST(DirectHostCap, AnAddressHoldsAFewUnpairedConnectionsBesideItsPairedOnes) {
  DirectHostLimits limits;
  limits.unpaired_per_address = 2;
  LoopbackHost host(limits);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(host.state.host_send(host.connect(), "paired", true));
  const auto idle = host.connect();
  const auto refused = host.connect();
  ASSERT_TRUE(host.state.host_send(refused, "wrong code"));
  const auto newcomer = host.connect();
  ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 1));
  EXPECT_EQ(host.ended(), (std::vector<std::uint64_t>{refused}));
  host.connect();
  ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 2));
  EXPECT_EQ(host.ended(), (std::vector<std::uint64_t>{refused, idle}));
  ASSERT_TRUE(host.state.host_send(newcomer, "still open"));
  host.state.host_stop();
  for (auto& peer : host.peers) peer.get();
}

namespace {

// A host on loopback whose page holds what it is handed until the test lets it take it, and one npm
// peer flooding it with `count` texts of `size` bytes, once the page has paired it when `paired`.
struct FloodedHost {
  std::shared_ptr<vf::testkit::PageSink> page = std::make_shared<vf::testkit::PageSink>();
  RemoteDirectState state{page, [] {
                            DirectHostLimits l;
                            l.bind_address = "127.0.0.1";
                            return l;
                          }()};
  std::future<std::vector<json>> peer;
  bool up = false;

  FloodedHost(bool paired, std::size_t count, std::size_t size) {
    auto port = state.host_start(0);
    if (!port) return;
    peer = ws_client("ws://127.0.0.1:" + std::to_string(*port) + std::string(kDirectHostRoute),
                     {{"flood", {{"count", count}, {"size", size}}}, {"afterMessage", paired}, {"timeoutMs", 30000}});
    if (page->wait_count("veldra-orlix-remote-host:connected", 1) != 1) return;
    const auto id = page->payloads("veldra-orlix-remote-host:connected")[0]["connectionId"].get<std::uint64_t>();
    up = !paired || state.host_send(id, "paired", true);
  }
};

const std::string kHostMessage = "veldra-orlix-remote-host:message";

}  // namespace

// A peer writing faster than the page takes its texts is read no further: the host holds a few
// texts of an unpaired peer, a few hundred KiB of a paired one's, and reads on as the page takes
// them, every text whole and in order.
TEST(DirectHostPace, APeerIsReadOnlyAsFastAsThePageTakesItsTexts) {
  struct Case {
    bool paired;
    std::size_t size;
    std::size_t count;
    std::size_t held;  // texts read while the page takes none
  };
  for (const Case c : {Case{false, 10, 40, 8}, Case{true, 100000, 40, 3}, Case{true, 1000, 400, 263}}) {
    SCOPED_TRACE((c.paired ? "paired, " : "unpaired, ") + std::to_string(c.size));
    FloodedHost host(c.paired, c.count, c.size);
    ASSERT_TRUE(host.up);
    auto& page = host.page;
    EXPECT_EQ(page->settled_count(kHostMessage, c.held), c.held);
    ASSERT_TRUE(page->take_until(kHostMessage, c.count));
    const auto texts = page->payloads(kHostMessage);
    ASSERT_EQ(texts.size(), c.count);
    for (std::size_t n = 0; n < c.count; ++n) {
      const auto data = texts[n]["data"].get<std::string>();
      EXPECT_EQ(data.size(), c.size);
      EXPECT_EQ(data.substr(0, data.find(':')), std::to_string(n));
    }
    host.state.host_stop();
    const auto lines = host.peer.get();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.contains("written"); }),
              static_cast<std::ptrdiff_t>(c.count));
    page->take_all();
  }
}

// Once its window is full, the reader reads on as soon as the page has taken a text that makes room
// again, and only as far as the window goes. Both bounds: an unpaired peer's 8 texts, a paired
// peer's 256 KiB (texts of 1,000 bytes: one taken is room for one more).
TEST(DirectHostPace, AFullWindowIsReadOnAsSoonAsThePageTakesAText) {
  struct Case {
    bool paired;
    std::size_t size;
    std::size_t held;  // texts read while the page takes none
  };
  for (const Case c : {Case{false, 10, 8}, Case{true, 1000, 263}}) {
    SCOPED_TRACE(c.paired ? "paired" : "unpaired");
    FloodedHost host(c.paired, 3 * c.held, c.size);
    ASSERT_TRUE(host.up);
    auto& page = host.page;
    ASSERT_EQ(page->settled_count(kHostMessage, c.held), c.held);
    for (std::size_t n = 1; n <= 3; ++n) {
      page->take(kHostMessage, 1);
      EXPECT_EQ(page->settled_count(kHostMessage, c.held + n), c.held + n) << "after " << n << " taken";
    }
    host.state.host_stop();
    page->take_all();
    host.peer.get();
  }
}

namespace {

// The process's open descriptors.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

// A peer that writes more than the page has taken and then leaves (its end of the stream, no close
// frame): a stranger's connection ends within a second or so although the page takes nothing, its
// socket freed, "closed" the last of what the page hears of it; a paired peer's connection keeps
// every text its peer sent before its end and ends once the page has taken them.
TEST(DirectHostPace, APeerThatLeavesWhileThePageIsBehindEndsAStrangerAtOnceAPairedOneAfterItsTexts) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  struct Case {
    bool paired;
    std::size_t count;
    std::size_t size;
  };
  for (const Case c : {Case{false, 20, 10}, Case{true, 40, 20000}}) {
    SCOPED_TRACE(c.paired ? "paired" : "unpaired");
    auto page = std::make_shared<vf::testkit::PageSink>();
    DirectHostLimits limits;
    limits.bind_address = "127.0.0.1";
    RemoteDirectState state{page, limits};
    auto port = state.host_start(0);
    ASSERT_TRUE(port) << port.error();
    const std::size_t before = open_descriptors();
    std::promise<std::uint64_t> id;
    auto connected = id.get_future();
    std::thread peer([&] {
      net::io_context io;
      beast::websocket::stream<beast::tcp_stream> ws(io);
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).connect({net::ip::make_address_v4("127.0.0.1"), *port}, ec);
      if (!ec) ws.handshake("127.0.0.1", std::string(kDirectHostRoute), ec);
      if (ec) return;
      if (c.paired) {
        ws.write(net::buffer(std::string("code")), ec);
        const auto n = page->wait_count("veldra-orlix-remote-host:connected", 1);
        const auto which = n ? page->payloads("veldra-orlix-remote-host:connected")[0]["connectionId"] : json(0);
        (void)state.host_send(which.get<std::uint64_t>(), "paired", true);
        beast::flat_buffer answer;
        ws.read(answer, ec);
      }
      for (std::size_t n = 0; !ec && n < c.count; ++n) {
        const std::string head = std::to_string(n) + ":";
        ws.write(net::buffer(head + std::string(c.size - head.size(), 'x')), ec);
      }
      beast::get_lowest_layer(ws).socket().close(ec);  // gone, without a close frame
    });
    const std::string closed = "veldra-orlix-remote-host:closed";
    if (!c.paired) {
      // The page takes nothing; the stranger's 8 texts are all it was handed.
      EXPECT_EQ(page->wait_count(closed, 1, 3s), 1u) << "the stranger's connection did not end";
      peer.join();
      EXPECT_EQ(page->payloads(kHostMessage).size(), 8u);
      EXPECT_TRUE(vf::testkit::wait_until([&] { return open_descriptors() <= before; }, 3s))
          << open_descriptors() << " descriptors, " << before << " before";
    } else {
      // The page takes a text now and then, slower than the reader looks for the peer's end.
      std::this_thread::sleep_for(1s);
      while (page->payloads(kHostMessage).size() < c.count + 1 && page->payloads(closed).empty()) {
        page->take(kHostMessage, 4);
        std::this_thread::sleep_for(300ms);
      }
      peer.join();
      page->take_until(closed, 1);
      const auto texts = page->payloads(kHostMessage);
      ASSERT_EQ(texts.size(), c.count + 1);  // the code, then every text
      for (std::size_t n = 0; n < c.count; ++n)
        EXPECT_EQ(texts[n + 1]["data"].get<std::string>().substr(0, std::to_string(n).size() + 1),
                  std::to_string(n) + ":");
      EXPECT_EQ(page->payloads(closed).size(), 1u);
    }
    page->take_all();
    state.host_stop();
  }
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

tcp::endpoint from(int last_octet) { return {net::ip::make_address_v4("127.0.0." + std::to_string(last_octet)), 0}; }
tcp::endpoint from(const std::string& address) { return {net::ip::make_address_v4(address), 0}; }

const std::string kOwnersCode = "owner's code";
const std::string kWrongCode = "code:000000";

// Strangers from 127.0.0.2 on, `per_address` sockets from each of `addresses` addresses, each
// connecting again as soon as its connection ends. What each does once connected:
enum class Stranger {
  TcpOnly,    // never sends a byte
  Silent,     // upgrades and sends nothing
  NotACode,   // upgrades and sends one text that is no pairing code
  WrongCode,  // upgrades, sends one wrong code and stays until it is closed
  Swarm,      // upgrades, sends 8 short texts and closes, again at once
};

class Crowd {
 public:
  Crowd(std::uint16_t port, int addresses, int per_address, Stranger kind)
      : host_(net::ip::make_address_v4("127.0.0.1"), port) {
    for (int n = 0; n < addresses * per_address; ++n)
      net::co_spawn(io_, peer(from(2 + n % addresses), kind), net::detached);
    for (int n = 0; n < 2; ++n) threads_.emplace_back([this] { io_.run(); });
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    stop_ = true;
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::size_t connects() const { return connects_; }

 private:
  net::awaitable<void> peer(tcp::endpoint local, Stranger kind) {
    while (!stop_) {
      beast::websocket::stream<beast::tcp_stream> ws(io_);
      auto& socket = beast::get_lowest_layer(ws).socket();
      boost::system::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(local, ec);
      if (!ec) co_await socket.async_connect(host_, net::redirect_error(net::use_awaitable, ec));
      if (ec) continue;
      ++connects_;
      if (kind == Stranger::TcpOnly) {
        char byte;
        co_await socket.async_read_some(net::buffer(&byte, 1), net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      const std::string route(kDirectHostRoute);
      const std::string text = kind == Stranger::WrongCode ? kWrongCode : "hello";
      if (kind == Stranger::Swarm) {
        auto timeouts = beast::websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = 5s;
        ws.set_option(timeouts);
      }
      co_await ws.async_handshake("127.0.0.1", route, net::redirect_error(net::use_awaitable, ec));
      const int texts = kind == Stranger::Swarm ? 8 : kind == Stranger::Silent ? 0 : 1;
      for (int n = 0; !ec && n < texts; ++n)
        co_await ws.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
      if (kind == Stranger::Swarm) {
        if (!ec)
          co_await ws.async_close(beast::websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      beast::flat_buffer buffer;
      while (!ec) co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    }
  }

  net::io_context io_;
  tcp::endpoint host_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connects_{0};
  std::vector<std::thread> threads_;
};

// The page's part, as the page plays it: pairs the device that sends the owner's code, refuses a
// wrong code and keeps that connection, closes a peer that sends anything else, and closes each
// connection still unpaired at its pairing deadline. With `per_event`, it takes events as the window's
// page does, on a thread of its own: what has come, up to 256 events at a time, each costing that
// long, and says so once it has run them all.
class PageStandIn final : public vf::ipc::EventSink {
 public:
  PageStandIn(RemoteDirectState*& state, std::chrono::milliseconds deadline,
              std::chrono::microseconds per_event = std::chrono::microseconds(0))
      : state_(state), deadline_(deadline), per_event_(per_event) {}
  ~PageStandIn() override { stop(); }
  PageStandIn(const PageStandIn&) = delete;
  PageStandIn& operator=(const PageStandIn&) = delete;

  void start() {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        std::vector<std::uint64_t> due;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = deadlines_.begin(); it != deadlines_.end();) {
          if (it->second > now) {
            ++it;
            continue;
          }
          due.push_back(it->first);
          it = deadlines_.erase(it);
        }
        lock.unlock();
        for (auto id : due) state_->host_close(id);
        lock.lock();
        changed_.wait_for(lock, 20ms, [this] { return stopping_; });
      }
    });
    if (per_event_.count() > 0) page_ = std::thread([this] { take_events(); });
  }
  // Before the host goes. What the page had not taken is dropped, as a page that has gone drops it
  // (a drop may hand over further events: those are dropped at once).
  void stop() {
    std::deque<Event> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (page_.joinable()) page_.join();
    {
      std::lock_guard lock(mutex_);
      dropped.swap(inbox_);
    }
    for (auto& e : dropped)
      if (e.taken) e.taken();
  }

  // The events the page has run.
  std::size_t handled() const { return handled_.load(); }

  void emit_json(std::string_view event, std::string payload) override {
    emit_json_taken(event, std::move(payload), {});
  }
  void emit_json_taken(std::string_view event, std::string payload, std::function<void()> taken) override {
    if (per_event_.count() > 0) {
      std::unique_lock lock(mutex_);
      if (!stopping_) {
        inbox_.push_back({std::string(event), std::move(payload), std::move(taken)});
        lock.unlock();
        changed_.notify_all();
        return;
      }
    } else {
      handle(event, payload);
    }
    if (taken) taken();
  }

 private:
  struct Event {
    std::string name;
    std::string payload;
    std::function<void()> taken;
  };

  void take_events() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
      std::vector<Event> batch;
      while (!inbox_.empty() && batch.size() < 256) {
        batch.push_back(std::move(inbox_.front()));
        inbox_.pop_front();
      }
      lock.unlock();
      for (const auto& e : batch) handle(e.name, e.payload);
      std::this_thread::sleep_for(per_event_ * batch.size());
      for (auto& e : batch)
        if (e.taken) e.taken();
      lock.lock();
    }
  }

  void handle(std::string_view event, const std::string& payload) {
    ++handled_;
    const auto p = json::parse(payload);
    const auto id = p["connectionId"].get<std::uint64_t>();
    if (event == "veldra-orlix-remote-host:connected") {
      std::lock_guard lock(mutex_);
      deadlines_[id] = std::chrono::steady_clock::now() + deadline_;
      return;
    }
    if (event != "veldra-orlix-remote-host:message") return;
    const auto data = p["data"].get<std::string>();
    if (data == kOwnersCode) {
      {
        std::lock_guard lock(mutex_);
        deadlines_.erase(id);
      }
      (void)state_->host_send(id, "paired", true);
    } else if (data.starts_with("code:")) {
      (void)state_->host_send(id, R"({"type":"veldra-fenn.pair-refused"})");
    } else {
      state_->host_close(id);
    }
  }

  std::atomic<std::size_t> handled_{0};
  RemoteDirectState*& state_;
  const std::chrono::milliseconds deadline_;
  const std::chrono::microseconds per_event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> deadlines_;
  std::deque<Event> inbox_;
  bool stopping_ = false;
  std::thread watcher_;
  std::thread page_;
};

struct OwnerTry {
  std::string outcome;  // "paired", or why not
  std::chrono::milliseconds took{0};
};

// The owner's device, from an address of its own on a slow network (100 ms between its TCP connect
// and its upgrade request): sends its code and waits for the answer.
OwnerTry owner_try(std::uint16_t port, const tcp::endpoint& local) {
  net::io_context io;
  OwnerTry result{"no answer in time"};
  const auto started = std::chrono::steady_clock::now();
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        beast::websocket::stream<beast::tcp_stream> ws(io);
        auto& stream = beast::get_lowest_layer(ws);
        boost::system::error_code ec;
        stream.socket().open(tcp::v4(), ec);
        if (!ec) stream.socket().bind(local, ec);
        const tcp::endpoint host(net::ip::make_address_v4("127.0.0.1"), port);
        const std::string route(kDirectHostRoute);
        if (!ec) co_await stream.socket().async_connect(host, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return void(result.outcome = "connect: " + ec.message());
        net::steady_timer slow(io, 100ms);
        co_await slow.async_wait(net::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", route, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return void(result.outcome = "upgrade: " + ec.message());
        co_await ws.async_write(net::buffer(kOwnersCode), net::redirect_error(net::use_awaitable, ec));
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        result.outcome = ec ? "closed without answer: " + ec.message() : beast::buffers_to_string(buffer.data());
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      },
      net::detached);
  io.run_for(5s);
  return result;
}

}  // namespace

// At the cap, a device from an address that holds no other connection gets a slot and pairs before
// its deadline whatever strangers from up to 64 other addresses hold or do: 128 sockets from 16
// addresses that send nothing, or a text that is no code, connecting again as soon as they are
// closed; one idle socket from each of 64 addresses, TCP only or upgraded and silent; 16 addresses
// with 2 connections each that send a wrong code and stay until their deadline. The strangers'
// sockets end at the page's deadline or the handshake's limit, both short here, and come back at once.
TEST(DirectHostCap, AnAddressOfItsOwnPairsWhateverStrangersFromOtherAddressesDo) {
  struct Case {
    const char* name;
    int addresses;
    int per_address;
    Stranger kind;
  };
  constexpr auto kDeadline = 2000ms;
  for (const Case c : {Case{"128 TCP-only sockets from 16 addresses", 16, 8, Stranger::TcpOnly},
                       Case{"128 sockets from 16 addresses sending no code", 16, 8, Stranger::NotACode},
                       Case{"one TCP-only socket from each of 64 addresses", 64, 1, Stranger::TcpOnly},
                       Case{"one silent upgraded socket from each of 64 addresses", 64, 1, Stranger::Silent},
                       Case{"2 refused connections from each of 16 addresses", 16, 2, Stranger::WrongCode}}) {
    SCOPED_TRACE(c.name);
    DirectHostLimits limits;
    limits.bind_address = "127.0.0.1";
    limits.handshake_timeout = kDeadline;
    RemoteDirectState* state = nullptr;
    auto page = std::make_shared<PageStandIn>(state, kDeadline);
    RemoteDirectState host{page, limits};
    state = &host;
    page->start();
    auto port = host.host_start(0);
    ASSERT_TRUE(port) << port.error();
    const auto strangers = static_cast<std::size_t>(c.addresses * c.per_address);
    Crowd crowd(*port, c.addresses, c.per_address, c.kind);
    // Every stranger is in, and the churning kinds have come back many times.
    const std::size_t warm = c.kind == Stranger::NotACode || c.per_address > 4 ? 1000 : strangers;
    while (crowd.connects() < warm) std::this_thread::sleep_for(10ms);
    std::vector<std::string> outcomes;
    std::vector<long> took;
    for (int n = 0; n < 20; ++n) {
      const auto t = owner_try(*port, from(200));
      outcomes.push_back(t.outcome);
      if (t.outcome == "paired") took.push_back(t.took.count());
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "paired"), 20) << json(outcomes).dump();
    if (!took.empty()) {
      std::sort(took.begin(), took.end());
      EXPECT_LT(took.back(), kDeadline.count());
      std::printf("%s: owner paired in median %ld ms, max %ld ms\n", c.name, took[took.size() / 2], took.back());
    }
    host.host_stop();
    page->stop();
  }
}

// A swarm that never lets up: from each of 254 addresses loops, each connecting, upgrading, writing 8
// short texts and closing, again at once. The owner's device, from an address that holds no other
// connection, pairs each time within 2 s of its connect: beside 16 loops an address (about 4,000
// connections in flight, most of them pushed out by newcomers before their upgrade) with a page that
// takes each event at once; and beside one loop an address, every connection upgraded and writing,
// with a page that takes 1,000 events a second, far behind them, so that their events wait for it
// (some are held, a bounded number).
TEST(DirectHostCap, AnAddressOfItsOwnPairsBesideASwarmThatConnectsAgainAtOnce) {
  // The strangers' sockets and the host's, in this one process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 8192u) << "the test needs 8,192 open files";
  constexpr auto kWithin = 2000ms;
  struct Case {
    std::chrono::microseconds per_event;
    int per_address;
  };
  for (const auto [per_event, per_address] : {Case{0us, 16}, Case{1000us, 1}}) {
    SCOPED_TRACE(per_event.count() ? "the page takes 1,000 events a second" : "the page takes each event at once");
    DirectHostLimits limits;
    limits.bind_address = "127.0.0.1";
    RemoteDirectState* state = nullptr;
    auto page = std::make_shared<PageStandIn>(state, 10s, per_event);
    RemoteDirectState host{page, limits};
    state = &host;
    page->start();
    auto port = host.host_start(0);
    ASSERT_TRUE(port) << port.error();
    Crowd swarm(*port, 254, per_address, Stranger::Swarm);
    // Two rounds of every loop, or as many as the machine makes in 20 s.
    const auto warming = std::chrono::steady_clock::now();
    while (swarm.connects() < 2u * 254 * per_address && std::chrono::steady_clock::now() - warming < 20s)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> outcomes;
    std::vector<long> took;
    for (int n = 0; n < 20; ++n) {
      const auto t = owner_try(*port, from("127.0.1.1"));
      outcomes.push_back(t.outcome);
      if (t.outcome == "paired") took.push_back(t.took.count());
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "paired"), 20) << json(outcomes).dump();
    if (!took.empty()) {
      std::sort(took.begin(), took.end());
      EXPECT_LT(took.back(), kWithin.count()) << json(took).dump();
      std::printf(
          "%s: owner paired in median %ld ms, max %ld ms; %zu strangers' connects, %zu events run by the "
          "page, %zu held at most\n",
          per_event.count() ? "page behind" : "page at once", took[took.size() / 2], took.back(), swarm.connects(),
          page->handled(), host.held_events_peak());
    }
    // At most a "connected" and 8 texts of each connection the cap lets in; with the page behind, the
    // swarm's events did wait for it.
    EXPECT_LE(host.held_events_peak(), limits.max_connections * 9);
    if (per_event.count() > 0) {
      EXPECT_GT(host.held_events_peak(), 0u);
    }
    host.host_stop();
    page->stop();
  }
}

// The page's backlog of connection events is bounded: while it has not taken `events_in_flight` of
// them, no further one goes to it (the sockets are taken and upgraded meanwhile), and the rest go
// once it catches up.
TEST(DirectHostPace, ConnectionEventsWaitWhileThePageIsBehindOnThem) {
  auto page = std::make_shared<vf::testkit::PageSink>();
  DirectHostLimits limits;
  limits.bind_address = "127.0.0.1";
  limits.events_in_flight = 3;
  limits.unpaired_per_address = 8;
  RemoteDirectState state{page, limits};
  auto port = state.host_start(0);
  ASSERT_TRUE(port) << port.error();
  const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + std::string(kDirectHostRoute);
  std::vector<std::future<std::vector<json>>> peers;
  const std::string connected = "veldra-orlix-remote-host:connected";
  for (std::size_t n = 1; n <= 5; ++n) {
    peers.push_back(ws_client(url, {{"timeoutMs", 8000}}));
    if (n <= 3) {
      ASSERT_EQ(page->wait_count(connected, n), n);
    }
  }
  EXPECT_EQ(page->settled_count(connected, 3), 3u);
  ASSERT_TRUE(page->take_until(connected, 5));
  state.host_stop();
  for (auto& p : peers) EXPECT_EQ(p.get().back(), (json{{"close", 1005}}));
  page->take_all();
}

namespace {

// A device from `local` that upgrades, writes `texts` and reads until its connection ends; `wrote`
// once its texts are out.
struct Device {
  std::future<void> wrote;
  std::future<void> done;
};

Device device(std::uint16_t port, const std::string& local, std::vector<std::string> texts) {
  std::promise<void> wrote;
  Device d{wrote.get_future(), {}};
  d.done = std::async(std::launch::async, [port, local, texts = std::move(texts), wrote = std::move(wrote)]() mutable {
    net::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    boost::system::error_code ec;
    ws.next_layer().open(tcp::v4(), ec);
    if (!ec) ws.next_layer().bind(from(local), ec);
    if (!ec) ws.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) ws.handshake("127.0.0.1", std::string(kDirectHostRoute), ec);
    for (const auto& text : texts)
      if (!ec) ws.write(net::buffer(text), ec);
    if (!ec) wrote.set_value();
    beast::flat_buffer buffer;
    while (!ec) ws.read(buffer, ec);
  });
  return d;
}

}  // namespace

// The page's attention is shared by address: with the page behind and one address's connections
// holding many events for it, a device from an address that holds nothing is heard next, its
// "connected" as soon as the page takes one event and its code as soon as it takes another.
TEST(DirectHostPace, AnAddressThatHoldsNothingIsHeardNextHoweverManyEventsOthersHaveWaiting) {
  std::vector<Device> peers;  // the host goes first, ending them
  auto page = std::make_shared<vf::testkit::PageSink>();
  DirectHostLimits limits;
  limits.bind_address = "127.0.0.1";
  limits.events_in_flight = 4;
  RemoteDirectState state{page, limits};
  auto port = state.host_start(0);
  ASSERT_TRUE(port) << port.error();
  const std::string connected = "veldra-orlix-remote-host:connected";
  const std::string message = "veldra-orlix-remote-host:message";
  // Four strangers from one address, 8 texts each: 36 events, 4 of them with the page.
  for (int n = 0; n < 4; ++n) peers.push_back(device(*port, "127.0.0.2", std::vector<std::string>(8, "hello")));
  for (auto& p : peers) ASSERT_EQ(p.wrote.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(vf::testkit::wait_until([&] { return state.held_events_peak() >= 32; }, 10s));
  peers.push_back(device(*port, "127.0.0.3", {kOwnersCode}));
  ASSERT_EQ(peers.back().wrote.wait_for(10s), std::future_status::ready) << "the owner's device was not let in";
  ASSERT_TRUE(vf::testkit::wait_until([&] { return state.held_events_peak() >= 34; }, 10s));
  const std::size_t heard = page->payloads(connected).size();
  EXPECT_EQ(heard + page->payloads(message).size(), 4u);
  page->take(connected, 1);
  ASSERT_EQ(page->wait_count(connected, heard + 1, 5s), heard + 1);
  const auto owner = page->payloads(connected).back();
  EXPECT_TRUE(owner.value("remoteAddress", "").starts_with("127.0.0.3:")) << owner.dump();
  page->take(connected, 1);
  const auto owners_text = [&] {
    const auto texts = page->payloads(message);
    return !texts.empty() && texts.back()["connectionId"] == owner["connectionId"];
  };
  ASSERT_TRUE(vf::testkit::wait_until(owners_text, 5s));
  EXPECT_EQ(page->payloads(message).back()["data"], kOwnersCode);
  state.host_stop();
  for (auto& p : peers) p.done.wait();
  page->take_all();
}

namespace {

// Connects `s` with a receive buffer of `receive_buffer` bytes and upgrades it by hand; the answer's
// head is read, nothing after it.
void raw_upgrade(tcp::socket& s, std::uint16_t port, int receive_buffer, boost::system::error_code& ec) {
  s.open(tcp::v4(), ec);
  if (!ec) s.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
  if (!ec) s.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
  const std::string upgrade = "GET " + std::string(kDirectHostRoute) +
                              " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!ec) net::write(s, net::buffer(upgrade), ec);
  std::string head;
  for (char ch = 0; !ec && !head.ends_with("\r\n\r\n"); head += ch) net::read(s, net::buffer(&ch, 1), ec);
}

// A peer that upgrades and then reads nothing, its receive buffer kept small so that the host's
// writes back up soon; with `pings`, it writes pings without pause meanwhile.
class NonReader {
 public:
  NonReader(std::uint16_t port, bool pings) {
    std::promise<void> upgraded;
    auto up = upgraded.get_future();
    thread_ = std::thread([this, port, pings, upgraded = std::move(upgraded)]() mutable {
      net::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      raw_upgrade(s, port, 4096, ec);
      fd_ = s.native_handle();
      upgraded.set_value();
      // A masked ping without payload.
      const unsigned char ping[] = {0x89, 0x80, 1, 2, 3, 4};
      while (pings && !stop_ && !ec) net::write(s, net::buffer(ping), ec);
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_.load(); });
    });
    up.wait();
  }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;
  ~NonReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);  // ends a write the host no longer reads
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A peer that reads `chunk` bytes every `every` (its receive buffer small, so that this is its pace),
// as a phone on a slow link would, and never answers: the number each text starts with, and whether
// the close frame came after them or the connection ended without it.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, std::size_t chunk, std::chrono::milliseconds every) {
    std::promise<void> upgraded;
    auto up = upgraded.get_future();
    thread_ = std::thread([this, port, chunk, every, upgraded = std::move(upgraded)]() mutable {
      net::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      raw_upgrade(s, port, 64 * 1024, ec);
      upgraded.set_value();
      std::string bytes;
      std::vector<char> piece(chunk);
      while (!ec && end.empty()) {
        for (std::size_t got = 0; !ec && end.empty() && got < chunk;) {
          const std::size_t n = s.read_some(net::buffer(piece.data(), chunk - got), ec);
          got += n;
          bytes.append(piece.data(), n);
          read_frames(bytes);
        }
        std::this_thread::sleep_for(every);
      }
      if (end.empty()) end = ec.message();
    });
    up.wait();
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  ~SlowReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the close frame came or the connection ended.
  void join() { thread_.join(); }

  std::vector<int> texts;
  std::string end;

 private:
  void read_frames(std::string& bytes) { vf::remote::testkit::take_frames(bytes, texts, end); }

  std::thread thread_;
};

// A peer that upgrades and reads nothing until the test has it read, at the end, everything the
// host's side gives it (its receive buffer small, so the host's writes back up soon).
class LateReader {
 public:
  explicit LateReader(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    raw_upgrade(socket_, port, 4096, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The whole texts it can read now, to the connection's end.
  std::vector<int> read_to_the_end() { return vf::remote::testkit::read_texts_to_the_end(socket_.native_handle()); }

 private:
  net::io_context io_;
  tcp::socket socket_;
};

// A text numbered `n`, of `size` bytes.
std::string numbered(int n, std::size_t size) {
  std::string text = std::to_string(n) + ":";
  text.resize(size, 'x');
  return text;
}

}  // namespace

// A peer that does not take what the page sends it is ended: when the bytes queued toward it would
// pass the bound (the pipe meanwhile holding no more than the bound and one text), or when its writer
// has written no text for the write timeout.
TEST(DirectHostWriter, APeerThatReadsNothingIsEnded) {
  constexpr std::size_t kText = 100 * 1024;
  for (const bool by_bytes : {true, false}) {
    SCOPED_TRACE(by_bytes ? "bytes queued" : "no progress");
    DirectHostLimits limits;
    limits.max_queued_bytes = by_bytes ? std::size_t{1} << 20 : std::size_t{64} << 20;
    limits.write_timeout = by_bytes ? 60s : 1s;
    LoopbackHost host(limits);
    NonReader peer(host.port, false);
    const auto id = host.connected(1);
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // Past what the socket's buffers take (a few MiB on loopback), then past the bound.
    const std::size_t texts = by_bytes ? 500 : 80;
    while (sent < texts && host.state.host_send(id, numbered(static_cast<int>(sent), kText))) ++sent;
    ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 1, 10s));
    EXPECT_EQ(host.state.host_send(id, "x").error(), kConnectionNotOpen);
    const auto peak = host.state.queued_bytes_peak();
    if (by_bytes) {
      EXPECT_LT(sent, texts);
      EXPECT_LE(peak, limits.max_queued_bytes + kText);
      EXPECT_GT(peak, limits.max_queued_bytes - kText);  // it did fill up to the bound
    } else {
      EXPECT_EQ(sent, texts);
      EXPECT_GE(std::chrono::steady_clock::now() - started, limits.write_timeout);
    }
  }
}

// After the page's close, a peer that takes nothing (and one that floods pings meanwhile) is ended
// once its writer has made no progress for the close grace, and its slot is free again.
TEST(DirectHostWriter, AClosedPeerThatReadsNothingIsEndedAfterTheGraceAndFreesItsSlot) {
  for (const bool pings : {false, true}) {
    SCOPED_TRACE(pings ? "flooding pings" : "silent");
    DirectHostLimits limits;
    limits.max_connections = 1;
    limits.close_timeout = 1s;
    limits.max_queued_bytes = std::size_t{64} << 20;
    LoopbackHost host(limits);
    NonReader peer(host.port, pings);
    const auto id = host.connected(1);
    // More than the sockets' buffers take (a few MiB on loopback): the writer is stuck.
    for (int n = 0; n < 60; ++n) ASSERT_TRUE(host.state.host_send(id, numbered(n, 100 * 1024)));
    const auto started = std::chrono::steady_clock::now();
    host.state.host_close(id);
    ASSERT_TRUE(host.events->wait_for("veldra-orlix-remote-host:closed", 1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, limits.close_timeout + 2s);
    auto next = ws_client("ws://127.0.0.1:" + std::to_string(host.port) + std::string(kDirectHostRoute),
                          {{"close", true}});
    EXPECT_TRUE(host.events->wait_for("veldra-orlix-remote-host:connected", 2));
    next.get();
  }
}

// A peer that reads steadily gets every text the page sends no faster than it reads, in order, with
// the writer's bounds set well below what the texts come to.
TEST(DirectHostWriter, APeerThatReadsSteadilyGetsEveryText) {
  DirectHostLimits limits;
  limits.max_queued_bytes = std::size_t{1} << 20;
  limits.write_timeout = 2s;
  LoopbackHost host(limits);
  SlowReader peer(host.port, 200 * 1000, 100ms);
  const auto id = host.connected(1);
  for (int n = 0; n < 40; ++n) {
    ASSERT_TRUE(host.state.host_send(id, numbered(n, 200 * 1000))) << n;
    std::this_thread::sleep_for(100ms);
  }
  host.state.host_close(id);
  peer.join();
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(peer.texts, all);
  EXPECT_EQ(peer.end, "close frame");
}

// A reading peer whose connection the page closes with texts still queued gets them all, then the
// close frame, though writing them takes longer than the close grace (2.5 MB at 1 MB/s, far more than
// the sockets' buffers hold): the grace counts a writer that makes no progress.
TEST(DirectHostWriter, APeerThatReadsGetsTheTextsQueuedBeforeTheCloseThenTheCloseFrame) {
  DirectHostLimits limits;
  limits.close_timeout = 500ms;
  LoopbackHost host(limits);
  SlowReader peer(host.port, 100 * 1000, 100ms);
  const auto id = host.connected(1);
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(host.state.host_send(id, numbered(n, 250 * 1000)));
  host.state.host_close(id);
  peer.join();
  EXPECT_EQ(peer.texts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(peer.end, "close frame");
}

// The page learns which of its texts went: the "closed" event's `written` counts the texts the
// application wrote to the connection, and the peer, reading at last, has exactly those, in order;
// the texts the send accepted past them never left. A peer that stops reading while the page sends
// on, until the writer's time limit ends the connection; and one the page closes with texts queued,
// ended after the close grace.
TEST(DirectHostWriter, TheClosedEventCountsTheTextsWrittenToAPeerThatStoppedReading) {
  for (const bool page_closes : {false, true}) {
    SCOPED_TRACE(page_closes ? "closed by the page" : "ended by the time limit");
    DirectHostLimits limits;
    limits.write_timeout = 1s;
    limits.close_timeout = 1s;
    limits.max_queued_bytes = std::size_t{64} << 20;
    LoopbackHost host(limits);
    LateReader peer(host.port);
    const auto id = host.connected(1);
    // More than the sockets' buffers take (a few MiB on loopback); then on, until the connection ends.
    int accepted = 0;
    while (accepted < 80 && host.state.host_send(id, numbered(accepted, 100 * 1024))) ++accepted;
    if (page_closes) {
      host.state.host_close(id);
    } else {
      for (; host.state.host_send(id, numbered(accepted, 100 * 1024)); ++accepted) std::this_thread::sleep_for(20ms);
    }
    const auto closed = host.events->wait_for("veldra-orlix-remote-host:closed", 1, 10s);
    ASSERT_TRUE(closed);
    const int written = (*closed).value("written", -1);
    EXPECT_EQ(peer.read_to_the_end(), vf::remote::testkit::numbers_below(written));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, accepted);  // the queue held texts when it ended
  }
}

#include "ipc/table.hpp"
#include "remote/commands.hpp"

TEST(RemoteDirectCommands, ReadArgumentsAndDriveTheHost) {
  vf::ipc::CommandTable table;
  vf::remote::register_commands(table);
  auto events = std::make_shared<vf::ipc::RecordingEventSink>();
  vf::ipc::AppHandle app(events);
  vf::remote::install_remote_states(app);
  auto bad = table.call("remote_direct_host_start", json({{"port", 70000}}), app);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.text.rfind("invalid args `port` for command `remote_direct_host_start`: ", 0), 0u) << bad.text;
  EXPECT_EQ(table.call("remote_direct_host_status", json::object(), app).value(), nullptr);
  auto started = table.call("remote_direct_host_start", json({{"port", 0}}), app);
  ASSERT_TRUE(started.ok()) << started.text;
  EXPECT_EQ(table.call("remote_direct_host_status", json::object(), app).value(), started.value());
  auto send = table.call("remote_direct_host_send", json({{"connectionId", 5}, {"data", "x"}}), app);
  EXPECT_EQ(send.text, kConnectionNotOpen);
  EXPECT_FALSE(table.call("remote_direct_host_send", json({{"connectionId", -1}, {"data", "x"}}), app).ok());
  // `paired` is an optional boolean.
  auto paired = table.call("remote_direct_host_send", json({{"connectionId", 5}, {"data", "x"}, {"paired", true}}),
                           app);
  EXPECT_EQ(paired.text, kConnectionNotOpen);
  auto mistyped = table.call("remote_direct_host_send", json({{"connectionId", 5}, {"data", "x"}, {"paired", "yes"}}),
                             app);
  EXPECT_EQ(mistyped.text.rfind("invalid args `paired` for command `remote_direct_host_send`: ", 0), 0u)
      << mistyped.text;
  EXPECT_TRUE(table.call("remote_direct_host_close", json({{"connectionId", 5}}), app).ok());
  EXPECT_TRUE(table.call("remote_direct_host_addresses", json::object(), app).value().is_array());
  EXPECT_TRUE(table.call("remote_direct_host_stop", json::object(), app).ok());
  EXPECT_EQ(table.call("remote_direct_host_status", json::object(), app).value(), nullptr);
}
