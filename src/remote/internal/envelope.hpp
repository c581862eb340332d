// Relay messages: the envelope, its endpoints and the batch frame that carries them over the relay
// socket, with the factory that fills a new envelope's id, time and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::remote {

using Json = vf::json::Json;

struct RemoteEndpoint {
  std::string role;
  std::string deviceId;
  bool operator==(const RemoteEndpoint&) const = default;
};
VF_JSON_RECORD(RemoteEndpoint, VF_FIELD(role), VF_FIELD(deviceId));

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct RemoteEnvelope {
  std::uint8_t v = 1;
  std::string id;
  std::string type;
  std::uint64_t ts = 0;
  std::optional<std::string> requestId;
  std::optional<RemoteEndpoint> source;
  std::optional<RemoteEndpoint> target;
  Json payload;
};
VF_JSON_RECORD(RemoteEnvelope, VF_FIELD(v), VF_FIELD(id), VF_FIELD(type), VF_FIELD(ts),
               VF_OPTIONAL(requestId).skip_if_absent(), VF_OPTIONAL(source).skip_if_absent(),
               VF_OPTIONAL(target).skip_if_absent(), VF_FIELD(payload));

struct RemoteBatch {
  std::uint8_t v = 1;
  std::vector<RemoteEnvelope> messages;
};
VF_JSON_RECORD(RemoteBatch, VF_FIELD(v), VF_FIELD(messages));

inline constexpr std::string_view kMobileRole = "mobile";
inline constexpr std::string_view kDesktopRole = "desktop";
// Largest inbound frame, in bytes.
inline constexpr std::size_t kMaxRelayFrameBytes = 65536;
// Deepest nesting of arrays and objects a frame may have, the frame's own object counting as one.
inline constexpr int kMaxRelayFrameDepth = 127;

Result<RemoteEnvelope> read_remote_envelope_text(std::string_view text);
Result<RemoteEnvelope> read_remote_envelope_value(const Json& value);
std::string write_remote_envelope_text(const RemoteEnvelope& envelope);
Json remote_envelope_to_value(const RemoteEnvelope& envelope);

// Milliseconds since 1970 from the wall clock; 0 before 1970.
std::uint64_t relay_now_ms();

// A new envelope: version 1, a random version-4 UUID and the current time.
RemoteEnvelope new_relay_envelope(std::string type, Json payload, std::optional<std::string> request_id = {},
                                  std::optional<RemoteEndpoint> source = {}, std::optional<RemoteEndpoint> target = {});
// The keepalive ping, from and to the desktop endpoint when its device id is known.
RemoteEnvelope relay_ping_envelope(const std::optional<std::string>& desktop_device_id);

std::string encode_relay_batch(const std::vector<RemoteEnvelope>& messages);
Result<RemoteBatch> decode_relay_batch(std::string_view text);
// The inbound checks of a frame in order: size, UTF-8, reading, version; the texts the socket ends with.
Result<RemoteBatch> read_inbound_relay_frame(std::string_view bytes);

}  // namespace vf::remote
