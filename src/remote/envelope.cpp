#include "remote/internal/envelope.hpp"

#include <chrono>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::remote {

namespace {

// Finds the first array or object opened deeper than `limit` levels, outside strings; returns its
// line and column (1-based, the column counting bytes) as the reader would report them.
std::optional<std::pair<std::size_t, std::size_t>> too_deep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n': ++line, line_start = i + 1; break;
      case '[':
      case '{':
        if (++depth > limit) return std::pair{line, i - line_start + 1};
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RemoteEnvelope> read_remote_envelope_text(std::string_view text) {
  return vf::json::from_text<RemoteEnvelope>(text);
}

Result<RemoteEnvelope> read_remote_envelope_value(const Json& value) {
  return vf::json::from_value<RemoteEnvelope>(value);
}

std::string write_remote_envelope_text(const RemoteEnvelope& envelope) { return vf::json::to_text(envelope); }

Json remote_envelope_to_value(const RemoteEnvelope& envelope) {
  Json out = Json::object();
  out["v"] = envelope.v;
  out["id"] = envelope.id;
  out["type"] = envelope.type;
  out["ts"] = envelope.ts;
  if (envelope.requestId) out["requestId"] = *envelope.requestId;
  const auto endpoint = [](const RemoteEndpoint& e) { return Json{{"role", e.role}, {"deviceId", e.deviceId}}; };
  if (envelope.source) out["source"] = endpoint(*envelope.source);
  if (envelope.target) out["target"] = endpoint(*envelope.target);
  out["payload"] = envelope.payload;
  return out;
}

std::uint64_t relay_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RemoteEnvelope new_relay_envelope(std::string type, Json payload, std::optional<std::string> request_id,
                                  std::optional<RemoteEndpoint> source, std::optional<RemoteEndpoint> target) {
  RemoteEnvelope e;
  e.v = 1;
  e.id = ids::uuid_v4();
  e.type = std::move(type);
  e.ts = relay_now_ms();
  e.requestId = std::move(request_id);
  e.source = std::move(source);
  e.target = std::move(target);
  e.payload = std::move(payload);
  return e;
}

RemoteEnvelope relay_ping_envelope(const std::optional<std::string>& desktop_device_id) {
  std::optional<RemoteEndpoint> self;
  if (desktop_device_id) self = RemoteEndpoint{std::string(kDesktopRole), *desktop_device_id};
  Json payload = Json::object();
  payload["t"] = relay_now_ms();
  return new_relay_envelope("relay.ping", std::move(payload), std::nullopt, self, self);
}

std::string encode_relay_batch(const std::vector<RemoteEnvelope>& messages) {
  std::string out = "{\"v\":1,\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += write_remote_envelope_text(messages[i]);
  }
  out += "]}";
  return out;
}

Result<RemoteBatch> decode_relay_batch(std::string_view text) {
  // The batch reader allows one level less than the codec's own limit.
  if (auto at = too_deep(text, kMaxRelayFrameDepth))
    return failf("recursion limit exceeded at line {} column {}", at->first, at->second);
  return vf::json::from_text<RemoteBatch>(text);
}

Result<RemoteBatch> read_inbound_relay_frame(std::string_view bytes) {
  if (bytes.size() > kMaxRelayFrameBytes) return fail("Desktop relay message is too large.");
  if (!text::is_valid_utf8(bytes)) return fail("Desktop relay sent non-UTF8 data.");
  auto batch = decode_relay_batch(bytes);
  if (!batch) return failf("Desktop relay batch decode failed: {}", batch.error());
  if (batch->v != 1) return fail("Desktop relay batch version is unsupported.");
  return batch;
}

}  // namespace vf::remote
