// The end-to-end channel between the desktop and one paired phone: the hello, ready and box
// payloads, the four-agreement session key and the sealing and opening of inner envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/aead.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "remote/internal/envelope.hpp"

namespace vf::remote {

inline constexpr std::string_view kSecureAlgorithm = "X25519-4DH-HKDF-SHA256-XCHACHA20-POLY1305";

// The derivation labels shared with the phone application. The defaults are this build's own
// placeholders: phones of the relay service need the service's values, given through
// VF_REMOTE_RELAY_SALT_LABEL and VF_REMOTE_RELAY_INFO_LABEL.
struct RelayCryptoSettings {
  std::string salt_label = "veldra.remote.salt.v001";
  std::string info_label = "veldra.remote.session.v001";

  static RelayCryptoSettings from_env();
};

struct RemoteEncryptionKeypair {
  std::string publicKey;
  std::string privateKey;
};
VF_JSON_RECORD(RemoteEncryptionKeypair, VF_FIELD(publicKey), VF_FIELD(privateKey));

struct SecureHello {
  std::string sessionId;
  std::string publicKey;
  std::string ephemeralPublicKey;
};

struct SecureBox {
  std::string sessionId;
  std::uint64_t seq = 0;
  std::string nonce;
  std::string ciphertext;
};

// The member's text when it is a non-empty string; otherwise "Missing '{name}'.".
Result<std::string> required_text_field(const Json& value, std::string_view name);
Result<SecureHello> parse_secure_hello(const Json& payload);
Result<SecureBox> parse_secure_box(const Json& payload);
bool is_valid_public_key_text(std::string_view text);

RemoteEncryptionKeypair generate_ephemeral_keypair();
// The secure ready payload answering `hello` with the desktop's static and ephemeral public keys.
Json secure_ready_payload(const SecureHello& hello, const RemoteEncryptionKeypair& desktop,
                          const RemoteEncryptionKeypair& ephemeral);

Result<crypto::SecretKey> derive_session_key(const RemoteEncryptionKeypair& desktop,
                                             const RemoteEncryptionKeypair& ephemeral, const SecureHello& hello,
                                             const RelayCryptoSettings& settings);

// "X25519-4DH-HKDF-SHA256-XCHACHA20-POLY1305|{sessionId}|{seq}"
std::string secure_box_aad(std::string_view session_id, std::uint64_t seq);

struct SealedBox {
  Json payload;          // the "secure.box" payload
  crypto::XNonce nonce;  // the nonce drawn for it
};
Result<SealedBox> seal_secure_box(const crypto::Key32& key, std::string_view session_id, std::uint64_t seq,
                                  const RemoteEnvelope& envelope);
Result<RemoteEnvelope> open_secure_box(const crypto::Key32& key, const SecureBox& box);

// Decodes a base64url nonce text into its 24 bytes.
Result<crypto::XNonce> decode_box_nonce(std::string_view text);

}  // namespace vf::remote
