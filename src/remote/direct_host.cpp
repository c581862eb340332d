#include "remote/internal/direct_host.hpp"

#include <sys/resource.h>

#include <array>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/async/close_on_exec.hpp"
#include "core/async/runtime.hpp"
#include "core/http/tls.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "ipc/event_names.hpp"
#include "remote/internal/direct_pipe.hpp"
#include "remote/internal/page_attention.hpp"

namespace vf::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

using detail::DirectOutbound;
using detail::DirectPipe;
using HostPipe = detail::StreamPipe<beast::tcp_stream>;
using TlsPipe = detail::StreamPipe<beast::ssl_stream<beast::tcp_stream>>;

struct RemoteDirectState::Shared : std::enable_shared_from_this<Shared> {
  RemoteDirectState::EventsProvider events;
  DirectHostLimits limits;
  // The most bytes one connection has held queued toward its peer.
  std::shared_ptr<std::atomic<std::size_t>> queued_peak = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mutex;  // the run and the connection table
  struct Run {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
  };
  std::optional<Run> run;
  std::map<std::uint64_t, std::shared_ptr<DirectPipe>> connections;
  std::map<std::uint64_t, std::shared_ptr<DirectPipe>> clients;
  std::uint64_t high_water = 0;  // the largest id any host run issued
  // Every accepted host socket until it ends, by the order it came in (its handshake included):
  // the connection cap counts these.
  struct Slot {
    std::shared_ptr<DirectPipe> pipe;
    std::string address;          // the peer's IP address
    std::size_t* held = nullptr;  // its address's slots (in held_by_address)
    bool upgraded = false;        // the WebSocket handshake is done and the connection registered
  };
  using Slots = std::map<std::uint64_t, Slot>;
  Slots slots;
  std::uint64_t slots_issued = 0;
  // The run's cap on slots (host_socket_room()).
  std::size_t max_slots = 0;
  // Host sockets open, from their accept to their close (the slots' and those on their way out).
  std::shared_ptr<std::atomic<std::size_t>> open_sockets = std::make_shared<std::atomic<std::size_t>>(0);

  // Counts one accepted socket until the returned handle goes (with the socket's close).
  std::shared_ptr<void> count_socket() {
    ++*open_sockets;
    return {nullptr, [open = open_sockets](void*) { --*open; }};
  }
  std::unordered_map<std::string, std::size_t> held_by_address;
  // The host connections' events on their way to the page (its budget shared per address).
  std::shared_ptr<detail::PageAttention> attention;

  static std::string payload_text(const Json& payload) {
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  void emit(std::string_view name, const Json& payload) {
    if (auto sink = events ? events() : nullptr) sink->emit(name, payload);
  }

  // A client connection's text to the page; `taken` once the page has it (at once when no one listens).
  void emit_text(std::string_view name, std::uint64_t id, std::string text, std::function<void()> taken) {
    auto sink = events ? events() : nullptr;
    if (!sink) {
      if (taken) taken();
      return;
    }
    sink->emit_json_taken(name, payload_text(Json{{"connectionId", id}, {"data", std::move(text)}}), std::move(taken));
  }

  using Table = std::map<std::uint64_t, std::shared_ptr<DirectPipe>>;

  // Queues a text on an open connection of one table (host connections or clients). A text the
  // peer's end would refuse is not sent: its reader ends a connection at a longer message.
  Status send_on(Table& table, std::uint64_t id, std::string data, bool paired = false) {
    std::lock_guard lock(mutex);
    auto it = table.find(id);
    if (it == table.end() || it->second->writer_stopped()) return fail(std::string(kConnectionNotOpen));
    if (data.size() > kDirectMaxMessageBytes) return fail(std::string(kMessageTooLong));
    if (paired) it->second->mark_paired();
    it->second->mark_sent();
    if (!it->second->queue({false, std::move(data)})) return fail(std::string(kConnectionNotOpen));
    return {};
  }

  // Takes a connection out of its table and asks it to close; unknown ids are ignored.
  void close_in(Table& table, std::uint64_t id) {
    std::shared_ptr<DirectPipe> c;
    {
      std::lock_guard lock(mutex);
      auto it = table.find(id);
      if (it == table.end()) return;
      c = std::move(it->second);
      table.erase(it);
      c->mark_detached();
    }
    c->queue({true, {}});
  }

  // What a slot is to the page. Lock held.
  //  - detached: the page has closed it (it is no longer in the table); closed: detached and what it
  //    queued before the close is written (it only waits for the peer's close frame);
  //  - unpaired: not detached and not paired (not yet upgraded included): the per-address bound
  //    counts these; refused: unpaired and sent something (the page answered it, a wrong code);
  //    unanswered: unpaired and sent nothing.
  static bool detached(const Slot& slot) { return slot.upgraded && slot.pipe->detached(); }
  static bool closed(const Slot& slot) { return detached(slot) && slot.pipe->writer_done(); }
  static bool unpaired(const Slot& slot) { return !slot.pipe->paired() && !detached(slot); }

  // The slot to end for a newcomer from `address` (slots.end(): none). Lock held. Slots are kept in
  // the order they came in, so the first one found of a kind is the oldest.
  //  - An address holds at most `unpaired_per_address` unpaired connections: its newcomer takes the
  //    place of its own oldest refused one, else of its oldest not yet upgraded, else upgraded one.
  //  - At the cap, in this order: a closed connection; a refused one; one sent nothing, from the
  //    address that holds the most connections (the newcomer counted), the newcomer's own address
  //    before another as heavy, sockets not yet upgraded before upgraded ones, never from an address
  //    lighter than the newcomer's, nor the only connection of an address. A paired connection is
  //    never ended for room. So a device from an address that holds no other connection gets a slot
  //    and keeps it until the page answers it, whatever other addresses do, while they are fewer
  //    than the cap allows for (max_connections / unpaired_per_address of them).
  // One pass over the slots: it runs for every newcomer, at the rate a swarm connects.
  Slots::iterator room_for(const std::string& address) {
    const auto own_entry = held_by_address.find(address);
    const std::size_t* own = own_entry == held_by_address.end() ? nullptr : &own_entry->second;
    const std::size_t newcomer = (own ? *own : 0) + 1;
    std::size_t own_unpaired = 0;
    std::array<Slots::iterator, 3> own_oldest{slots.end(), slots.end(), slots.end()};
    auto first_closed = slots.end();
    auto first_refused = slots.end();
    auto best = slots.end();
    std::tuple<std::size_t, bool, bool> best_rank{};  // held (the newcomer counted), own, not upgraded
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      const Slot& slot = it->second;
      const bool is_own = slot.held == own;
      if (first_closed == slots.end() && closed(slot)) first_closed = it;
      if (!unpaired(slot)) continue;
      const bool refused = slot.pipe->sent_any();
      if (is_own) {
        ++own_unpaired;
        auto& oldest = own_oldest[refused ? 0 : slot.upgraded ? 2 : 1];
        if (oldest == slots.end()) oldest = it;
      }
      if (refused) {
        if (first_refused == slots.end()) first_refused = it;
        continue;
      }
      // Unanswered: one from the heaviest address may go.
      const std::size_t held = *slot.held + (is_own ? 1 : 0);
      if (held < 2 || held < newcomer) continue;
      const std::tuple<std::size_t, bool, bool> rank{held, is_own, !slot.upgraded};
      if (best == slots.end() || rank > best_rank) {
        best = it;
        best_rank = rank;
      }
    }
    if (own_unpaired >= limits.unpaired_per_address) {
      for (auto it : own_oldest)
        if (it != slots.end()) return it;
    }
    if (slots.size() < max_slots) return slots.end();
    if (first_closed != slots.end()) return first_closed;
    if (first_refused != slots.end()) return first_refused;
    return best;
  }

  void erase_slot(Slots::iterator it) {
    if (--*it->second.held == 0) held_by_address.erase(it->second.address);
    slots.erase(it);
  }

  // A slot for a new socket, making room as room_for() says. Null when the host is at its cap and no
  // room can be made.
  std::shared_ptr<HostPipe> take_slot(tcp::socket& socket, std::shared_ptr<void>& descriptor, std::uint64_t& seq) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    std::shared_ptr<DirectPipe> made_room;
    std::shared_ptr<HostPipe> pipe;
    {
      std::lock_guard lock(mutex);
      if (auto it = room_for(address); it != slots.end()) {
        made_room = std::move(it->second.pipe);
        erase_slot(it);
        if (auto c = connections.find(made_room->id); c != connections.end() && c->second == made_room)
          connections.erase(c);
      }
      if (slots.size() < max_slots) {
        seq = ++slots_issued;
        pipe = std::make_shared<HostPipe>(limits, queued_peak, std::move(socket));
        pipe->descriptor = std::move(descriptor);
        std::size_t* held = &held_by_address[address];
        ++*held;
        slots.emplace(seq, Slot{pipe, std::move(address), held});
      }
    }
    if (made_room) made_room->abort();
    return pipe;
  }

  void release_slot(std::uint64_t seq) {
    std::lock_guard lock(mutex);
    if (auto it = slots.find(seq); it != slots.end()) erase_slot(it);
  }
};

namespace {

using Shared = RemoteDirectState::Shared;

async::Task<void> respond(beast::tcp_stream& stream, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.keep_alive(false);
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool valid_upgrade(const http::request<http::string_body>& req) {
  return websocket::is_upgrade(req) && !req[http::field::sec_websocket_key].empty() &&
         req[http::field::sec_websocket_version] == "13";
}

async::Task<void> serve_socket(std::shared_ptr<Shared> sh, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                               std::shared_ptr<HostPipe> c, std::uint64_t slot) {
  struct SlotRelease {
    Shared* sh;
    std::uint64_t slot;
    ~SlotRelease() { sh->release_slot(slot); }
  } release{sh.get(), slot};
  auto& stream = beast::get_lowest_layer(c->ws);
  // The peer's address, for the front-end's list of connected devices ("ip:port").
  boost::system::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  const std::string peer_ip = peer_ec ? std::string() : peer.address().to_string();
  const std::string peer_address = peer_ip.empty() ? std::string()
                                                   : (peer.address().is_v6() ? "[" + peer_ip + "]" : peer_ip) + ":" +
                                                         std::to_string(peer.port());
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::uint64_t{16} * 1024);
  boost::system::error_code ec;
  stream.expires_after(sh->limits.handshake_timeout);
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  auto req = parser.release();
  const std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != kDirectHostRoute) {
    co_await respond(stream, http::status::not_found);
    co_return;
  }
  if (req.method() != http::verb::get) {
    co_await respond(stream, http::status::method_not_allowed);
    co_return;
  }
  if (valid_upgrade(req) && req.find(http::field::origin) != req.end()) {
    co_await respond(stream, http::status::forbidden);
    co_return;
  }
  stream.expires_never();
  c->ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = sh->limits.close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);
  // An invalid upgrade gets the WebSocket layer's own rejection here.
  co_await c->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;

  {
    std::lock_guard lock(sh->mutex);
    auto held = sh->slots.find(slot);
    if (held == sh->slots.end()) co_return;  // its room was given to a newcomer meanwhile
    held->second.upgraded = true;
    c->id = ++*counter;
    sh->high_water = std::max(sh->high_water, c->id);
    sh->connections.insert_or_assign(c->id, c);
  }
  const std::uint64_t id = c->id;
  auto source = sh->attention->open(peer_ip);
  Json connected{{"connectionId", id}};
  if (!peer_address.empty()) connected["remoteAddress"] = peer_address;
  sh->attention->emit(source, ipc::events::kRemoteHostConnected, Shared::payload_text(connected), true);
  // Named, not a temporary inside co_await (g++ 12 would destroy it twice). An unpaired peer's texts
  // count toward the page's budget; a paired peer's are paced by its pipe alone.
  HostPipe::OnText on_text = [attention = sh->attention, source, id, pipe = c.get()](std::string text,
                                                                                     std::function<void()> taken) {
    attention->emit(source, ipc::events::kRemoteHostMessage,
                    Shared::payload_text(Json{{"connectionId", id}, {"data", std::move(text)}}), !pipe->paired(),
                    std::move(taken));
  };
  co_await c->run(std::move(on_text));
  {
    std::lock_guard lock(sh->mutex);
    auto it = sh->connections.find(id);
    if (it != sh->connections.end() && it->second == c) sh->connections.erase(it);
    c->mark_detached();
  }
  sh->attention->end(source, ipc::events::kRemoteHostClosed,
                     Shared::payload_text(Json{{"connectionId", id}, {"written", c->written()}}), c->ended_unheard());
}

// A newcomer is settled as it comes, whatever the page's backlog: a slot by the cap's rules, or closed
// before its upgrade.
void settle(const std::shared_ptr<Shared>& sh, const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
            tcp::socket socket, std::shared_ptr<void> descriptor) {
  async::close_on_exec(socket);
  std::uint64_t slot = 0;
  auto pipe = sh->take_slot(socket, descriptor, slot);
  if (!pipe) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  auto executor = pipe->ws.get_executor();
  net::co_spawn(executor, serve_socket(sh, counter, std::move(pipe), slot), net::detached);
}

// Sockets taken from the kernel in one turn: what a swarm has queued is taken at once, so a newcomer
// never waits in the listen backlog behind strangers' sockets.
constexpr std::size_t kAcceptBatch = 128;

// Takes sockets while the host's open ones are fewer than `sockets`; at that figure (sockets made room
// for are on their way out) it waits for them to close, so the host never takes the descriptors the
// rest of the application needs.
async::Task<void> accept_loop(std::shared_ptr<Shared> sh, std::shared_ptr<tcp::acceptor> acceptor,
                              std::shared_ptr<std::atomic<std::uint64_t>> counter, std::size_t sockets) {
  auto& io = async::Runtime::get().io();
  net::steady_timer pause(acceptor->get_executor());
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);  // the batch's accepts end at an empty backlog
  const auto room = [&] {
    const std::size_t open = sh->open_sockets->load();
    return open < sockets ? sockets - open : 0;
  };
  for (;;) {
    if (room() == 0) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      continue;
    }
    tcp::socket socket = co_await acceptor->async_accept(net::make_strand(io),
                                                         net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or a transient failure: try again shortly.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    settle(sh, counter, std::move(socket), sh->count_socket());
    for (std::size_t n = 1, left = room(); n < kAcceptBatch && left > 0; ++n, --left) {
      tcp::socket next(net::make_strand(io));
      acceptor->accept(next, ec);
      if (ec) break;  // none queued; a failure is met again by the next async_accept
      settle(sh, counter, std::move(next), sh->count_socket());
    }
  }
}

std::size_t file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace

HostSocketRoom host_socket_room(const DirectHostLimits& limits, std::size_t file_limit) {
  const std::size_t reserve = std::max(std::min(limits.descriptor_reserve, file_limit / 2), file_limit / 4);
  const std::size_t left = file_limit - reserve;
  // At least a quarter of what is left takes newcomers while the cap is reached: each may push out a
  // connection whose socket takes up to the close timeout to go, and while the host takes no socket the
  // kernel drops the SYNs past its listen queue, the owner's among them (a second's wait for its resend).
  HostSocketRoom room;
  room.connections = std::min(limits.max_connections, left - left / 4);
  room.sockets = left;
  return room;
}

RemoteDirectState::RemoteDirectState(const std::shared_ptr<ipc::EventSink>& events, DirectHostLimits limits)
    : RemoteDirectState(EventsProvider([events] { return events; }), std::move(limits)) {}

RemoteDirectState::RemoteDirectState(EventsProvider events, DirectHostLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->events = std::move(events);
  shared_->limits = std::move(limits);
  shared_->attention = std::make_shared<detail::PageAttention>(shared_->events, shared_->limits.events_in_flight);
}

// host_stop() throws only if locking its mutex or posting fails (std::system_error, std::bad_alloc), which a
// destructor cannot mend.
// NOLINTNEXTLINE(bugprone-exception-escape): only a failed lock or allocation can throw
RemoteDirectState::~RemoteDirectState() { host_stop(); }

Result<std::uint16_t> RemoteDirectState::host_start(std::optional<std::uint16_t> requested) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->run) return shared_->run->port;
  const std::uint16_t port = requested.value_or(kDirectHostDefaultPort);
  auto& io = async::Runtime::get().io();
  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(io));
  boost::system::error_code ec;
  const auto address = net::ip::make_address(shared_->limits.bind_address, ec);
  if (ec) return failf("Could not listen on port {}: {}", port, ec.message());
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  async::close_on_exec(*acceptor);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failf("Could not listen on port {}: {}", port, ec.message());
  std::uint16_t actual = port;
  if (auto local = acceptor->local_endpoint(ec); !ec) actual = local.port();
  // Ids go on from the highest one issued so far, so a lingering connection of an earlier run
  // never shares its id with a new one.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(
      std::max(next_connection_id_->load(), shared_->high_water));
  // The file limit is read at each start: a host started after the limit changed follows it.
  const auto room = host_socket_room(shared_->limits, file_limit());
  shared_->max_slots = room.connections;
  // Posted: started here, the loop could run at once on this thread and take the lock held here.
  net::post(acceptor->get_executor(), [sh = shared_, acceptor, counter, sockets = room.sockets] {
    net::co_spawn(acceptor->get_executor(), accept_loop(sh, acceptor, counter, sockets), net::detached);
  });
  shared_->run = Shared::Run{acceptor, actual};
  return actual;
}

void RemoteDirectState::host_stop() {
  std::map<std::uint64_t, std::shared_ptr<DirectPipe>> detached;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->run) {
      auto acceptor = shared_->run->acceptor;
      net::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
      shared_->run.reset();
    }
    detached.swap(shared_->connections);
    for (auto& entry : detached) entry.second->mark_detached();
  }
  for (auto& [id, c] : detached) c->queue({true, {}});
}

std::optional<std::uint16_t> RemoteDirectState::host_status() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->run) return std::nullopt;
  return shared_->run->port;
}

Status RemoteDirectState::host_send(std::uint64_t id, std::string data, bool paired) {
  return shared_->send_on(shared_->connections, id, std::move(data), paired);
}

void RemoteDirectState::host_close(std::uint64_t id) { shared_->close_in(shared_->connections, id); }

namespace {

constexpr std::string_view kUnreachable = "The computer could not be reached: ";

template <class Pipe>
void prepare_client(Pipe& pipe, std::chrono::milliseconds handshake_timeout) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  pipe.ws.set_option(timeouts);
  // Only the handshake's own headers: no Origin and no User-Agent.
  pipe.ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  pipe.ws.auto_fragment(false);
}

template <class Pipe>
async::Task<void> run_client(std::shared_ptr<Shared> sh, std::shared_ptr<Pipe> pipe) {
  const std::uint64_t id = pipe->id;
  typename Pipe::OnText on_text = [sh, id](std::string text, std::function<void()> taken) {
    sh->emit_text(ipc::events::kRemoteClientMessage, id, std::move(text), std::move(taken));
  };
  co_await pipe->run(std::move(on_text));
  {
    std::lock_guard lock(sh->mutex);
    auto it = sh->clients.find(id);
    if (it != sh->clients.end() && it->second == pipe) sh->clients.erase(it);
  }
  sh->emit(ipc::events::kRemoteClientClosed, Json{{"connectionId", id}, {"written", pipe->written()}});
}

template <class Pipe>
void register_client(const std::shared_ptr<Shared>& sh, std::atomic<std::uint64_t>& ids,
                     const std::shared_ptr<Pipe>& pipe) {
  pipe->id = ++ids;
  pipe->mark_paired();
  {
    std::lock_guard lock(sh->mutex);
    sh->clients.insert_or_assign(pipe->id, pipe);
  }
  net::co_spawn(pipe->ws.get_executor(), run_client(sh, pipe), net::detached);
}

}  // namespace

async::Task<Result<std::uint64_t>> RemoteDirectState::client_connect(std::string url) {
  auto target = url::websocket_target(url);
  if (!target) co_return failf("{}{}", kUnreachable, target.error());
  auto sh = shared_;
  const auto deadline = std::chrono::steady_clock::now() + sh->limits.connect_timeout;
  auto remaining = [deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  auto executor = net::make_strand(async::Runtime::get().io());
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failf("{}{}", kUnreachable, ec.message());

  if (!target->tls) {
    auto pipe = std::make_shared<HostPipe>(sh->limits, sh->queued_peak, executor);
    auto& tcp_layer = beast::get_lowest_layer(pipe->ws);
    tcp_layer.expires_after(remaining());
    co_await tcp_layer.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return failf("{}{}", kUnreachable, ec.message());
    tcp_layer.expires_never();
    prepare_client(*pipe, remaining());
    co_await pipe->ws.async_handshake(target->host_header, target->resource,
                                      net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return failf("{}{}", kUnreachable, ec.message());
    register_client(sh, *next_connection_id_, pipe);
    co_return pipe->id;
  }

  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  if (auto trusted = vf::http::configure_client_trust(ctx->native_handle()); !trusted)
    co_return failf("{}{}", kUnreachable, trusted.error());
  auto pipe = std::make_shared<TlsPipe>(sh->limits, sh->queued_peak, executor, *ctx);
  pipe->keep_alive = ctx;
  auto& tls_layer = pipe->ws.next_layer();
  tls_layer.set_verify_callback(net::ssl::host_name_verification(target->host));
  boost::system::error_code parse_ec;
  net::ip::make_address(target->host, parse_ec);
  if (parse_ec) SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str());
  auto& tcp_layer = beast::get_lowest_layer(pipe->ws);
  tcp_layer.expires_after(remaining());
  co_await tcp_layer.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  if (!ec)
    co_await tls_layer.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failf("{}{}", kUnreachable, ec.message());
  tcp_layer.expires_never();
  prepare_client(*pipe, remaining());
  co_await pipe->ws.async_handshake(target->host_header, target->resource, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failf("{}{}", kUnreachable, ec.message());
  register_client(sh, *next_connection_id_, pipe);
  co_return pipe->id;
}

std::size_t RemoteDirectState::queued_bytes_peak() const { return shared_->queued_peak->load(); }

std::size_t RemoteDirectState::held_events_peak() const { return shared_->attention->held_peak(); }

std::size_t RemoteDirectState::long_texts_waiting() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(std::count_if(shared_->connections.begin(), shared_->connections.end(),
                                                [](const auto& entry) { return entry.second->long_text_waiting(); }));
}

Status RemoteDirectState::client_send(std::uint64_t id, std::string data) {
  return shared_->send_on(shared_->clients, id, std::move(data));
}

void RemoteDirectState::client_close(std::uint64_t id) { shared_->close_in(shared_->clients, id); }

}  // namespace vf::remote
