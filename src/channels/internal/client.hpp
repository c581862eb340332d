// The level under the bridge: one chat service connection behind a small interface, and the
// registry of connectors by platform name. A new chat service is a folder with a ChannelClient
// and one line in clients.cpp; the bridge and the outbox only see this interface. Nothing here
// or in a client includes the bridge.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/internal/records.hpp"
#include "channels/internal/settings.hpp"
#include "core/async/async.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "sync/gates.hpp"

namespace vf::channels {

// What became of a send that did not go through, read by the outbox's retry decision.
// Unconnected: the channel is not connected now, so nothing went out (it may connect later).
// Unreached: the request never reached the service (no answer came: the connection was refused or
// reset, the name lookup failed, the time limit ran out); like an unconnected channel, it spends no
// try. Transient: the service answered and may take it later (408, 429, 5xx). Final: the service
// answered that the message can never be delivered (an unknown chat, another 4xx answer), or the
// message itself is malformed.
enum class FailureClass { Transient, Final, Unconnected, Unreached };

struct SendFailure {
  FailureClass kind = FailureClass::Final;
  std::string message;
  // When a text sent in pieces failed after some went out: the part not yet sent, which a retry
  // sends in place of the whole text (splitting it again gives the same remaining pieces).
  std::optional<std::string> unsent = std::nullopt;
  bool transient() const { return kind != FailureClass::Final; }
  bool unconnected() const { return kind == FailureClass::Unconnected; }
  // Nothing reached the service: the message waits, and the attempt does not count.
  bool reached_nobody() const { return kind == FailureClass::Unconnected || kind == FailureClass::Unreached; }
  bool operator==(const SendFailure&) const = default;
};

using SendResult = std::expected<void, SendFailure>;

inline std::unexpected<SendFailure> transient_failure(std::string message) {
  return std::unexpected(SendFailure{FailureClass::Transient, std::move(message)});
}
inline std::unexpected<SendFailure> unconnected_failure(std::string message) {
  return std::unexpected(SendFailure{FailureClass::Unconnected, std::move(message)});
}
inline std::unexpected<SendFailure> unreached_failure(std::string message) {
  return std::unexpected(SendFailure{FailureClass::Unreached, std::move(message)});
}
inline std::unexpected<SendFailure> final_failure(std::string message) {
  return std::unexpected(SendFailure{FailureClass::Final, std::move(message)});
}

// The class of an HTTP answer that is not a success: 408, 429 and 5xx are transient.
FailureClass http_failure_class(long status);
// The class of an HTTP request that got no usable answer: unreached unless the answer had begun
// (its status had arrived), which makes it transient.
FailureClass transport_failure_class(bool response_started);

// Prefixes the message of a failure and keeps its class.
SendResult with_context(SendResult result, std::string_view prefix);

// A failure of `piece`, one of the pieces `text` was cut into (a view into it): when earlier
// pieces went out, the failure carries the rest of the text from this piece on.
SendResult partly_sent(SendResult result, std::string_view text, std::string_view piece);

// What a connector needs to open one channel.
struct ClientStart {
  std::string channel_id;
  std::optional<std::string> token;
  ChannelSettings settings;
  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound;  // where received messages go
  bool allow_pairing = true;
  std::string name;  // the channel's display name
  // Front-end events of the connection (pairing codes, status changes); nothing when empty.
  std::function<void(std::string_view event, const json::OrderedJson& payload)> emit;
  std::shared_ptr<sync::SyncRuntimeState> sync_state;  // the database gates, for clients that write
};

// One live connection to a chat service. Calls may come from several tasks at once.
class ChannelClient {
 public:
  virtual ~ChannelClient() = default;
  // Checks the credentials and starts receiving; the error text of a refused connect.
  virtual async::Task<Status> connect() = 0;
  // Ends the receiving task; later sends fail as not connected. Never fails.
  virtual async::Task<void> stop() = 0;
  // The connection's part of the status (platform, connected, bot name).
  virtual async::Task<ChannelStatus> status() = 0;
  virtual async::Task<SendResult> send_message(std::string chat_id, std::string text) = 0;
  virtual async::Task<SendResult> send_approval(std::string chat_id, ChannelApprovalRequest request) = 0;
  virtual async::Task<Status> send_typing(std::string chat_id) = 0;
  // True after a successful connect that started nothing (a WhatsApp reconnect without a paired
  // session): the bridge then keeps no entry and emits nothing.
  virtual bool declined() const { return false; }
};

using ClientFactory = std::function<std::shared_ptr<ChannelClient>(ClientStart)>;

// Connectors by platform name.
class ClientRegistry {
 public:
  void add(std::string platform, ClientFactory factory) {
    factories_.insert_or_assign(std::move(platform), std::move(factory));
  }
  const ClientFactory* find(std::string_view platform) const {
    auto it = factories_.find(platform);
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, ClientFactory, std::less<>> factories_;
};

// The chat services of this build (clients.cpp).
ClientRegistry builtin_channel_clients();

}  // namespace vf::channels
