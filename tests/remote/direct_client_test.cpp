// The direct-connection client against npm `ws` over ws and wss, the desktop's own host, and a
// server that accepts and never answers the handshake.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/http/tls.hpp"
#include "frames_testkit.hpp"
#include "page_sink.hpp"
#include "remote/internal/direct_host.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/tls_ca_testkit.hpp"

using namespace vf::remote;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The npm peer as a server; stopped (by its process id) when the test ends.
class NodeServer {
 public:
  explicit NodeServer(const json& options) {
    const std::string cmd = "node " + std::string(VF_REMOTE_NODE_DIR) + "/ws_peer.mjs server '" + options.dump() + "'";
    pipe_ = popen(cmd.c_str(), "r");
    const auto first = next_line();
    port = first.value("port", 0);
    pid_ = first.value("pid", 0);
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;
  ~NodeServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  json next_line() {
    char buf[4096];
    if (!pipe_ || !fgets(buf, sizeof buf, pipe_)) return json::object();
    return json::parse(buf);
  }
  int port = 0;

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

// A host that completes the WebSocket handshake and then reads nothing, its receive buffer small,
// until the test has it read, at the end, everything the client's side gives it.
class LateReadingHost {
 public:
  LateReadingHost() : acceptor_(io_), socket_(io_) {
    namespace net = boost::asio;
    const net::ip::tcp::endpoint any(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(any.protocol());
    acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor_.bind(any);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    upgraded_ = std::async(std::launch::async, [this] {
      acceptor_.accept(socket_);
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket_);
      boost::system::error_code ec;
      ws.accept(ec);
      return !ec;
    });
  }
  bool upgraded() { return upgraded_.get(); }
  // The whole texts it can read now, to the connection's end.
  std::vector<int> read_to_the_end() { return vf::remote::testkit::read_texts_to_the_end(socket_.native_handle()); }
  std::uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  std::future<bool> upgraded_;
};

struct ClientFixture : ::testing::Test {
  std::shared_ptr<vf::ipc::RecordingEventSink> events = std::make_shared<vf::ipc::RecordingEventSink>();

  vf::Result<std::uint64_t> open(RemoteDirectState& state, const std::string& url) {
    return vf::async::block_on(state.client_connect(url));
  }
};

}  // namespace

TEST_F(ClientFixture, TalksToNpmWsOverWsAndWss) {
  vf::testkit::TestCertificates certs;
  NodeServer plain(json::object());
  NodeServer tls(json{{"cert", certs.cert}, {"key", certs.key}});
  vf::http::set_extra_ca_file(certs.ca);
  RemoteDirectState state(events);

  auto first = open(state, "ws://127.0.0.1:" + std::to_string(plain.port) + "/any/path?x=1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(plain.next_line(), (json{{"connection", true}, {"origin", nullptr}, {"userAgent", nullptr}}));
  ASSERT_TRUE(state.client_send(1, "one"));
  ASSERT_TRUE(state.client_send(1, "two"));
  ASSERT_TRUE(events->wait_for("veldra-orlix-remote-client:message", 2));
  EXPECT_EQ(events->payloads("veldra-orlix-remote-client:message")[1],
            (json{{"connectionId", 1}, {"data", "echo:two"}}));
  state.client_close(1);
  EXPECT_EQ(state.client_send(1, "late").error(), kConnectionNotOpen);
  EXPECT_EQ(plain.next_line(), (json{{"message", "one"}}));
  EXPECT_EQ(plain.next_line(), (json{{"message", "two"}}));
  EXPECT_EQ(plain.next_line(), (json{{"close", 1005}}));
  // Both texts were written before the close frame.
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-client:closed"), (json{{"connectionId", 1}, {"written", 2}}));

  auto second = open(state, "wss://127.0.0.1:" + std::to_string(tls.port) + "/");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2u);
  ASSERT_TRUE(state.client_send(2, "secure"));
  auto echoed = events->wait_for("veldra-orlix-remote-client:message", 3);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, (json{{"connectionId", 2}, {"data", "echo:secure"}}));

  // Without the test CA the certificate is refused; a failed connect takes no id.
  vf::http::set_extra_ca_file("");
  RemoteDirectState strict(events);
  auto refused = open(strict, "wss://127.0.0.1:" + std::to_string(tls.port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The computer could not be reached: ", 0), 0u);
  EXPECT_EQ(strict.next_connection_id(), 0u);
}

TEST_F(ClientFixture, ConnectFailuresAreWorded) {
  DirectHostLimits limits;
  limits.connect_timeout = 700ms;
  RemoteDirectState state(events, limits);
  NodeServer stalled(json{{"stall", true}});
  const auto started = std::chrono::steady_clock::now();
  auto stall = open(state, "ws://127.0.0.1:" + std::to_string(stalled.port) + "/");
  ASSERT_FALSE(stall);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stall.error().rfind("The computer could not be reached: ", 0), 0u) << stall.error();
  for (const char* url : {"http://127.0.0.1:1/", "ws://", "not a url"}) {
    auto r = open(state, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().rfind("The computer could not be reached: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(state.client_send(1, "x").error(), kConnectionNotOpen);
  state.client_close(1);
}

// The desktop's own host, paired: a text longer than the message limit both ends share is refused
// where it is written, on either side, and nothing of it is sent; the connection stays open and a
// text at the limit goes through both ways.
TEST_F(ClientFixture, ReachesTheDesktopsOwnHostAndNeitherSendsATextOverTheLimit) {
  RemoteDirectState host(events);
  auto port = host.host_start(0);
  ASSERT_TRUE(port);
  RemoteDirectState client(events);
  auto id = open(client, "ws://127.0.0.1:" + std::to_string(*port) + std::string(kDirectHostRoute));
  ASSERT_TRUE(id) << id.error();
  auto host_side = events->wait_for("veldra-orlix-remote-host:connected");
  ASSERT_TRUE(host_side);
  const auto host_id = (*host_side)["connectionId"].get<std::uint64_t>();
  ASSERT_TRUE(host.host_send(host_id, "from host", true));
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-client:message"),
            (json{{"connectionId", *id}, {"data", "from host"}}));
  ASSERT_TRUE(client.client_send(*id, "from client"));
  EXPECT_EQ((*events->wait_for("veldra-orlix-remote-host:message"))["data"], "from client");

  const std::string over(kDirectMaxMessageBytes + 1, 'x');
  EXPECT_EQ(host.host_send(host_id, over).error(), kMessageTooLong);
  EXPECT_EQ(client.client_send(*id, over).error(), kMessageTooLong);
  ASSERT_TRUE(host.host_send(host_id, std::string(kDirectMaxMessageBytes, 'h')));
  ASSERT_TRUE(client.client_send(*id, std::string(kDirectMaxMessageBytes, 'c')));
  auto to_client = events->wait_for("veldra-orlix-remote-client:message", 2);
  auto to_host = events->wait_for("veldra-orlix-remote-host:message", 2);
  ASSERT_TRUE(to_client && to_host);
  EXPECT_EQ((*to_client)["data"], std::string(kDirectMaxMessageBytes, 'h'));
  EXPECT_EQ((*to_host)["data"], std::string(kDirectMaxMessageBytes, 'c'));
  EXPECT_EQ(events->count("veldra-orlix-remote-client:closed") + events->count("veldra-orlix-remote-host:closed"), 0u);
  host.host_stop();
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-client:closed"), (json{{"connectionId", *id}, {"written", 2}}));
}

// As client too the "closed" event's `written` counts the texts written to the host, which has
// exactly those when it reads at last; the texts past the 4 MiB bound toward a host that reads nothing
// were accepted and never left.
TEST_F(ClientFixture, TheClosedEventCountsTheTextsWrittenToAHostThatReadsNothing) {
  LateReadingHost server;
  RemoteDirectState state(events);
  auto id = open(state, "ws://127.0.0.1:" + std::to_string(server.port) + "/");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(server.upgraded());
  // As a page sends them, one after another: the writer fills the sockets' buffers, then the queue.
  int accepted = 0;
  for (;; ++accepted) {
    std::string text = std::to_string(accepted) + ":";
    text.resize(100 * 1024, 'x');
    if (!state.client_send(*id, std::move(text))) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto closed = events->wait_for("veldra-orlix-remote-client:closed", 1, 10s);
  ASSERT_TRUE(closed);
  const int written = (*closed).value("written", -1);
  EXPECT_EQ(server.read_to_the_end(), vf::remote::testkit::numbers_below(written));
  EXPECT_GT(written, 0);
  EXPECT_LT(written, accepted);
}

// A host that writes faster than the page takes its texts is read no further: a few hundred KiB
// are held, however many texts that is, and the rest is read as the page takes what it has, whole
// and in order.
TEST(DirectClientPace, AHostIsReadOnlyAsFastAsThePageTakesItsTexts) {
  struct Case {
    std::size_t size;
    std::size_t count;
    std::size_t held;  // texts read while the page takes none
  };
  for (const Case c : {Case{100000, 40, 3}, Case{1000, 400, 263}}) {
    SCOPED_TRACE(c.size);
    NodeServer server(json{{"flood", {{"count", c.count}, {"size", c.size}}}});
    auto page = std::make_shared<vf::testkit::PageSink>();
    RemoteDirectState state(page);
    auto id = vf::async::block_on(state.client_connect("ws://127.0.0.1:" + std::to_string(server.port) + "/"));
    ASSERT_TRUE(id) << id.error();
    const std::string message = "veldra-orlix-remote-client:message";
    EXPECT_EQ(page->settled_count(message, c.held), c.held);
    ASSERT_TRUE(page->take_until(message, c.count));
    const auto texts = page->payloads(message);
    ASSERT_EQ(texts.size(), c.count);
    for (std::size_t n = 0; n < c.count; ++n)
      EXPECT_EQ(texts[n]["data"].get<std::string>().rfind(std::to_string(n) + ":", 0), 0u) << n;
    state.client_close(*id);
    page->take_all();
  }
}

// A host's text over the message limit ends the connection with a close frame saying so (1009), not
// a bare end of the socket; no message event.
TEST_F(ClientFixture, AnOverLimitTextFromTheHostIsAnsweredWithACloseFrame) {
  NodeServer server(json{{"bigText", kDirectMaxMessageBytes + 1}});
  RemoteDirectState state(events);
  auto id = open(state, "ws://127.0.0.1:" + std::to_string(server.port) + "/");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(server.next_line()["connection"], true);
  EXPECT_EQ(server.next_line(), (json{{"close", 1009}}));
  EXPECT_EQ(events->wait_for("veldra-orlix-remote-client:closed"), (json{{"connectionId", *id}, {"written", 0}}));
  EXPECT_EQ(events->count("veldra-orlix-remote-client:message"), 0u);
}
