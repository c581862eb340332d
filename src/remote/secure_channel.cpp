#include "remote/internal/secure_channel.hpp"

#include <cstdlib>
#include <cstring>

#include "core/crypto.hpp"
#include "core/ids.hpp"

namespace vf::remote {

namespace {

std::string_view as_text(const crypto::Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Decodes a 32-byte key text; `length_error` names which key had the wrong size.
Result<crypto::Key32> decode_key(std::string_view text, std::string_view length_error) {
  auto raw = crypto::base64url_decode_canonical(text);
  if (!raw) return fail("Invalid base64url value.");
  crypto::Key32 out{};
  const bool ok = raw->size() == out.size();
  if (ok) std::memcpy(out.data(), raw->data(), out.size());
  crypto::wipe(raw->data(), raw->size());
  if (!ok) return fail(std::string(length_error));
  return out;
}

Result<crypto::Key32> agree(const crypto::Key32& mine, std::string_view remote_public) {
  VF_TRY(auto peer, decode_key(remote_public, "Remote public key has an invalid length."));
  auto shared = crypto::x25519(mine, peer);
  if (!shared) return fail("Invalid remote encryption shared secret.");
  return *shared;
}

std::string encode_key(const crypto::Key32& k) { return crypto::base64url_encode_nopad(as_text(k)); }

}  // namespace

RelayCryptoSettings RelayCryptoSettings::from_env() {
  RelayCryptoSettings s;
  if (const char* v = std::getenv("VF_REMOTE_RELAY_SALT_LABEL"); v && *v) s.salt_label = v;
  if (const char* v = std::getenv("VF_REMOTE_RELAY_INFO_LABEL"); v && *v) s.info_label = v;
  return s;
}

Result<std::string> required_text_field(const Json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return failf("Missing '{}'.", name);
}

Result<SecureHello> parse_secure_hello(const Json& payload) {
  const Json* alg = payload.is_object() && payload.contains("algorithm") ? &payload["algorithm"] : nullptr;
  if (!alg || !alg->is_string()) return fail("Secure hello is missing an algorithm.");
  if (alg->get_ref<const std::string&>() != kSecureAlgorithm)
    return fail("Secure hello used an unsupported algorithm.");
  SecureHello h;
  VF_TRY(h.sessionId, required_text_field(payload, "sessionId"));
  VF_TRY(h.publicKey, required_text_field(payload, "publicKey"));
  VF_TRY(h.ephemeralPublicKey, required_text_field(payload, "ephemeralPublicKey"));
  if (!is_valid_public_key_text(h.publicKey) || !is_valid_public_key_text(h.ephemeralPublicKey))
    return fail("Secure hello used invalid key material.");
  return h;
}

Result<SecureBox> parse_secure_box(const Json& payload) {
  const Json* alg = payload.is_object() && payload.contains("algorithm") ? &payload["algorithm"] : nullptr;
  if (!alg || !alg->is_string()) return fail("Secure message is missing an algorithm.");
  if (alg->get_ref<const std::string&>() != kSecureAlgorithm)
    return fail("Secure message used an unsupported algorithm.");
  SecureBox b;
  VF_TRY(b.sessionId, required_text_field(payload, "sessionId"));
  auto seq = payload.find("seq");
  // Integers only: 1.0 and 1e0 are floating point to the reader.
  const bool whole = seq != payload.end() &&
                     (seq->is_number_unsigned() || (seq->is_number_integer() && seq->get<std::int64_t>() >= 0));
  if (!whole) return fail("Secure message has an invalid sequence.");
  b.seq = seq->get<std::uint64_t>();
  VF_TRY(b.nonce, required_text_field(payload, "nonce"));
  VF_TRY(b.ciphertext, required_text_field(payload, "ciphertext"));
  return b;
}

bool is_valid_public_key_text(std::string_view text) {
  // White space and '=' are outside the alphabet, so the canonical decoder refuses them.
  auto raw = crypto::base64url_decode_canonical(text);
  if (!raw || raw->size() != 32) return false;
  for (char c : *raw)
    if (c != 0) return true;
  return false;
}

RemoteEncryptionKeypair generate_ephemeral_keypair() {
  crypto::SecretKey secret;
  ids::random_fill(secret.bytes().data(), secret.bytes().size());
  RemoteEncryptionKeypair pair{encode_key(crypto::x25519_public(secret.bytes())), encode_key(secret.bytes())};
  return pair;
}

Json secure_ready_payload(const SecureHello& hello, const RemoteEncryptionKeypair& desktop,
                          const RemoteEncryptionKeypair& ephemeral) {
  return Json{{"algorithm", kSecureAlgorithm},
              {"sessionId", hello.sessionId},
              {"publicKey", desktop.publicKey},
              {"ephemeralPublicKey", ephemeral.publicKey}};
}

Result<crypto::SecretKey> derive_session_key(const RemoteEncryptionKeypair& desktop,
                                             const RemoteEncryptionKeypair& ephemeral, const SecureHello& hello,
                                             const RelayCryptoSettings& settings) {
  VF_TRY(auto ds_raw, decode_key(desktop.privateKey, "Remote private key has an invalid length."));
  crypto::SecretKey ds(ds_raw);
  crypto::wipe(ds_raw.data(), ds_raw.size());
  VF_TRY(auto de_raw, decode_key(ephemeral.privateKey, "Remote private key has an invalid length."));
  crypto::SecretKey de(de_raw);
  crypto::wipe(de_raw.data(), de_raw.size());
  if (encode_key(crypto::x25519_public(ds.bytes())) != desktop.publicKey ||
      encode_key(crypto::x25519_public(de.bytes())) != ephemeral.publicKey)
    return fail("Desktop key material does not match advertised public keys.");

  std::string ikm;
  ikm.reserve(128);
  const std::pair<const crypto::SecretKey*, const std::string*> order[] = {{&ds, &hello.publicKey},
                                                                           {&de, &hello.ephemeralPublicKey},
                                                                           {&de, &hello.publicKey},
                                                                           {&ds, &hello.ephemeralPublicKey}};
  for (const auto& [mine, remote] : order) {
    auto shared = agree(mine->bytes(), *remote);
    if (!shared) {
      crypto::wipe(ikm.data(), ikm.size());
      return std::unexpected(shared.error());
    }
    ikm.append(as_text(*shared));
    crypto::wipe(shared->data(), shared->size());
  }
  const std::string salt_text = settings.salt_label + "|" + hello.sessionId + "|" + desktop.publicKey + "|" +
                                hello.publicKey + "|" + ephemeral.publicKey + "|" + hello.ephemeralPublicKey;
  const auto salt = crypto::sha256(salt_text);
  auto okm = crypto::hkdf_sha256(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()), ikm,
                                 settings.info_label, 32);
  crypto::wipe(ikm.data(), ikm.size());
  if (!okm) return fail("Remote session key could not be derived.");
  crypto::SecretKey key;
  std::memcpy(key.bytes().data(), okm->data(), 32);
  crypto::wipe(okm->data(), okm->size());
  return key;
}

std::string secure_box_aad(std::string_view session_id, std::uint64_t seq) {
  std::string aad(kSecureAlgorithm);
  aad += '|';
  aad += session_id;
  aad += '|';
  aad += std::to_string(seq);
  return aad;
}

Result<SealedBox> seal_secure_box(const crypto::Key32& key, std::string_view session_id, std::uint64_t seq,
                                  const RemoteEnvelope& envelope) {
  SealedBox out{};
  ids::random_fill_batched(out.nonce.data(), out.nonce.size());
  const std::string plaintext = write_remote_envelope_text(envelope);
  crypto::SecretKey working(key);
  auto sealed = crypto::xchacha20poly1305_seal(working.bytes(), out.nonce, plaintext, secure_box_aad(session_id, seq));
  if (!sealed) return fail("Remote message could not be encrypted.");
  out.payload = Json{{"algorithm", kSecureAlgorithm},
                     {"sessionId", session_id},
                     {"seq", seq},
                     {"nonce", crypto::base64url_encode_nopad(std::string_view(
                                   reinterpret_cast<const char*>(out.nonce.data()), out.nonce.size()))},
                     {"ciphertext", crypto::base64url_encode_nopad(*sealed)}};
  return out;
}

Result<crypto::XNonce> decode_box_nonce(std::string_view text) {
  auto raw = crypto::base64url_decode_canonical(text);
  if (!raw) return fail("Invalid base64url value.");
  crypto::XNonce nonce{};
  if (raw->size() != nonce.size()) return fail("Secure message nonce has an invalid length.");
  std::memcpy(nonce.data(), raw->data(), nonce.size());
  return nonce;
}

Result<RemoteEnvelope> open_secure_box(const crypto::Key32& key, const SecureBox& box) {
  VF_TRY(auto nonce, decode_box_nonce(box.nonce));
  auto sealed = crypto::base64url_decode_canonical(box.ciphertext);
  if (!sealed) return fail("Invalid base64url value.");
  crypto::SecretKey working(key);
  auto plain = crypto::xchacha20poly1305_open(working.bytes(), nonce, *sealed, secure_box_aad(box.sessionId, box.seq));
  if (!plain) return fail("Secure message could not be verified.");
  auto envelope = read_remote_envelope_text(*plain);
  crypto::wipe(plain->data(), plain->size());
  if (!envelope) return failf("Secure message decoded to an invalid envelope: {}", envelope.error());
  return envelope;
}

}  // namespace vf::remote
