// The per-phone secure sessions of the relay: strict in-order delivery of boxes with a short
// reordering window, stale and replayed boxes dropped, boxes the desktop sealed itself refused when
// they come back, and the sealing of the front-end's messages for one phone or for all.
//
// The table holds no lock of its own: the relay state owns it under its lock. Operations return
// what must happen outside the lock (envelopes to queue, log records to write) as values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/aead.hpp"
#include "core/result.hpp"
#include "remote/internal/envelope.hpp"
#include "remote/internal/secure_channel.hpp"

namespace vf::remote {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionStartingMessage =
    "Secure connection is still starting. Try again in a moment.";
inline constexpr std::string_view kPairAgainMessage = "Pair this phone again to keep the connection private.";
inline constexpr std::string_view kSessionRequiredCode = "secure_session_required";

// The part of a paired phone's entry that trust decisions read.
struct PairedPhone {
  std::string id;
  std::string status;
  std::optional<std::string> encryptionPublicKey;
};

struct SecureSessionLimits {
  std::chrono::milliseconds gap_window{2000};
  // Boxes waiting ahead of a gap; one more drops the session as a gap time-out does.
  std::size_t max_pending_boxes = 256;
};

struct SecureSession {
  std::string mobileDeviceId;
  std::string sessionId;
  std::optional<Clock::time_point> gapDeadline;
  crypto::SecretKey sessionKey;
  std::uint64_t nextOutboundSeq = 0;
  std::uint64_t nextInboundSeq = 0;
  std::map<std::uint64_t, RemoteEnvelope> pendingBoxes;
  // Raw nonces of the boxes sealed for this phone: a box carrying one was reflected, not sent by it.
  std::unordered_set<std::string> sealedNonces;
};

// A record for the application log (target "desktop.relay").
struct RelayLogRecord {
  std::string level;
  std::string event;
  std::string message;
  Json context;
};

struct BoxAcceptance {
  std::vector<RemoteEnvelope> delivered;  // inner envelopes now in order
  std::vector<RemoteEnvelope> replies;    // to queue on the socket
  std::vector<RelayLogRecord> logs;
};

struct OutboundPlan {
  std::vector<RemoteEnvelope> envelopes;
};

class SecureSessionTable {
 public:
  explicit SecureSessionTable(SecureSessionLimits limits = {}) : limits_(limits) {}

  // The stored connection facts that sessions read; `desktop_device_id` none without a record.
  void set_connection(std::optional<std::string> desktop_device_id, std::vector<PairedPhone> phones);
  std::optional<RemoteEndpoint> desktop_endpoint() const;

  // The trusted static key of an active phone, when it is a usable key.
  std::optional<std::string> trusted_mobile_key(std::string_view device_id) const;

  // Stores a session made by a handshake, replacing any earlier one of that phone.
  void store(std::string device_id, std::string session_id, const crypto::SecretKey& key);
  const SecureSession* find(std::string_view device_id) const;
  std::size_t size() const { return sessions_.size(); }
  void clear() { sessions_.clear(); }

  Result<BoxAcceptance> accept_secure_box(std::uint64_t generation, const RemoteEnvelope& box, Clock::time_point now);
  // Drops the sessions whose reordering window has closed; one log record each.
  std::vector<RelayLogRecord> sweep_stalled(std::uint64_t generation, Clock::time_point now);
  // Keeps the sessions of active phones only (none without a connection record).
  void prune();
  // The envelopes to send for one front-end message.
  Result<OutboundPlan> prepare_outbound(const Json& message);

  // The "error" envelope telling a phone to start its secure session again.
  RemoteEnvelope session_error(std::optional<std::string> request_id, std::optional<std::string> device_id,
                               std::string_view message) const;

 private:
  Result<RemoteEnvelope> seal_for(SecureSession& session, const RemoteEnvelope& inner);
  void drop_with_log(std::map<std::string, SecureSession>::iterator it, std::uint64_t generation,
                     std::vector<RelayLogRecord>& logs);

  SecureSessionLimits limits_;
  std::optional<std::string> desktop_device_id_;
  std::vector<PairedPhone> phones_;
  std::map<std::string, SecureSession> sessions_;

 public:
  std::uint64_t generation = 0;
};

}  // namespace vf::remote
