// The direct-connection host against real peers: npm `ws`, python3-websockets and curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "page_sink.hpp"
#include "remote/internal/direct_host.hpp"
#include "testkit/scratch_testkit.hpp"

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
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-host:closed"), (json{{"connectionId", 1}}));
}

TEST_F(DirectHostFixture, OversizeTextEndsTheConnectionWithoutAnEvent) {
  auto fits = ws_client(url, {{"bigText", kDirectMaxMessageBytes}, {"close", true}});
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:message"));
  EXPECT_EQ(events->payloads("veldra-orlix-remote-host:message")[0]["data"].get<std::string>().size(),
            kDirectMaxMessageBytes);
  fits.get();
  auto over = ws_client(url, {{"bigText", kDirectMaxMessageBytes + 1}}).get();
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(over.back(), (json{{"close", 1009}}));
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed", 2));
  EXPECT_EQ(events->count("veldra-orlix-remote-host:message"), 1u);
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

// At its cap the host takes a new peer in place of the oldest one it has sent nothing (one that
// never paired); peers it has written to keep their slots, and with only those the newcomer is refused.
TEST(DirectHostCap, ANewPeerTakesTheSlotOfTheOldestOneSentNothing) {
  auto events = std::make_shared<vf::ipc::RecordingEventSink>();
  DirectHostLimits limits;
  limits.max_connections = 2;
  limits.close_timeout = 1500ms;
  RemoteDirectState state{events, limits};
  auto port = state.host_start(0);
  ASSERT_TRUE(port) << port.error();
  const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + std::string(kDirectHostRoute);
  const json waits{{"timeoutMs", 8000}};
  const auto connected = [&](std::size_t n) {
    EXPECT_TRUE(events->wait_for("veldra-orlix-remote-host:connected", n)) << n;
    return events->payloads("veldra-orlix-remote-host:connected").back()["connectionId"].get<std::uint64_t>();
  };

  auto paired = ws_client(url, waits);
  const auto first = connected(1);
  ASSERT_TRUE(state.host_send(first, "paired"));
  auto idle = ws_client(url, waits);
  const auto second = connected(2);
  auto newcomer = ws_client(url, waits);
  const auto third = connected(3);
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-host:closed"));
  EXPECT_EQ(events->payloads("veldra-orlix-remote-host:closed")[0], (json{{"connectionId", second}}));
  EXPECT_EQ(state.host_send(second, "x").error(), kConnectionNotOpen);
  const auto idle_lines = idle.get();
  EXPECT_EQ(idle_lines.back(), (json{{"close", 1006}})) << json(idle_lines).dump();

  ASSERT_TRUE(state.host_send(third, "paired too"));
  const auto refused = ws_client(url, waits).get();
  EXPECT_TRUE(std::none_of(refused.begin(), refused.end(), [](const json& l) { return l.contains("open"); }))
      << json(refused).dump();
  EXPECT_EQ(events->count("veldra-orlix-remote-host:connected"), 3u);
  state.host_stop();
  EXPECT_EQ(paired.get().back(), (json{{"close", 1005}}));
  EXPECT_EQ(newcomer.get().back(), (json{{"close", 1005}}));
}

// A peer writing faster than the page takes its texts is read no further: the host holds a few
// texts or a few hundred KiB a connection, and reads on as the page takes them, every text whole
// and in order.
TEST(DirectHostPace, APeerIsReadOnlyAsFastAsThePageTakesItsTexts) {
  struct Case {
    std::size_t size;
    std::size_t held;  // texts read while the page takes none
  };
  for (const Case c : {Case{100000, 3}, Case{10, 8}}) {
    SCOPED_TRACE(c.size);
    auto page = std::make_shared<vf::testkit::PageSink>();
    DirectHostLimits limits;
    limits.bind_address = "127.0.0.1";
    RemoteDirectState state{page, limits};
    auto port = state.host_start(0);
    ASSERT_TRUE(port) << port.error();
    constexpr std::size_t kCount = 40;
    auto peer = ws_client("ws://127.0.0.1:" + std::to_string(*port) + std::string(kDirectHostRoute),
                          {{"flood", {{"count", kCount}, {"size", c.size}}}, {"timeoutMs", 30000}});
    const std::string message = "veldra-orlix-remote-host:message";
    EXPECT_EQ(page->settled_count(message, c.held), c.held);
    ASSERT_TRUE(page->take_until(message, kCount));
    const auto texts = page->payloads(message);
    ASSERT_EQ(texts.size(), kCount);
    for (std::size_t n = 0; n < kCount; ++n) {
      const auto data = texts[n]["data"].get<std::string>();
      EXPECT_EQ(data.size(), c.size);
      EXPECT_EQ(data.substr(0, data.find(':')), std::to_string(n));
    }
    state.host_stop();
    const auto lines = peer.get();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.contains("written"); }),
              static_cast<std::ptrdiff_t>(kCount));
    page->take_all();
  }
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

tcp::endpoint from(int last_octet) { return {net::ip::make_address_v4("127.0.0." + std::to_string(last_octet)), 0}; }

// Peers from 127.0.0.2 to 127.0.0.17, `parallel` at a time, each connecting again as soon as its
// connection ends: TCP only (they never send a byte), or a WebSocket that sends one text that is not
// a pairing code.
class Flood {
 public:
  Flood(std::uint16_t port, int parallel, bool text) : host_(net::ip::make_address_v4("127.0.0.1"), port) {
    for (int n = 0; n < parallel; ++n) net::co_spawn(io_, peer(2 + n % 16, text), net::detached);
    for (int n = 0; n < 2; ++n) threads_.emplace_back([this] { io_.run(); });
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    stop_ = true;
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::size_t connects() const { return connects_; }

 private:
  net::awaitable<void> peer(int octet, bool text) {
    while (!stop_) {
      beast::websocket::stream<beast::tcp_stream> ws(io_);
      auto& socket = beast::get_lowest_layer(ws).socket();
      boost::system::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(from(octet), ec);
      if (!ec) co_await socket.async_connect(host_, net::redirect_error(net::use_awaitable, ec));
      if (ec) continue;
      ++connects_;
      if (text) {
        const std::string route(kDirectHostRoute);
        const std::string hello = "hello";
        co_await ws.async_handshake("127.0.0.1", route, net::redirect_error(net::use_awaitable, ec));
        if (!ec) co_await ws.async_write(net::buffer(hello), net::redirect_error(net::use_awaitable, ec));
        beast::flat_buffer buffer;
        while (!ec) co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      } else {
        char byte;
        co_await socket.async_read_some(net::buffer(&byte, 1), net::redirect_error(net::use_awaitable, ec));
      }
    }
  }

  net::io_context io_;
  tcp::endpoint host_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connects_{0};
  std::vector<std::thread> threads_;
};

// The owner's device, from 127.0.0.18 on a slow network (100 ms between its TCP connect and its
// upgrade request): sends its code and waits for the answer. The answer, or why there was none.
std::string owner_try(std::uint16_t port) {
  net::io_context io;
  std::string outcome = "no answer in time";
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        beast::websocket::stream<beast::tcp_stream> ws(io);
        auto& stream = beast::get_lowest_layer(ws);
        boost::system::error_code ec;
        stream.socket().open(tcp::v4(), ec);
        if (!ec) stream.socket().bind(from(18), ec);
        const tcp::endpoint host(net::ip::make_address_v4("127.0.0.1"), port);
        const std::string route(kDirectHostRoute);
        const std::string code = "owner's code";
        if (!ec) co_await stream.socket().async_connect(host, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return void(outcome = "connect: " + ec.message());
        net::steady_timer slow(io, 100ms);
        co_await slow.async_wait(net::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", route, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return void(outcome = "upgrade: " + ec.message());
        co_await ws.async_write(net::buffer(code), net::redirect_error(net::use_awaitable, ec));
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        outcome = ec ? "closed without answer: " + ec.message() : beast::buffers_to_string(buffer.data());
      },
      net::detached);
  io.run_for(5s);
  return outcome;
}

}  // namespace

// At the cap, a device from an address that holds no other connection keeps its slot until the page
// has answered it, whatever 128 sockets from 16 other addresses do: connect and send nothing, or
// send a text that is not a code and connect again as soon as the page closes them.
TEST(DirectHostCap, AnAddressOfItsOwnKeepsItsSlotAgainstFloodsFromOtherAddresses) {
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "peers sending a text" : "TCP-only peers");
    DirectHostLimits limits;
    limits.bind_address = "127.0.0.1";
    // The page's part: pairs the device that sends the code, closes a peer that sends anything else.
    struct Page final : vf::ipc::EventSink {
      RemoteDirectState* state = nullptr;
      void emit_json(std::string_view event, std::string payload) override {
        if (event != "veldra-orlix-remote-host:message") return;
        const auto p = json::parse(payload);
        const auto id = p["connectionId"].get<std::uint64_t>();
        if (p["data"] == "owner's code") {
          (void)state->host_send(id, "paired");
        } else {
          state->host_close(id);
        }
      }
    };
    auto stand_in = std::make_shared<Page>();
    RemoteDirectState host{stand_in, limits};
    stand_in->state = &host;
    auto port = host.host_start(0);
    ASSERT_TRUE(port) << port.error();
    Flood flood(*port, 128, text);
    while (flood.connects() < 1000) std::this_thread::sleep_for(10ms);
    std::vector<std::string> outcomes;
    for (int n = 0; n < 20; ++n) outcomes.push_back(owner_try(*port));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "paired"), 20) << json(outcomes).dump();
    host.host_stop();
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
