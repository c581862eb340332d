// Key agreement and key derivation on OpenSSL 3: X25519 (RFC 7748) and HKDF-SHA-256 (RFC 5869);
// authenticated encryption with libsodium: XChaCha20-Poly1305 (the IETF construction with a
// 24-byte nonce, libsodium's crypto_aead_xchacha20poly1305_ietf); plus the canonical unpadded
// base64url that carries raw keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vf::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using XNonce = std::array<std::uint8_t, 24>;
inline constexpr std::size_t kAeadTagBytes = 16;

// Overwrites `n` bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t n);

// Holds a 32-byte secret and wipes it when it goes.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const Key32& k) : bytes_(k) {}
  SecretKey(const SecretKey& o) : bytes_(o.bytes_) {}
  SecretKey& operator=(const SecretKey& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretKey() { wipe(bytes_.data(), bytes_.size()); }
  const Key32& bytes() const { return bytes_; }
  Key32& bytes() { return bytes_; }

 private:
  Key32 bytes_;
};

// Strict RFC 4648 section 5 decoding without padding (libsodium's decoder, the whole text read):
// refuses '=', any character outside the alphabet (white space included), a length of 1 mod 4 and
// non-zero leftover bits.
std::optional<std::string> base64url_decode_canonical(std::string_view text);

// X25519 of `secret` with the base point.
Key32 x25519_public(const Key32& secret);
// X25519 agreement; none when the result would be all zeros (a low-order peer key).
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);

// HKDF-SHA-256: extract with `salt` over `ikm`, expand with `info` to `length` bytes.
std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                       std::size_t length);

// XChaCha20-Poly1305 with a 24-byte nonce: ciphertext followed by the 16-byte tag. Opening fails on
// any change to key, nonce, data or tag.
std::optional<std::string> xchacha20poly1305_seal(const Key32& key, const XNonce& nonce, std::string_view plaintext,
                                                  std::string_view aad);
std::optional<std::string> xchacha20poly1305_open(const Key32& key, const XNonce& nonce, std::string_view sealed,
                                                  std::string_view aad);

}  // namespace vf::crypto
