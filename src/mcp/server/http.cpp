#include "mcp/server/internal/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/assert.hpp"
#include "core/async/close_on_exec.hpp"
#include "core/log.hpp"
#include "mcp/server/internal/gate.hpp"
#include "mcp/server/internal/jsonrpc.hpp"

namespace vf::mcp {

namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

HttpResponse make_response(const HttpRequest& request, http::status status) {
  HttpResponse res{status, request.version()};
  res.keep_alive(request.keep_alive());
  return res;
}

HttpResponse text_response(const HttpRequest& request, http::status status, std::string body) {
  auto res = make_response(request, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

HttpResponse json_response(const HttpRequest& request, http::status status, std::string body) {
  auto res = make_response(request, status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

Result<LocalListener> try_bind(const std::string& host, std::uint16_t port, boost::system::error_code& ec) {
  auto& io = async::Runtime::get().io();
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  const auto address = net::ip::make_address(host, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  async::close_on_exec(*acceptor);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  LocalListener out;
  boost::system::error_code local_ec;
  auto local = acceptor->local_endpoint(local_ec);
  out.port = local_ec ? port : local.port();
  out.acceptor = std::move(acceptor);
  return out;
}

// The threads the server's connections live on: one single-threaded io_context each. A connection
// stays on the lane it was accepted onto, so its reads, its requests and its answers run on the
// thread that reads it, without a hand-off between threads; only a tool that must block leaves it,
// for the blocking pool. As many lanes as the runtime has io workers.
class ServerLanes {
 public:
  // Never destroyed: when the runtime goes at exit, its pending accept still refers to the lane it
  // would have handed the socket to. The lanes' threads are stopped and joined before that.
  static ServerLanes& get() {
    static ServerLanes* const lanes = new ServerLanes(std::max<std::size_t>(1, async::Runtime::get().worker_count()));
    static const Stopper stopper{lanes};
    return *lanes;
  }
  ServerLanes(const ServerLanes&) = delete;
  ServerLanes& operator=(const ServerLanes&) = delete;

  // The lane of the next connection, in turn.
  net::any_io_executor next() {
    return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->io.get_executor();
  }

 private:
  struct Lane {
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
  };
  struct Stopper {
    ServerLanes* lanes;
    ~Stopper() { lanes->stop(); }
  };
  explicit ServerLanes(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto lane = std::make_unique<Lane>();
      lane->thread = std::thread([io = &lane->io] { io->run(); });
      lanes_.push_back(std::move(lane));
    }
  }
  // Work still queued on a lane is left undone, as the runtime leaves its own at exit.
  void stop() {
    for (auto& lane : lanes_) lane->work.reset();
    for (auto& lane : lanes_) lane->io.stop();
    for (auto& lane : lanes_) {
      if (lane->thread.joinable()) lane->thread.join();
    }
  }
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }
std::int64_t ticks_after(std::chrono::milliseconds d) { return (Clock::now() + d).time_since_epoch().count(); }

// One accepted connection. Its socket is used on the connection's own lane only; the table reads
// the two stamps from any thread.
struct OpenConnection {
  explicit OpenConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::atomic<std::int64_t> deadline{kNoDeadline};  // steady-clock ticks; past it the sweeper closes it
  // Set while the connection may make room for a newcomer: waiting for (or reading) a request
  // head, or closing after a refusal. Unset while an admitted request is read or served.
  std::atomic<std::int64_t> waiting_since{0};
  // Set while an admitted request's body is read: when its last byte came (the head's, before
  // the first). A body stalled past the grace may make room too.
  std::atomic<std::int64_t> body_since{0};

  void wait_for_request(std::chrono::milliseconds limit) {
    const auto now = ticks_now();
    waiting_since.store(now, std::memory_order_relaxed);
    body_since.store(0, std::memory_order_relaxed);
    deadline.store(now + std::chrono::duration_cast<Clock::duration>(limit).count(), std::memory_order_relaxed);
  }
  void busy(std::int64_t until) {
    waiting_since.store(0, std::memory_order_relaxed);
    body_since.store(0, std::memory_order_relaxed);
    deadline.store(until, std::memory_order_relaxed);
  }
  void body_arrived() { body_since.store(ticks_now(), std::memory_order_relaxed); }
  void closing(std::chrono::milliseconds limit) {
    const auto now = ticks_now();
    waiting_since.store(now, std::memory_order_relaxed);
    body_since.store(0, std::memory_order_relaxed);
    deadline.store(now + std::chrono::duration_cast<Clock::duration>(limit).count(), std::memory_order_relaxed);
  }
};

// Closes the socket on its own lane, where its operations run.
void close_connection(std::shared_ptr<OpenConnection> c) {
  auto executor = c->socket.get_executor();
  net::post(executor, [c = std::move(c)] {
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
}

// The open connections of one listener: the cap (a connection waiting for a request, then one
// whose body has stalled, makes room for a new one) and the deadlines, enforced by a periodic
// sweep instead of a timer per operation.
class ConnectionTable {
 public:
  enum class Admission { admitted, waiting, refused };

  ConnectionTable(std::size_t cap, std::chrono::milliseconds stall_grace)
      : cap_(std::max<std::size_t>(cap, 1)),
        stall_grace_(std::chrono::duration_cast<Clock::duration>(stall_grace).count()) {}

  // Adds the connection, first making room at the cap. With no room: `waiting` while fewer than a
  // cap's worth of newcomers wait (the caller then tries admit_waiting until it gives up), else
  // `refused`.
  Admission admit(const std::shared_ptr<OpenConnection>& c) {
    std::shared_ptr<OpenConnection> evicted;
    {
      std::lock_guard lock(mu_);
      if (!make_room_locked(evicted)) {
        if (waiting_ >= cap_) return Admission::refused;
        ++waiting_;
        return Admission::waiting;
      }
      [[maybe_unused]] const bool added = open_.emplace(c.get(), c).second;
      VF_ASSERT(added && open_.size() <= cap_, "a connection takes one slot, and only below the cap");
    }
    if (evicted) close_connection(std::move(evicted));
    return Admission::admitted;
  }

  // For a newcomer told to wait: true once it holds a slot.
  bool admit_waiting(const std::shared_ptr<OpenConnection>& c) {
    std::shared_ptr<OpenConnection> evicted;
    {
      std::lock_guard lock(mu_);
      if (!make_room_locked(evicted)) return false;
      VF_ASSERT(waiting_ > 0, "only a newcomer told to wait is admitted from the wait");
      --waiting_;
      [[maybe_unused]] const bool added = open_.emplace(c.get(), c).second;
      VF_ASSERT(added && open_.size() <= cap_, "a connection takes one slot, and only below the cap");
    }
    if (evicted) close_connection(std::move(evicted));
    return true;
  }

  void give_up_waiting() {
    std::lock_guard lock(mu_);
    VF_ASSERT(waiting_ > 0, "only a newcomer told to wait gives up waiting");
    --waiting_;
  }

  void remove(const OpenConnection* c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
  }

  // Closes an eighth of the open connections (at least one), oldest waiting first; busy ones stay.
  void evict_waiting_share() {
    std::vector<std::shared_ptr<OpenConnection>> evicted;
    {
      std::lock_guard lock(mu_);
      const std::size_t count = std::max<std::size_t>(1, open_.size() / 8);
      while (evicted.size() < count) {
        auto c = take_oldest_waiting_locked();
        if (!c) break;
        evicted.push_back(std::move(c));
      }
    }
    for (auto& c : evicted) close_connection(std::move(c));
  }

  void sweep() {
    std::vector<std::shared_ptr<OpenConnection>> expired;
    const auto now = ticks_now();
    {
      std::lock_guard lock(mu_);
      for (auto it = open_.begin(); it != open_.end();) {
        if (it->second->deadline.load(std::memory_order_relaxed) < now) {
          expired.push_back(std::move(it->second));
          it = open_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : expired) close_connection(std::move(c));
  }

  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  // True when one more fits: below the cap, or after taking out (into `evicted`) the oldest
  // connection waiting for a request or else the body stalled longest past the grace. A working
  // request keeps its slot.
  bool make_room_locked(std::shared_ptr<OpenConnection>& evicted) {
    if (open_.size() < cap_) return true;
    evicted = take_oldest_waiting_locked();
    if (!evicted) evicted = take_stalled_body_locked();
    VF_ASSERT(!evicted || open_.size() < cap_, "an eviction frees a slot");
    return evicted != nullptr;
  }

  std::shared_ptr<OpenConnection> take_stalled_body_locked() {
    auto stalled = open_.end();
    std::int64_t since = ticks_now() - stall_grace_;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const auto s = it->second->body_since.load(std::memory_order_relaxed);
      if (s != 0 && s <= since) {
        since = s;
        stalled = it;
      }
    }
    if (stalled == open_.end()) return nullptr;
    auto out = std::move(stalled->second);
    open_.erase(stalled);
    return out;
  }

  std::shared_ptr<OpenConnection> take_oldest_waiting_locked() {
    auto oldest = open_.end();
    std::int64_t since = kNoDeadline;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const auto s = it->second->waiting_since.load(std::memory_order_relaxed);
      if (s != 0 && s < since) {
        since = s;
        oldest = it;
      }
    }
    if (oldest == open_.end()) return nullptr;
    auto out = std::move(oldest->second);
    open_.erase(oldest);
    return out;
  }

  const std::size_t cap_;
  const std::int64_t stall_grace_;  // steady-clock ticks
  std::mutex mu_;
  std::unordered_map<const OpenConnection*, std::shared_ptr<OpenConnection>> open_;
  std::size_t waiting_ = 0;  // newcomers at the cap waiting for a slot
  std::atomic<bool> stopped_{false};
};

std::chrono::milliseconds sweep_interval(const LocalMcpServerLimits& limits) {
  auto shortest = std::min({limits.idle_timeout, limits.header_timeout, limits.body_timeout, limits.write_timeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

async::Task<void> sweep_connections(std::weak_ptr<ConnectionTable> weak, std::chrono::milliseconds every) {
  for (;;) {
    co_await async::sleep_for(every);
    auto table = weak.lock();
    if (!table || table->stopped()) co_return;
    table->sweep();
  }
}

// A framing fault of the request head: the parser refused it (end of stream and a message cut
// short by the peer are not faults of the request).
bool is_framing_error(const boost::system::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

HttpResponse closing_text_response(unsigned version, http::status status, std::string body) {
  HttpResponse res{status, version ? version : 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Answers and closes: the answer is written, the sending side shut, and what the client still
// sends is read and dropped until it stops or the write deadline passes, so that it reads the
// answer instead of a reset. Meanwhile the connection holds no slot: at the cap it is closed
// first, like one waiting for a request.
async::Task<void> answer_and_close(std::shared_ptr<OpenConnection> conn, HttpResponse res,
                                   std::chrono::milliseconds limit) {
  auto& socket = conn->socket;
  conn->closing(limit);
  boost::system::error_code ec;
  co_await http::async_write(socket, res, net::redirect_error(net::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  while (!ec && drained < 8 * kMaxRequestBodyBytes) {
    drained += co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
  }
}

async::Task<void> serve_connection(std::shared_ptr<OpenConnection> conn, std::shared_ptr<ConnectionTable> table,
                                   ipc::WeakAppHandle weak_app, std::shared_ptr<LocalMcpServerConfig> config) {
  auto& socket = conn->socket;
  const LocalMcpServerLimits& limits = config->limits;
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    conn->wait_for_request(limits.idle_timeout);
    if (buffer.size() == 0) {
      auto n = co_await socket.async_read_some(buffer.prepare(4096), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    conn->deadline.store(ticks_after(limits.header_timeout), std::memory_order_relaxed);
    http::request_parser<http::string_body> parser;
    // The declared length is judged here after the header; the limit then caps chunked bodies.
    parser.body_limit(boost::none);
    co_await http::async_read_header(socket, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await answer_and_close(
            conn,
            closing_text_response(11, http::status::request_header_fields_too_large, "Request header fields too large"),
            limits.write_timeout);
      } else if (is_framing_error(ec)) {
        co_await answer_and_close(
            conn, closing_text_response(11, http::status::bad_request, "Malformed HTTP request: " + ec.message()),
            limits.write_timeout);
      }
      break;
    }
    // Host, token and origin are judged on the head: a refused request is answered at once and
    // its body never read.
    if (auto refused = refuse_request_head(parser.get(), *config)) {
      refused->keep_alive(false);
      refused->prepare_payload();
      co_await answer_and_close(conn, std::move(*refused), limits.write_timeout);
      break;
    }
    conn->busy(ticks_after(limits.body_timeout));
    bool too_large = parser.content_length() && *parser.content_length() > kMaxRequestBodyBytes;
    if (!too_large) {
      parser.body_limit(kMaxRequestBodyBytes);
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(socket, go_on, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
      }
      // Read piece by piece: each piece renews the body's claim on its slot.
      conn->body_arrived();
      while (!ec && !parser.is_done()) {
        const auto n = co_await http::async_read_some(socket, buffer, parser,
                                                      net::redirect_error(net::use_awaitable, ec));
        if (n > 0) conn->body_arrived();
      }
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (is_framing_error(ec)) {
        co_await answer_and_close(conn,
                                  closing_text_response(parser.get().version(), http::status::bad_request,
                                                        "Malformed HTTP request: " + ec.message()),
                                  limits.write_timeout);
        break;
      } else if (ec) {
        break;
      }
    }
    if (too_large) {
      co_await answer_and_close(conn,
                                closing_text_response(parser.get().version(), http::status::payload_too_large,
                                                      "Failed to buffer the request body: length limit exceeded"),
                                limits.write_timeout);
      break;
    }
    HttpRequest request = parser.release();
    conn->busy(kNoDeadline);  // the request itself runs under the tool deadline
    auto app = weak_app.lock();
    if (!app) {
      co_await answer_and_close(
          conn,
          closing_text_response(request.version(), http::status::service_unavailable, "The application is closing"),
          limits.write_timeout);
      break;
    }
    HttpResponse res = co_await handle_admitted_request(request, std::move(*app), *config);
    app.reset();
    res.prepare_payload();
    const bool keep = res.keep_alive();
    conn->busy(ticks_after(limits.write_timeout));
    co_await http::async_write(socket, res, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  table->remove(conn.get());
}

// A newcomer at the cap waits for a slot (a connection closing, or a body stalling past its
// grace) up to the head's limit; then it is served, or closed without an answer.
async::Task<void> wait_for_slot(std::shared_ptr<OpenConnection> conn, std::shared_ptr<ConnectionTable> table,
                                ipc::WeakAppHandle weak_app, std::shared_ptr<LocalMcpServerConfig> config) {
  const auto until = Clock::now() + config->limits.header_timeout;
  const auto poll = std::clamp<std::chrono::milliseconds>(config->limits.body_stall_grace / 4,
                                                          std::chrono::milliseconds(5), std::chrono::milliseconds(50));
  while (!table->stopped() && Clock::now() < until) {
    co_await async::sleep_for(poll);
    if (table->admit_waiting(conn)) {
      co_await serve_connection(std::move(conn), std::move(table), std::move(weak_app), std::move(config));
      co_return;
    }
  }
  table->give_up_waiting();
  boost::system::error_code ignored;
  conn->socket.close(ignored);
}

// Accept errors that a later accept may not see again.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == boost::system::errc::protocol_error || ec == net::error::interrupted || ec == net::error::try_again ||
         ec == net::error::would_block;
}

// Running out of descriptors or kernel memory: accepting works again once connections close.
bool is_resource_accept_error(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

async::Task<Result<LocalListener>> bind_local_listener(const LocalMcpServerConfig& config) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  boost::system::error_code ec;
  auto first = try_bind(config.host, config.port, ec);
  if (first) co_return first;
  if (ec == net::error::address_in_use) {
    VF_LOG_WARN(kServerLogTarget, "[mcp-server] {} is already in use; falling back to an ephemeral localhost port",
                address);
    boost::system::error_code ec2;
    auto second = try_bind("127.0.0.1", 0, ec2);
    if (second) co_return second;
    co_return failf("Failed to bind local MCP server on {} or an ephemeral localhost port: {}", address,
                    second.error());
  }
  co_return failf("Failed to bind local MCP server on {}: {}", address, first.error());
}

async::Task<Status> serve_local_mcp(LocalListener listener, ipc::WeakAppHandle app,
                                    std::shared_ptr<LocalMcpServerConfig> config) {
  const LocalMcpServerLimits& limits = config->limits;
  auto table = std::make_shared<ConnectionTable>(limits.max_connections, limits.body_stall_grace);
  async::spawn_detached(sweep_connections(table, sweep_interval(limits)), "local-mcp-sweeper");
  auto& lanes = ServerLanes::get();
  bool starved = false;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await listener.acceptor->async_accept(lanes.next(),
                                                                  net::redirect_error(net::use_awaitable, ec));
    async::close_on_exec(socket);
    if (ec) {
      // A peer that gave up before it was accepted is no fault of the server.
      if (is_transient_accept_error(ec)) continue;
      if (is_resource_accept_error(ec)) {
        if (!starved) {
          VF_LOG_WARN(kServerLogTarget,
                      "[mcp-server] accepting a connection failed: {}; closing idle connections and retrying",
                      ec.message());
        }
        starved = true;
        // Descriptors freed here let pending connections in after the pause.
        table->evict_waiting_share();
        co_await async::sleep_for(limits.accept_backoff);
        continue;
      }
      table->stop();
      co_return fail(ec.message());
    }
    if (starved) {
      VF_LOG_INFO(kServerLogTarget, "[mcp-server] accepting connections again");
      starved = false;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<OpenConnection>(std::move(socket));
    conn->wait_for_request(limits.idle_timeout);
    const auto admission = table->admit(conn);
    if (admission == ConnectionTable::Admission::refused) {
      // Every slot is working and a cap's worth of newcomers already waits: refuse at once.
      conn->socket.close(ignored);
      continue;
    }
    auto executor = conn->socket.get_executor();
    if (admission == ConnectionTable::Admission::waiting)
      async::spawn_detached(executor, wait_for_slot(conn, table, app, config), "local-mcp-connection");
    else async::spawn_detached(executor, serve_connection(conn, table, app, config), "local-mcp-connection");
  }
}

std::optional<HttpResponse> refuse_request_head(const HttpRequest& request, const LocalMcpServerConfig& config) {
  if (path_of(request.target()) != "/mcp") return make_response(request, http::status::not_found);
  const auto method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  if (!get && method != http::verb::post) {
    auto res = make_response(request, http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD, POST");
    return res;
  }
  const HttpFields& headers = request.base();
  if (!has_single_host(headers)) {
    auto res = text_response(request, http::status::bad_request, "Bad request: more than one Host value");
    res.keep_alive(false);
    return res;
  }
  const std::string_view no_id = kNullId;
  if (!check_request_host(headers)) {
    if (get) return make_response(request, http::status::forbidden);
    return json_response(request, http::status::forbidden,
                         jsonrpc_error_text(no_id, kForbiddenCode, "Forbidden host for local MCP server."));
  }
  if (!is_authorized_request(config.token, headers)) {
    if (get) return make_response(request, http::status::unauthorized);
    return json_response(
        request, http::status::unauthorized,
        jsonrpc_error_text(no_id, kUnauthorizedCode,
                           "Unauthorized. Include the local MCP bearer token in the Authorization header."));
  }
  if (!check_request_origin(headers)) {
    if (get) return make_response(request, http::status::forbidden);
    return json_response(request, http::status::forbidden,
                         jsonrpc_error_text(no_id, kForbiddenCode, "Forbidden origin for local MCP server."));
  }
  if (get) return make_response(request, http::status::method_not_allowed);
  return std::nullopt;
}

async::Task<HttpResponse> handle_admitted_request(const HttpRequest& request, ipc::AppHandle app,
                                                  const LocalMcpServerConfig& config) {
  const HttpFields& headers = request.base();
  auto content_type = headers.find(http::field::content_type);
  if (content_type == headers.end() ||
      !is_json_content_type(std::string_view(content_type->value().data(), content_type->value().size()))) {
    co_return text_response(request, http::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  }
  const std::string& body = request.body();
  auto parsed = json::from_text<JsonRpcRequest>(body);
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool object = first != std::string::npos && body[first] == '{';
  if (!parsed || !object) {
    // Tell a malformed text (400) from well-formed JSON of the wrong shape (422), described by the
    // application's own reader (a library's exception text is no answer for a client).
    if (!Json::accept(body)) {
      auto syntax = json::check_text(body);
      co_return text_response(request, http::status::bad_request,
                              "Failed to parse the request body as JSON: " +
                                  (syntax ? std::string("the text is not valid UTF-8 JSON") : syntax.error()));
    }
    co_return text_response(request, http::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " +
                                (object ? parsed.error() : std::string("expected a JSON-RPC request object")));
  }
  std::string id = jsonrpc_id_text(parsed->id, body);
  if (parsed->method != "initialize") {
    auto version = check_protocol_version_header(headers);
    if (!version) {
      co_return json_response(request, http::status::bad_request,
                              jsonrpc_error_text(id, kInvalidRequestCode, version.error()));
    }
  }
  auto answer = co_await dispatch_jsonrpc_request(std::move(*parsed), app, std::move(id), config.limits.tool_deadline);
  if (!answer.body) co_return make_response(request, http::status::accepted);
  co_return json_response(request, http::status::ok, std::move(*answer.body));
}

}  // namespace vf::mcp
