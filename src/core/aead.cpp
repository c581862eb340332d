#include "core/aead.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

namespace vf::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Value of each base64url character, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kB64UrlValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) t['A' + i] = static_cast<std::int8_t>(i), t['a' + i] = static_cast<std::int8_t>(26 + i);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

static_assert(kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(std::tuple_size_v<XNonce> == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(std::tuple_size_v<Key32> == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// libsodium picks its fastest ChaCha20 and Poly1305 code for this processor once, in sodium_init.

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

void wipe(void* data, std::size_t n) { OPENSSL_cleanse(data, n); }

std::optional<std::string> base64url_decode_canonical(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t full = text.size() / 4, rest = text.size() % 4;
  std::string out(full * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;
  for (std::size_t n = 0; n < full; ++n, p += 4, o += 3) {
    // The table holds -1 for a byte outside the alphabet: the sign extension is wanted.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): -1 marks a byte outside the alphabet
    const int a = kB64UrlValues[p[0]], b = kB64UrlValues[p[1]], c = kB64UrlValues[p[2]], d = kB64UrlValues[p[3]];
    bad |= a | b | c | d;  // any -1 sets the sign bit
    const std::uint32_t v = (std::uint32_t(a & 63) << 18) | (std::uint32_t(b & 63) << 12) |
                            (std::uint32_t(c & 63) << 6) | std::uint32_t(d & 63);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (bad < 0) return std::nullopt;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const int x = kB64UrlValues[p[i]];  // NOLINT(bugprone-signed-char-misuse): -1 marks a byte outside the alphabet
      if (x < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // Leftover bits must be zero: 4 bits for two characters, 2 bits for three.
    const int spare = rest == 2 ? 4 : 2;
    if ((v & ((1u << spare) - 1)) != 0) return std::nullopt;
    v >>= spare;
    if (rest == 3) *o++ = static_cast<unsigned char>(v >> 8);
    *o = static_cast<unsigned char>(v);
  }
  return out;
}

Key32 x25519_public(const Key32& secret) {
  Key32 out{};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) out.fill(0);
  return out;
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret in the derive step itself.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  std::uint8_t any = 0;
  for (auto b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                       std::size_t length) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  std::size_t len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes_of(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes_of(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes_of(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 || len != length)
    return std::nullopt;
  return out;
}

std::optional<std::string> xchacha20poly1305_seal(const Key32& key, const XNonce& nonce, std::string_view plaintext,
                                                  std::string_view aad) {
  if (!sodium_ready() || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  std::string out(plaintext.size() + kAeadTagBytes, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                                 bytes_of(plaintext), plaintext.size(), bytes_of(aad), aad.size(),
                                                 nullptr, nonce.data(), key.data()) != 0 ||
      written != out.size())
    return std::nullopt;
  return out;
}

std::optional<std::string> xchacha20poly1305_open(const Key32& key, const XNonce& nonce, std::string_view sealed,
                                                  std::string_view aad) {
  if (!sodium_ready() || sealed.size() < kAeadTagBytes) return std::nullopt;
  std::string out(sealed.size() - kAeadTagBytes, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                 bytes_of(sealed), sealed.size(), bytes_of(aad), aad.size(),
                                                 nonce.data(), key.data()) != 0 ||
      written != out.size()) {
    wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace vf::crypto
