/*
 * Runs the local half of a browser sign-in to an MCP server: a process-wide slot that admits one
 * sign-in at a time, and a loopback HTTP listener that receives the redirect.
 * oauth_start_error_message claims the slot and returns a guard that frees it and a receiver that
 * cancel_pending_sign_in can fire. CallbackServer::bind starts an accept loop; a GET on the
 * callback path goes through handle_oauth_callback, which checks the state, stores the raw query
 * in the shared CallbackState and wakes the waiter. Where both are held, the slot mutex is taken
 * before a channel's mutex.
 */
#include "mcp_client/internal/sign_in_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async/close_on_exec.hpp"
#include "core/async/runtime.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"

namespace vf::mcp_client {

namespace {

// Stays in the slot after a cancel has taken sender, so the slot remains busy until the guard is
// destroyed.
struct SlotRecord {
  std::shared_ptr<CancelChannel> sender;  // null once a cancel took it
  std::string server_id;
};

// While poisoned is set, starting and cancelling fail and guards leave the record alone.
struct Slot {
  std::mutex mu;
  bool poisoned = false;
  std::optional<SlotRecord> record;
};

Slot& slot() {
  static Slot s;
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape is kept as it stands instead of failing: a%20b+c gives "a b c", while %4 and
// %zz come out unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns every match in order, so that callers can refuse a repeated parameter instead of picking
// one.
std::vector<std::string> values_of(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [k, v] : form_pairs(query))
    if (k == name) out.push_back(v);
  return out;
}

constexpr std::string_view kMismatch =
    "This sign-in response did not match the current request. Return to the active sign-in page and try again.";
constexpr std::string_view kIncomplete = "This sign-in response was incomplete. Return to Veldra Fenn and try again.";
constexpr std::string_view kCompleted = "Sign-in completed. You can close this tab and return to Veldra Fenn.";
constexpr std::string_view kNotCompleted =
    "Sign-in was not completed. You can close this tab and return to Veldra Fenn.";

}  // namespace

// Marks the channel so that a later cancel returns false instead of reporting that it reached a
// sign-in.
CancelReceiver::~CancelReceiver() {
  if (!ch_) return;
  std::lock_guard l(ch_->mu);
  ch_->receiver_alive = false;
}

bool CancelReceiver::fired() const {
  std::lock_guard l(ch_->mu);
  return ch_->fired;
}

// An inactive guard returns before it touches the slot mutex. An active one frees the slot only if
// the record carries its own server id.
SignInGuard::~SignInGuard() {
  if (!active_) return;
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (s.poisoned) return;
  if (s.record && s.record->server_id == server_id_) s.record.reset();
}

// Claims the slot for the whole process: a second start is refused, even for the same server. The
// record and the returned receiver share one channel, which is how a cancel reaches the waiting
// sign-in.
Result<StartedSignIn> oauth_start_error_message(std::string_view server_id) {
  auto channel = std::make_shared<CancelChannel>();
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (s.poisoned) return fail("Could not start sign-in. Try again.");
  if (s.record) return fail("Another MCP server sign-in is already in progress.");
  s.record = SlotRecord{channel, std::string(server_id)};
  return StartedSignIn{SignInGuard(std::string(server_id)), CancelReceiver(channel)};
}

// Returns true only when a receiver was still there to be told. The sender is taken out of the
// record, so a second cancel of the same sign-in returns false; the record stays, so a new sign-in
// is refused until the guard goes.
Result<bool> cancel_pending_sign_in(std::string_view server_id) {
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (s.poisoned) return fail("Could not cancel sign-in. Try again.");
  if (!s.record || s.record->server_id != server_id) return false;
  auto sender = std::exchange(s.record->sender, nullptr);
  if (!sender) return false;
  bool listening = false;
  {
    // One lock covers the check and the write, so the receiver's destructor cannot run between
    // them.
    std::lock_guard cl(sender->mu);
    listening = sender->receiver_alive;
    if (listening) sender->fired = true;
  }
  if (listening) sender->wake->notify();
  return listening;
}

void poison_sign_in_slot_for_test(bool poisoned) {
  auto& s = slot();
  std::lock_guard l(s.mu);
  s.poisoned = poisoned;
  // Guards destroyed while the slot was poisoned left their record behind; clearing it lets the
  // next sign-in start.
  if (!poisoned) s.record.reset();
}

// Splits at & and at the first = before decoding, so an encoded %26 or %3D stays part of its
// value. Order and duplicates are kept: a=1&&b&c=x=y gives (a, 1), (b, empty) and (c, x=y).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // After a trailing & pos equals size(), where substr is still valid and gives an empty piece
  // that is skipped.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(form_decode(piece), "");
      else out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

Result<std::string> authorization_request_state(std::string_view authorization_url) {
  auto u = url::parse_url(authorization_url);
  if (!u) return fail("MCP server sign-in failed: The authorization page URL is invalid.");
  auto states = values_of(u->query.value_or(""), "state");
  // A missing, repeated or empty state is refused, so a returned value can be told from an absent
  // one.
  if (states.size() != 1 || states.front().empty())
    return fail("MCP server sign-in failed: The authorization request was invalid.");
  return states.front();
}

// A repeated state fails even when one of the copies is right. The query is decoded before
// comparing, so expected must be decoded too, as authorization_request_state returns it.
bool callback_state_matches(std::string_view query, std::string_view expected) {
  auto states = values_of(query, "state");
  return states.size() == 1 && states.front() == expected;
}

// A repeated or empty parameter counts as absent, so code=a&code=b is Incomplete. One code
// together with one error is Incomplete as well.
CallbackOutcome classify_callback_query(std::string_view query) {
  auto codes = values_of(query, "code");
  auto errors = values_of(query, "error");
  bool code = codes.size() == 1 && !codes.front().empty();
  bool error = errors.size() == 1 && !errors.front().empty();
  if (code && !error) return CallbackOutcome::Success;
  if (error && !code) return CallbackOutcome::Failure;
  return CallbackOutcome::Incomplete;
}

// The message goes into the HTML without escaping, so pass fixed text such as the constants above,
// not text from a request.
CallbackPage sign_in_result_page(int status, std::string_view message) {
  CallbackPage page;
  page.status = status;
  page.body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Veldra Fenn</title></head><body style=\"font-family:system-ui,sans-serif;margin:3rem;line-height:1.5\">"
      "<h1>Return to Veldra Fenn</h1><p>" +
      std::string(message) + "</p></body></html>";
  // The policy blocks all loading; 'unsafe-inline' is there for the style attribute on the body.
  page.headers = {{"content-type", "text/html; charset=utf-8"},
                  {"cache-control", "no-store, max-age=0"},
                  {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'"},
                  {"x-content-type-options", "nosniff"}};
  return page;
}

// State is checked first, then completeness, and only a response that passes both uses up the
// sender. A stray or partial request therefore leaves the sign-in waiting for the real one. An
// error response is delivered too, although its page has status 400.
CallbackPage handle_oauth_callback(CallbackState& state, std::optional<std::string_view> raw_query) {
  std::string_view query = raw_query.value_or("");
  if (!callback_state_matches(query, state.expected_state)) return sign_in_result_page(400, kMismatch);
  auto outcome = classify_callback_query(query);
  if (outcome == CallbackOutcome::Incomplete) return sign_in_result_page(400, kIncomplete);
  bool sent = false;
  {
    std::lock_guard l(state.mu);
    if (state.sender_present) {
      // Only the first valid response is delivered; a reload of the tab gets the same page but
      // changes nothing. The query is stored undecoded.
      state.sender_present = false;
      state.delivered = std::string(query);
      sent = true;
    }
  }
  if (sent && state.wake) state.wake->notify();
  return outcome == CallbackOutcome::Success ? sign_in_result_page(200, kCompleted)
                                             : sign_in_result_page(400, kNotCompleted);
}

// Returns nothing when there is no error parameter, even if a description is present. The
// description is preferred: error=access_denied&error_description=Denied ends in "Denied". If a
// parameter repeats, the last one wins.
std::optional<std::string> callback_error_message(std::string_view callback_url) {
  auto u = url::parse_url(callback_url);
  if (!u) return std::string("The sign-in response was invalid.");
  std::optional<std::string> error, description;
  for (auto& [k, v] : form_pairs(u->query.value_or(""))) {
    if (k == "error") error = v;
    else if (k == "error_description") description = v;
  }
  if (!error) return std::nullopt;
  return "Sign-in was not completed: " + (description ? *description : *error);
}

// ---- Listener -------------------------------------------------------------------------------

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The accept loop and the handler posted by stop() each hold a shared_ptr to this, so it can
// outlive its CallbackServer. The strand is declared first because the acceptor is constructed
// from it.
struct CallbackServer::Impl {
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<CallbackState> state;
  bool stopped = false;

  explicit Impl(net::io_context& io) : strand(net::make_strand(io)), acceptor(strand) {}
};

namespace {

async::Task<void> serve_connection(tcp::socket socket, std::shared_ptr<CallbackState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  // One deadline, set once, covers both the read and the write, so a silent client cannot hold the
  // connection open.
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  std::string target(req.target());
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  if (path != "/oauth/callback") {
    res.result(http::status::not_found);
  } else if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET");
  } else {
    std::optional<std::string_view> query;
    // The view points into target, which must stay alive until the handler returns.
    if (q != std::string::npos) query = std::string_view(target).substr(q + 1);
    auto page = handle_oauth_callback(*state, query);
    res.result(static_cast<unsigned>(page.status));
    for (auto& [k, v] : page.headers) res.set(k, v);
    res.body() = std::move(page.body);
  }
  res.prepare_payload();
  co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Accept failures that leave the listener usable: a connection that went away before it was taken,
// and (after a pause, so as not to spin) a shortage of descriptors or memory.
bool passing_accept_error(const boost::system::error_code& ec, bool& pause) {
  // no_descriptors is the per-process limit; the system-wide one, ENFILE, is compared by its raw
  // value.
  pause = ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE;
  return pause || ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::would_block || ec == net::error::try_again || ec.value() == EPROTO ||
         ec == net::error::network_down || ec == net::error::network_unreachable || ec == net::error::host_unreachable;
}

async::Task<void> serve_oauth_callback(std::shared_ptr<CallbackServer::Impl> impl) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(net::make_strand(async::Runtime::get().io()),
                                                              net::redirect_error(net::use_awaitable, ec));
    async::close_on_exec(socket);
    if (ec) {
      // A deliberate stop ends the loop without touching the state. The stopped flag is needed as
      // well as operation_aborted: if the acceptor is closed during the pause below, the next
      // accept fails with a different error.
      if (impl->stopped || ec == net::error::operation_aborted) co_return;
      bool pause = false;
      if (!passing_accept_error(ec, pause)) {
        VF_LOG_WARN("mcp_client", "[mcp] the sign-in callback listener failed: {}", ec.message());
        break;
      }
      if (pause) {
        net::steady_timer wait(impl->strand, std::chrono::milliseconds(100));
        co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      continue;
    }
    async::spawn_detached(serve_connection(std::move(socket), impl->state), "mcp-oauth-callback-connection");
  }
  // The listener is gone while the sign-in still waits: nothing can come back through it.
  bool closed = false;
  {
    // Clearing sender_present without setting delivered tells the waiter that no response will
    // come. If a response was already delivered, nothing changes.
    std::lock_guard l(impl->state->mu);
    if (impl->state->sender_present) {
      impl->state->sender_present = false;
      closed = true;
    }
  }
  if (closed && impl->state->wake) impl->state->wake->notify();
}

}  // namespace

// Listens on loopback only. Once this succeeds, a redirect that arrives before the accept loop
// first runs waits in the listen queue.
Result<std::unique_ptr<CallbackServer>> CallbackServer::bind(std::uint16_t port, std::shared_ptr<CallbackState> state) {
  auto impl = std::make_shared<Impl>(async::Runtime::get().io());
  impl->state = std::move(state);
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  async::close_on_exec(impl->acceptor);
  // Must come before bind to take effect; it lets a new sign-in reuse the port while old
  // connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("Could not start sign-in because local port " + std::to_string(port) +
                " is unavailable: " + ec.message());
  net::co_spawn(impl->strand, serve_oauth_callback(impl), net::detached);
  return std::unique_ptr<CallbackServer>(new CallbackServer(impl));
}

// NOLINTNEXTLINE(bugprone-exception-escape): stop() only posts to the strand; only std::bad_alloc can escape
CallbackServer::~CallbackServer() { stop(); }

// Taking impl_ first turns a later stop(), including the destructor's, into a no-op. Unlike
// stop(), this finishes only after the acceptor is closed.
async::Task<void> CallbackServer::close() {
  if (!impl_) co_return;
  auto impl = std::move(impl_);
  co_await net::post(impl->strand, net::use_awaitable);
  impl->stopped = true;
  boost::system::error_code ec;
  impl->acceptor.close(ec);
}

// May return before the port is released: the handler runs at once only if the caller is already
// on the strand. Its copy of impl keeps the acceptor alive until then.
void CallbackServer::stop() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  net::dispatch(impl->strand, [impl] {
    impl->stopped = true;
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace vf::mcp_client
