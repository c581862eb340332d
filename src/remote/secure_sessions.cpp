#include "remote/internal/secure_sessions.hpp"

namespace vf::remote {

namespace {

std::string nonce_key(const crypto::XNonce& n) { return {reinterpret_cast<const char*>(n.data()), n.size()}; }

RemoteEndpoint phone_endpoint(std::string_view device_id) {
  return RemoteEndpoint{std::string(kMobileRole), std::string(device_id)};
}

bool is_phone(const std::optional<RemoteEndpoint>& e) { return e && e->role == kMobileRole; }

std::uint64_t advance(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

}  // namespace

void SecureSessionTable::set_connection(std::optional<std::string> desktop_device_id, std::vector<PairedPhone> phones) {
  desktop_device_id_ = std::move(desktop_device_id);
  phones_ = std::move(phones);
}

std::optional<RemoteEndpoint> SecureSessionTable::desktop_endpoint() const {
  if (!desktop_device_id_) return std::nullopt;
  return RemoteEndpoint{std::string(kDesktopRole), *desktop_device_id_};
}

std::optional<std::string> SecureSessionTable::trusted_mobile_key(std::string_view device_id) const {
  if (!desktop_device_id_) return std::nullopt;
  for (const auto& phone : phones_) {
    if (phone.id != device_id || phone.status != "active") continue;
    if (phone.encryptionPublicKey && is_valid_public_key_text(*phone.encryptionPublicKey))
      return phone.encryptionPublicKey;
    return std::nullopt;
  }
  return std::nullopt;
}

void SecureSessionTable::store(std::string device_id, std::string session_id, const crypto::SecretKey& key) {
  SecureSession s;
  s.mobileDeviceId = device_id;
  s.sessionId = std::move(session_id);
  s.sessionKey = key;
  sessions_.insert_or_assign(std::move(device_id), std::move(s));
}

const SecureSession* SecureSessionTable::find(std::string_view device_id) const {
  auto it = sessions_.find(std::string(device_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

RemoteEnvelope SecureSessionTable::session_error(std::optional<std::string> request_id,
                                                 std::optional<std::string> device_id, std::string_view message) const {
  std::optional<RemoteEndpoint> target;
  if (device_id) target = phone_endpoint(*device_id);
  return new_relay_envelope("error", Json{{"message", message}, {"code", kSessionRequiredCode}}, std::move(request_id),
                            desktop_endpoint(), std::move(target));
}

void SecureSessionTable::drop_with_log(std::map<std::string, SecureSession>::iterator it, std::uint64_t gen,
                                       std::vector<RelayLogRecord>& logs) {
  logs.push_back({"WARN", "secure_box_gap_timeout", "Native desktop relay dropped a stalled secure session.",
                  Json{{"mobileDeviceId", it->first}, {"generation", gen}}});
  sessions_.erase(it);
}

Result<BoxAcceptance> SecureSessionTable::accept_secure_box(std::uint64_t gen, const RemoteEnvelope& box,
                                                            Clock::time_point now) {
  BoxAcceptance out;
  if (!is_phone(box.source)) return out;
  VF_TRY(auto parsed, parse_secure_box(box.payload));
  if (gen != generation) return out;
  const std::string& device = box.source->deviceId;
  auto it = sessions_.find(device);
  if (it == sessions_.end()) {
    if (desktop_device_id_) out.replies.push_back(session_error(box.requestId, device, kSessionStartingMessage));
    return out;
  }
  SecureSession& s = it->second;
  const Json request_id = box.requestId ? Json(*box.requestId) : Json(nullptr);
  if (parsed.sessionId != s.sessionId) {
    out.logs.push_back({"WARN", "secure_box_stale_session", "Native desktop relay ignored an older secure session.",
                        Json{{"requestId", request_id}, {"mobileDeviceId", device}, {"generation", gen}}});
    return out;
  }
  // A box the desktop sealed itself, sent back by the relay under the phone's name.
  if (auto nonce = decode_box_nonce(parsed.nonce); nonce && s.sealedNonces.contains(nonce_key(*nonce))) {
    out.logs.push_back({"WARN", "secure_box_reflected", "Native desktop relay ignored a box it had sealed itself.",
                        Json{{"requestId", request_id}, {"mobileDeviceId", device}, {"generation", gen}}});
    return out;
  }
  if (parsed.seq < s.nextInboundSeq) return out;
  if (parsed.seq > s.nextInboundSeq) {
    // Held boxes passed the reflection check above, so the in-order run below needs none.
    s.pendingBoxes.insert_or_assign(parsed.seq, box);
    if (!s.gapDeadline) s.gapDeadline = now + limits_.gap_window;
    if (s.pendingBoxes.size() > limits_.max_pending_boxes) drop_with_log(it, gen, out.logs);
    return out;
  }
  const RemoteEnvelope* current = &box;
  RemoteEnvelope held;
  SecureBox current_box = std::move(parsed);
  while (true) {
    VF_TRY(RemoteEnvelope inner, open_secure_box(s.sessionKey.bytes(), current_box));
    if (!inner.requestId) inner.requestId = current->requestId;
    if (current->source) inner.source = current->source;
    if (current->target) inner.target = current->target;
    s.nextInboundSeq = advance(s.nextInboundSeq);
    out.delivered.push_back(std::move(inner));
    auto next = s.pendingBoxes.find(s.nextInboundSeq);
    if (next == s.pendingBoxes.end()) break;
    held = std::move(next->second);
    s.pendingBoxes.erase(next);
    current = &held;
    auto reparsed = parse_secure_box(held.payload);
    if (!reparsed) return std::unexpected(reparsed.error());
    current_box = std::move(*reparsed);
  }
  // Boxes below the expected number can no longer be delivered.
  s.pendingBoxes.erase(s.pendingBoxes.begin(), s.pendingBoxes.lower_bound(s.nextInboundSeq));
  if (s.pendingBoxes.empty()) s.gapDeadline.reset();
  return out;
}

std::vector<RelayLogRecord> SecureSessionTable::sweep_stalled(std::uint64_t gen, Clock::time_point now) {
  std::vector<RelayLogRecord> logs;
  if (gen != generation) return logs;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second.gapDeadline && *it->second.gapDeadline <= now) drop_with_log(it, gen, logs);
    it = next;
  }
  return logs;
}

void SecureSessionTable::prune() {
  if (!desktop_device_id_) {
    sessions_.clear();
    return;
  }
  std::erase_if(sessions_, [&](const auto& entry) {
    for (const auto& phone : phones_)
      if (phone.id == entry.first && phone.status == "active") return false;
    return true;
  });
}

Result<RemoteEnvelope> SecureSessionTable::seal_for(SecureSession& s, const RemoteEnvelope& inner) {
  VF_TRY(SealedBox sealed, seal_secure_box(s.sessionKey.bytes(), s.sessionId, s.nextOutboundSeq, inner));
  s.nextOutboundSeq = advance(s.nextOutboundSeq);
  s.sealedNonces.insert(nonce_key(sealed.nonce));
  return new_relay_envelope("secure.box", std::move(sealed.payload), inner.requestId,
                            inner.source ? inner.source : desktop_endpoint(), phone_endpoint(s.mobileDeviceId));
}

Result<OutboundPlan> SecureSessionTable::prepare_outbound(const Json& message) {
  auto read = read_remote_envelope_value(message);
  if (!read) return failf("Invalid desktop relay message: {}", read.error());
  RemoteEnvelope envelope = std::move(*read);
  OutboundPlan plan;
  if (envelope.type == "secure.box" || envelope.type == "relay.ping" || envelope.type == "secure.ready") {
    plan.envelopes.push_back(std::move(envelope));
    return plan;
  }
  if (is_phone(envelope.target)) {
    const std::string device = envelope.target->deviceId;
    if (auto it = sessions_.find(device); it != sessions_.end()) {
      VF_TRY(auto boxed, seal_for(it->second, envelope));
      plan.envelopes.push_back(std::move(boxed));
    } else if (envelope.type == "error") {
      if (!envelope.source) envelope.source = desktop_endpoint();
      plan.envelopes.push_back(std::move(envelope));
    } else {
      plan.envelopes.push_back(session_error(envelope.requestId, device, kSessionStartingMessage));
    }
    return plan;
  }
  for (auto& [device, session] : sessions_) {
    VF_TRY(auto boxed, seal_for(session, envelope));
    plan.envelopes.push_back(std::move(boxed));
  }
  return plan;
}

}  // namespace vf::remote
