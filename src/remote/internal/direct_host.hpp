// The direct-connection host: a plain WebSocket server on one route that pipes text messages
// between remote peers and the front-end, one numeric id per connection.
//
// Hardening beyond the bare pipe (peers pair in the front-end's protocol, not here; the page tells
// the host which connections it has paired): a cap on concurrent connections, large enough for
// many addresses' strangers and the owner, and within what the process's file limit leaves the host
// past a reserve for the rest of the application, at which a newcomer takes the place of a connection the
// page has closed, then of one it has refused, then of one it has sent nothing from the address
// holding the most (never a paired one); a few unpaired connections per address; sockets taken as
// they come and settled at once by those rules, whatever the page's backlog; events the page has
// not yet taken bounded host-wide, the rest waiting with their connection and handed over by address
// (page_attention.hpp), so a device from an address that holds nothing is heard next; a reader that
// keeps pace with the page and reads only short texts from unpaired peers, and a writer whose queue
// and stalls are bounded (direct_pipe.hpp), so no peer makes the application hold more than a
// bounded amount; "closed" events that say how many of the page's texts were written; a time limit
// on reading the handshake and on the closing handshake; and ids that never repeat across host runs
// of one process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/events.hpp"

namespace vf::remote {

inline constexpr std::uint16_t kDirectHostDefaultPort = 39391;
inline constexpr std::string_view kDirectHostRoute = "/veldra-orlix-remote";
inline constexpr std::size_t kDirectMaxMessageBytes = 262144;
inline constexpr std::string_view kConnectionNotOpen = "This connection is no longer open.";
inline constexpr std::string_view kMessageTooLong =
    "This message is too long for a direct connection (at most 256 KiB).";

struct DirectHostLimits {
  std::string bind_address = "0.0.0.0";
  // Host sockets at once, their handshake included: room for 64 addresses' unpaired connections
  // (64 x unpaired_per_address) and 32 more for the owner's paired devices. Fewer where the process's
  // file limit leaves less room (host_socket_room()).
  std::size_t max_connections = 288;
  // Descriptors kept out of the host's reach for the rest of the application (the page's channel to
  // the back-end, the database, shells, MCP servers): at least this many, and a quarter of the file
  // limit (at most half of it).
  std::size_t descriptor_reserve = 128;
  // Connections from one address that the page has not paired and not closed (see the cap above).
  std::size_t unpaired_per_address = 4;
  // Host events on their way to the page and not yet taken ("connected", "closed" and unpaired
  // peers' texts): past this count an event waits with its connection until the page takes some.
  std::size_t events_in_flight = 256;
  // The longest text an unpaired peer may send (a pairing request is far shorter; a longer one right
  // after a text the page has not answered yet waits for the answer, direct_pipe.hpp); paired peers
  // and every client connection have the full kDirectMaxMessageBytes.
  std::size_t unpaired_message_max = 4096;
  // A writer that has written no text for this long ends its connection.
  std::chrono::milliseconds write_timeout{30000};
  // Bytes queued toward one peer and not yet written; a text that would pass it ends the connection
  // (a single text is always taken when nothing else waits).
  std::size_t max_queued_bytes = std::size_t{4} << 20;
  std::chrono::milliseconds handshake_timeout{10000};
  // After the page's close: how long the writer may go without progress, and how long the closing
  // connection waits for the peer's close frame.
  std::chrono::milliseconds close_timeout{5000};
  // Client side: the whole connect (TCP, TLS, WebSocket handshake) is bounded.
  std::chrono::milliseconds connect_timeout{30000};
};

// What the host's sockets may take of the process's file limit `file_limit` (RLIMIT_NOFILE's soft
// limit): `sockets`, every accepted socket until it is closed, and `connections`, the cap on those it
// keeps (the rest is room for newcomers to be taken and settled while the cap is reached).
struct HostSocketRoom {
  std::size_t sockets = 0;
  std::size_t connections = 0;
};
HostSocketRoom host_socket_room(const DirectHostLimits& limits, std::size_t file_limit);

// The direct-connection state: the host run, its connections and the id counter shared with
// the client side.
class RemoteDirectState {
 public:
  // Events go to whatever sink `events` gives at the moment of emitting (none: dropped).
  using EventsProvider = std::function<std::shared_ptr<ipc::EventSink>()>;
  explicit RemoteDirectState(EventsProvider events, DirectHostLimits limits = {});
  explicit RemoteDirectState(const std::shared_ptr<ipc::EventSink>& events, DirectHostLimits limits = {});
  ~RemoteDirectState();  // NOLINT(bugprone-exception-escape): only a failed lock or allocation can throw

  Result<std::uint16_t> host_start(std::optional<std::uint16_t> port);
  void host_stop();
  std::optional<std::uint16_t> host_status();
  // `paired`: the page has paired this connection; the text is its acceptance. A text over
  // kDirectMaxMessageBytes is refused with kMessageTooLong (so is the client's), nothing queued.
  // Either side's "closed" event carries `written`: how many of the texts the sends accepted were
  // written to the connection (in order), so the page knows which ones never left.
  Status host_send(std::uint64_t id, std::string data, bool paired = false);
  void host_close(std::uint64_t id);

  // Client side: connects to a ws or wss URL as given; the connection id, or
  // "The computer could not be reached: {cause}".
  async::Task<Result<std::uint64_t>> client_connect(std::string url);
  Status client_send(std::uint64_t id, std::string data);
  void client_close(std::uint64_t id);

  std::uint64_t next_connection_id() const { return next_connection_id_->load(); }
  // The most bytes any one connection (host or client) has held queued toward its peer.
  std::size_t queued_bytes_peak() const;
  // The most host connection events held at once for the page's room.
  std::size_t held_events_peak() const;
  // Host connections whose unpaired peer's long text waits for the page's answer (direct_pipe.hpp).
  std::size_t long_texts_waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_connection_id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vf::remote
