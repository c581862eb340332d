// The Discord gateway: one WebSocket connection (ws:// or wss://) with hello, identify or
// resume, heartbeats, dispatch and reconnection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "channels/discord/internal/discord.hpp"
#include "core/async/close_on_exec.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace vf::channels::discord {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::discord";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// The doubling waits in run_loop go 1, 2, 4, 8, 16 and then stay at 30 seconds.
constexpr auto kMaxBackoff = std::chrono::seconds(30);

struct Url {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;
};

Result<Url> parse_ws_url(const std::string& text) {
  Url u;
  std::string_view rest = text;
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    u.tls = false;
    rest.remove_prefix(5);
  } else {
    return fail("unsupported gateway address");
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query in the given address is cut off because the code appends its own; keeping it would put
  // two question marks in the target.
  if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.empty()) return fail("unsupported gateway address");
  u.target = path + "?v=10&encoding=json";
  return u;
}

// One open WebSocket, plain or TLS.
class Conn {
 public:
  virtual ~Conn() = default;
  // Callers keep to one read at a time, and hold Impl::write_mu for write and close, since the
  // stream allows no two of those at once. A close may overlap a pending read, which then fails
  // and so wakes the reader.
  virtual async::Task<Result<std::string>> read() = 0;
  virtual async::Task<Status> write(std::string text) = 0;
  virtual async::Task<void> close(std::uint16_t code) = 0;
  virtual std::uint16_t close_code() const = 0;
};

template <class WS>
class ConnImpl final : public Conn {
 public:
  template <class... A>
  explicit ConnImpl(A&&... a) : ws(std::forward<A>(a)...) {}

  async::Task<Result<std::string>> read() override {
    // async_read appends to the buffer, so without this the previous message would be returned
    // again in front of the new one.
    buffer.clear();
    try {
      co_await ws.async_read(buffer, net::use_awaitable);
    } catch (const boost::system::system_error& e) {
      co_return fail(e.code().message());
    }
    co_return beast::buffers_to_string(buffer.data());
  }
  // text is taken by value: it lives in the coroutine frame and so outlasts the asynchronous write
  // that reads from it.
  async::Task<Status> write(std::string text) override {
    try {
      ws.text(true);
      co_await ws.async_write(net::buffer(text), net::use_awaitable);
    } catch (const boost::system::system_error& e) {
      co_return fail(e.code().message());
    }
    co_return Status{};
  }
  // Errors are swallowed because the connection is being given up anyway; the peer may already be
  // gone.
  async::Task<void> close(std::uint16_t code) override {
    try {
      co_await ws.async_close(websocket::close_reason(code), net::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
  }
  // Holds the code from the peer's close frame. A connection that drops without one gives 0, which
  // fatal_close does not match.
  std::uint16_t close_code() const override { return ws.reason().code; }

  WS ws;
  beast::flat_buffer buffer;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
void set_timeouts(WS& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseTimeout;  // also bounds the closing handshake
  // A quiet connection is not an error at this level; the heartbeat coroutine finds dead ones
  // through missing acknowledgements.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

async::Task<Result<std::unique_ptr<Conn>>> connect(net::strand<net::io_context::executor_type> strand, Url url) {
  try {
    net::ip::tcp::resolver resolver(strand);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, net::use_awaitable);
    if (!url.tls) {
      auto conn = std::make_unique<ConnImpl<PlainWs>>(strand);
      auto& tcp = beast::get_lowest_layer(conn->ws);
      tcp.expires_after(kConnectTimeout);
      co_await tcp.async_connect(endpoints, net::use_awaitable);
      // Keeps child processes from inheriting the socket and holding the connection open.
      async::close_on_exec(tcp.socket());
      tcp.expires_after(kConnectTimeout);
      co_await conn->ws.async_handshake(url.host + ":" + url.port, url.target, net::use_awaitable);
      // The stream's own deadline must be off once the handshake is done, or it would cut a
      // healthy connection after ten seconds. The timeouts set next take over.
      tcp.expires_never();
      set_timeouts(conn->ws);
      co_return std::unique_ptr<Conn>(std::move(conn));
    }
    // Built once and shared by later TLS connections. If the set-up throws, the static stays
    // uninitialised and the next connect tries again.
    static ssl::context ctx = [] {
      ssl::context c(ssl::context::tls_client);
      c.set_default_verify_paths();
      c.set_verify_mode(ssl::verify_peer);
      return c;
    }();
    auto conn = std::make_unique<ConnImpl<TlsWs>>(strand, ctx);
    auto& tcp = beast::get_lowest_layer(conn->ws);
    // This one deadline spans the TCP connect and both handshakes; the plain branch renews it in
    // between.
    tcp.expires_after(kConnectTimeout);
    co_await tcp.async_connect(endpoints, net::use_awaitable);
    async::close_on_exec(tcp.socket());
    auto& tls = conn->ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
      co_return fail("failed to set the TLS server name");
    // verify_peer checks only the certificate chain; this ties the certificate to the host. It has
    // to be set before the TLS handshake, where it is used.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    co_await tls.async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_await conn->ws.async_handshake(url.host, url.target, net::use_awaitable);
    tcp.expires_never();
    set_timeouts(conn->ws);
    co_return std::unique_ptr<Conn>(std::move(conn));
  } catch (const boost::system::system_error& e) {
    co_return fail(e.code().message());
  }
}

// 4004 and 4010 to 4014 end the run for good; 4009, for example, lies outside and leads to a new
// connection.
bool fatal_close(std::uint16_t code) { return code == 4004 || (code >= 4010 && code <= 4014); }

}  // namespace

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  std::shared_ptr<Rest> rest;
  std::shared_ptr<EventHandler> handler;
  std::uint64_t intents = 0;
  // run(), shutdown() and the heartbeat all execute on this strand, so the fields below need no
  // lock. A strand does not stop coroutines interleaving at a co_await, though, which is why
  // writes also take write_mu.
  net::strand<net::io_context::executor_type> strand = net::make_strand(async::Runtime::get().io());

  // Touched on the strand only.
  bool stopping = false;
  std::shared_ptr<Conn> conn;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_url;
  std::optional<std::int64_t> seq;
  // Raised when a connection opens and again when it ends. A heartbeat keeps the number it started
  // with and quits once the two differ.
  std::uint64_t generation = 0;
  bool acked = true;
  bool reconnect_at_once = false;  // the gateway asked for a reconnect
  bool got_ready = false;          // the last connection reached READY or RESUMED
  async::AsyncMutex write_mu;

  async::Task<Status> send(std::shared_ptr<Conn> c, Json payload) {
    auto guard = co_await write_mu.lock();
    co_return co_await c->write(json::dump_compact(payload));
  }

  Json heartbeat_payload() const { return Json{{"op", 1}, {"d", seq ? Json(*seq) : Json(nullptr)}}; }

  static async::Task<void> heartbeat(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c, std::uint64_t gen,
                                     std::chrono::milliseconds interval) {
    net::steady_timer timer(self->strand);
    // The first beat comes after a random part of the interval: with 40000 ms and a byte of 0 it
    // is immediate, with 255 it takes the full 40000 ms. Later beats use the whole interval.
    auto first = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(interval.count()) * random_jitter()));
    timer.expires_after(first);
    for (;;) {
      try {
        co_await timer.async_wait(net::use_awaitable);
      } catch (const boost::system::system_error&) {
        co_return;
      }
      if (self->stopping || self->generation != gen) co_return;
      // Still false means the previous beat went unanswered for a full interval. Closing makes the
      // pending read in session() fail, and that is what starts the reconnect.
      if (!self->acked) {
        VF_LOG_WARN(kTarget, "[discord] heartbeat not acknowledged, reconnecting");
        auto guard = co_await self->write_mu.lock();
        co_await c->close(4000);
        co_return;
      }
      // Cleared before the send: the acknowledgement can arrive while the send is suspended, and
      // clearing afterwards would erase it and force a needless reconnect.
      self->acked = false;
      auto sent = co_await self->send(c, self->heartbeat_payload());
      if (!sent) co_return;
      timer.expires_after(interval);
    }
  }

  static double random_jitter() {
    std::uint8_t b = 0;
    ids::random_fill(&b, 1);
    return static_cast<double>(b) / 255.0;
  }

  // How one connection ended: the next may resume the session, must identify afresh, or must not
  // be made (a close code that refuses this bot; `why` is the loop's error then).
  struct SessionEnd {
    enum class Next { resume, identify, stop };
    Next next = Next::resume;
    std::string why;
  };

  // One connection's life; an error is a connection lost, the next one is tried.
  async::Task<Result<SessionEnd>> session(const std::string& base_url) {
    // The resume address is used only together with a session id; without either one the
    // connection goes to the general address.
    const std::string& url_text = (session_id && resume_url) ? *resume_url : base_url;
    VF_CO_TRY(auto url, parse_ws_url(url_text));
    VF_CO_TRY(auto opened, co_await connect(strand, url));
    std::shared_ptr<Conn> c(std::move(opened));
    conn = c;
    const std::uint64_t gen = ++generation;
    // Catches a shutdown that came while connecting, when close_now() had no conn to close.
    // Nothing suspends between setting conn and this test, so a stop is noticed either here or by
    // close_now().
    if (stopping) {
      auto guard = co_await write_mu.lock();
      co_await c->close(1000);
      co_return SessionEnd{SessionEnd::Next::identify, {}};
    }
    VF_CO_TRY(auto hello_text, co_await c->read());
    auto hello = Json::parse(hello_text, nullptr, false);
    if (!hello.is_object() || !hello.contains("op") || hello["op"] != 10 || !hello.contains("d") ||
        !hello["d"].is_object() || !hello["d"].contains("heartbeat_interval") ||
        !hello["d"]["heartbeat_interval"].is_number_unsigned())
      co_return fail("gateway did not say hello");
    const auto interval = std::chrono::milliseconds(hello["d"]["heartbeat_interval"].get<std::uint64_t>());
    // A connection lost with a beat outstanding leaves this false; the new heartbeat would then
    // close the fresh connection on its first turn.
    acked = true;
    Json first;
    // A remembered session is resumed from the last sequence number; otherwise the bot identifies
    // itself, and only then are the intents sent.
    if (session_id) {
      first = Json{
          {"op", 6},
          {"d", {{"token", rest->token()}, {"session_id", *session_id}, {"seq", seq ? Json(*seq) : Json(nullptr)}}}};
    } else {
      first = Json{{"op", 2},
                   {"d",
                    {{"token", rest->token()},
                     {"intents", intents},
                     {"properties", {{"os", "linux"}, {"browser", "veldra"}, {"device", "veldra"}}}}}};
    }
    VF_CO_TRY_VOID(co_await send(c, std::move(first)));
    async::spawn_detached(strand, heartbeat(shared_from_this(), c, gen, interval), "discord-heartbeat");
    for (;;) {
      auto text = co_await c->read();
      if (!text) {
        ++generation;  // ends the heartbeat
        // Tested before the close code, because this side's own close also makes the read fail and
        // must not be taken for a lost connection.
        if (stopping) co_return SessionEnd{SessionEnd::Next::identify, {}};
        const auto code = c->close_code();
        if (fatal_close(code))
          co_return SessionEnd{SessionEnd::Next::stop, fmt::format("gateway closed with code {}", code)};
        VF_LOG_WARN(kTarget, "[discord] gateway connection lost ({}), reconnecting", text.error());
        co_return SessionEnd{SessionEnd::Next::resume, {}};
      }
      auto frame = Json::parse(*text, nullptr, false);
      if (frame.is_discarded() || !frame.is_object()) continue;
      // Frames without an integer "s" leave the last number standing. It goes out with heartbeats
      // and with a resume, so clearing it here would lose the place in the event stream.
      if (frame.contains("s") && frame["s"].is_number_integer()) seq = frame["s"].get<std::int64_t>();
      const int op = frame.contains("op") && frame["op"].is_number_integer() ? frame["op"].get<int>() : -1;
      if (op == 0) {
        const std::string name = frame.contains("t") && frame["t"].is_string() ? frame["t"].get<std::string>() : "";
        const Json data = frame.contains("d") ? frame["d"] : Json::object();
        if (name == "READY" || name == "RESUMED") got_ready = true;
        if (name == "READY") {
          if (data.contains("session_id") && data["session_id"].is_string())
            session_id = data["session_id"].get<std::string>();
          if (data.contains("resume_gateway_url") && data["resume_gateway_url"].is_string())
            resume_url = data["resume_gateway_url"].get<std::string>();
        }
        // Awaited inside the read loop, so events are handled one at a time in order of arrival,
        // and no further frame is read until the handler returns.
        co_await handler->on_dispatch(name, data);
      } else if (op == 1) {
        // Answers a beat requested by the gateway at once, without touching acked or the
        // heartbeat's own timer.
        auto sent = co_await send(c, heartbeat_payload());
        (void)sent;  // a lost heartbeat shows as a missed ack, which reconnects
      } else if (op == 11) {
        acked = true;
      } else if (op == 7) {
        // Makes run_loop skip the wait. The session fields stay, so the next connection resumes.
        reconnect_at_once = true;
        ++generation;
        auto guard = co_await write_mu.lock();
        co_await c->close(4000);
        co_return SessionEnd{SessionEnd::Next::resume, {}};
      } else if (op == 9) {
        // Only a literal true keeps the session. Otherwise the three fields are cleared, and the
        // next connection identifies afresh although the result says resume, because session()
        // goes by session_id.
        const bool resumable = frame.contains("d") && frame["d"].is_boolean() && frame["d"].get<bool>();
        if (!resumable) {
          session_id.reset();
          resume_url.reset();
          seq.reset();
        }
        ++generation;
        auto guard = co_await write_mu.lock();
        co_await c->close(4000);
        co_return SessionEnd{SessionEnd::Next::resume, {}};
      }
    }
  }

  // Reconnects until stopped or refused by a fatal close code. The address is fetched once, before
  // the loop; if that fails, the run ends with the error and no connection is tried.
  async::Task<Status> run_loop() {
    VF_CO_TRY(auto base_url, co_await rest->gateway_url());
    auto backoff = std::chrono::seconds(1);
    while (!stopping) {
      reconnect_at_once = false;
      got_ready = false;
      auto outcome = co_await session(base_url);
      conn.reset();
      if (stopping) break;
      if (!outcome) {
        VF_LOG_WARN(kTarget, "[discord] gateway error: {}", outcome.error());
      } else if (outcome->next == SessionEnd::Next::stop) {
        co_return fail(std::move(outcome->why));
      } else if (outcome->next == SessionEnd::Next::identify) {
        session_id.reset();
      }
      // Only a connection that reached READY or RESUMED resets the wait, so repeated failures
      // before that point keep doubling it.
      if (got_ready) backoff = std::chrono::seconds(1);
      if (reconnect_at_once) continue;
      net::steady_timer timer(strand);
      timer.expires_after(backoff);
      try {
        co_await timer.async_wait(net::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff));
    }
    co_return Status{};
  }

  // stopping is set before the first suspension, so the loop sees it as soon as its read fails.
  // The local copy keeps the connection alive while this waits for write_mu, during which run_loop
  // may reset conn.
  async::Task<void> close_now() {
    stopping = true;
    if (auto c = conn) {
      auto guard = co_await write_mu.lock();
      co_await c->close(1000);
    }
  }
};

Gateway::Gateway(std::shared_ptr<Rest> rest, std::shared_ptr<EventHandler> handler, std::uint64_t intents)
    : impl_(std::make_shared<Impl>()) {
  impl_->rest = std::move(rest);
  impl_->handler = std::move(handler);
  impl_->intents = intents;
}

Gateway::~Gateway() = default;

// Moves the loop onto the strand from whatever executor the caller uses. The copied impl keeps the
// state alive even if the Gateway object is destroyed during the run.
async::Task<Status> Gateway::run() {
  auto impl = impl_;
  auto body = [](std::shared_ptr<Impl> i) -> async::Task<Status> { co_return co_await i->run_loop(); };
  co_return co_await net::co_spawn(impl->strand, body(impl), net::use_awaitable);
}

// Returns once the close attempt is over, or at once without a connection; it does not wait for
// run() to finish.
async::Task<void> Gateway::shutdown() {
  auto impl = impl_;
  auto body = [](std::shared_ptr<Impl> i) -> async::Task<void> { co_await i->close_now(); };
  co_await net::co_spawn(impl->strand, body(impl), net::use_awaitable);
}

}  // namespace vf::channels::discord
