// The direct-connection host: a plain WebSocket server on one route that pipes text messages
// between remote peers and the front-end, one numeric id per connection.
//
// Hardening beyond the bare pipe (peers authenticate in the front-end's protocol, not here): a cap
// on concurrent connections, at which a new peer takes the place of one that the page has closed or
// has sent nothing, from the address holding the most of those (so peers that connect and never
// pair, from however many sockets, cannot keep a device from another address out; the page closes
// those itself after a while); a few connections sent nothing per address; a reader that keeps pace
// with the page (direct_pipe.hpp), so no peer makes the application hold more than a bounded amount;
// a time limit on reading the handshake and on the closing handshake; and ids that never repeat
// across host runs of one process.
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

struct DirectHostLimits {
  std::string bind_address = "0.0.0.0";
  std::size_t max_connections = 32;
  // Connections from one address that have been sent nothing (see the cap above).
  std::size_t unanswered_per_address = 4;
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a closing connection waits for the peer's close frame.
  std::chrono::milliseconds close_timeout{5000};
  // Client side: the whole connect (TCP, TLS, WebSocket handshake) is bounded.
  std::chrono::milliseconds connect_timeout{30000};
};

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
  // `paired`: the page has paired this connection; the text is its acceptance.
  Status host_send(std::uint64_t id, std::string data, bool paired = false);
  void host_close(std::uint64_t id);

  // Client side: connects to a ws or wss URL as given; the connection id, or
  // "The computer could not be reached: {cause}".
  async::Task<Result<std::uint64_t>> client_connect(std::string url);
  Status client_send(std::uint64_t id, std::string data);
  void client_close(std::uint64_t id);

  std::uint64_t next_connection_id() const { return next_connection_id_->load(); }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_connection_id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vf::remote
