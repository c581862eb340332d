// The relay connection: one state record for the process (status, the connect input in force, the
// last error, the per-phone secure sessions, the generation that tells socket attempts apart, the
// running socket task's command channel and the reconnect counter), the four front-end operations
// on it, the socket task with its keepalive, the inbound frame handler with the secure handshake,
// the socket token request and the reconnection with back-off.
//
// Every task carries the generation it was started for and changes the state only while it is
// still the current one. The state lock is held only for short steps, never across a wait; events
// are emitted after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "applog/app_log.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "ipc/event_names.hpp"
#include "ipc/events.hpp"
#include "remote/activity.hpp"
#include "remote/internal/envelope.hpp"
#include "remote/internal/relay_records.hpp"
#include "remote/internal/secure_sessions.hpp"

namespace vf::remote {

inline constexpr std::string_view kRelayEvent = ipc::events::kRemoteRelay;
inline constexpr std::string_view kRelayLogTarget = "desktop.relay";
inline constexpr std::string_view kRelayLockPoisoned = "Native desktop relay state lock poisoned.";
inline constexpr std::string_view kRelayClientUnavailable = "Veldra Fenn could not initialize its relay connection.";
inline constexpr std::string_view kRelayWriterUnavailable = "Desktop relay writer is unavailable.";

// Every interval of the relay, injectable for tests.
struct RelayTimings {
  std::chrono::milliseconds keepalive{25000};
  std::chrono::milliseconds liveness{65000};  // longest silence before the socket is given up
  std::chrono::milliseconds token_limit{30000};
  std::chrono::milliseconds open_limit{30000};
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_cap{30000};
  http::Limits http{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::milliseconds(0)};
};

struct RelayOptions {
  RelayTimings timings;
  RelayCryptoSettings crypto = RelayCryptoSettings::from_env();
  SecureSessionLimits sessions;
  // Set when the relay HTTP client could not be prepared; every relay request then fails with it.
  std::optional<std::string> http_setup_error;
};

struct RelayStatusSnapshot {
  std::string status;
  std::optional<std::string> error;
  Json to_json() const;
};

// The delay before scheduled reconnect number `attempts` + 1: base × 2^attempts, capped.
std::chrono::milliseconds relay_backoff(std::uint32_t attempts, const RelayTimings& timings);

class RemoteRelayState : public std::enable_shared_from_this<RemoteRelayState> {
 public:
  using EventsProvider = std::function<std::shared_ptr<ipc::EventSink>()>;
  using LogProvider = std::function<std::shared_ptr<applog::AppLogWriter>()>;

  static std::shared_ptr<RemoteRelayState> create(EventsProvider events, LogProvider log, RelayOptions options = {});
  ~RemoteRelayState();

  // The front-end operations. `connect` and `wake` answer with the status snapshot.
  Result<RelayStatusSnapshot> connect(const RemoteRelayConnectInput& input, RemoteRelayActivityState* activity);
  RelayStatusSnapshot wake(const std::string& reason);
  // True when a batch was queued; false when nothing was to send or the socket is not open.
  Result<bool> send(const Json& message);
  void disconnect(const std::string& reason);

  RelayStatusSnapshot snapshot();
  std::uint64_t generation();
  // The connect input in force (tests and the settings refresh).
  std::optional<RelayConnection> connection();
  // Number of secure sessions held.
  std::size_t session_count();
  // Marks the lock as broken, as when a holder failed half way (tests).
  void poison_for_tests();

  struct Inner;
  struct Socket;

 private:
  RemoteRelayState(EventsProvider events, LogProvider log, RelayOptions options);

  friend struct RelayAccess;
  EventsProvider events_;
  LogProvider log_;
  RelayOptions options_;
  std::unique_ptr<Inner> inner_;
};

// The socket token request: the `websocketUrl` of the relay's reply.
Result<std::string> request_relay_socket_token(const RelayConnection& connection, const RelayOptions& options,
                                               const std::function<void(std::string_view)>& log_info,
                                               const std::stop_token& stop = {});

}  // namespace vf::remote
