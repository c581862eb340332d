#include "core/aead.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vf::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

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

constexpr std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b, d ^= a, d = rotl(d, 16);
  c += d, b ^= c, b = rotl(b, 12);
  a += b, d ^= a, d = rotl(d, 8);
  c += d, b ^= c, b = rotl(b, 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8), p[2] = std::uint8_t(v >> 16), p[3] = std::uint8_t(v >> 24);
}

// One cipher context per thread and direction, set up once with the fetched algorithm and then
// only re-keyed: creating a context and looking the algorithm up cost more than sealing 1 KiB.
EVP_CIPHER_CTX* thread_cipher_ctx(bool seal) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  thread_local CipherCtx contexts[2];
  CipherCtx& slot = contexts[seal ? 1 : 0];
  if (!slot && cipher) {
    CipherCtx fresh(EVP_CIPHER_CTX_new());
    if (fresh && EVP_CipherInit_ex2(fresh.get(), cipher, nullptr, nullptr, seal ? 1 : 0, nullptr) == 1)
      slot = std::move(fresh);
  }
  return slot.get();
}

std::optional<std::string> chacha_aead_once(EVP_CIPHER_CTX* ctx, bool seal, const Key32& key, const std::uint8_t* nonce12,
                                       std::string_view input, std::string_view aad) {
  if (!seal && input.size() < kAeadTagBytes) return std::nullopt;
  const std::size_t body = seal ? input.size() : input.size() - kAeadTagBytes;
  std::string out(body + (seal ? kAeadTagBytes : 0), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce12, seal ? 1 : 0, nullptr) != 1) return std::nullopt;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (body > 0 && EVP_CipherUpdate(ctx, o, &len, bytes_of(input), static_cast<int>(body)) != 1)
    return std::nullopt;
  if (!seal &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes),
                          const_cast<unsigned char*>(bytes_of(input.substr(body)))) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, o + body, &tail) != 1) {
    wipe(out.data(), out.size());
    return std::nullopt;
  }
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes), o + body) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> chacha_aead(bool seal, const Key32& key, const std::uint8_t* nonce12,
                                       std::string_view input, std::string_view aad) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(seal);
  if (!ctx) return std::nullopt;
  auto out = chacha_aead_once(ctx, seal, key, nonce12, input, aad);
  // The context outlives the call: leave no key material of this message in it.
  static const std::uint8_t zeros[32] = {};
  if (EVP_CipherInit_ex2(ctx, nullptr, zeros, zeros, seal ? 1 : 0, nullptr) != 1) ERR_clear_error();
  return out;
}

std::optional<std::string> xchacha_aead(bool seal, const Key32& key, const XNonce& nonce, std::string_view input,
                                        std::string_view aad) {
  SecretKey sub(hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16)));
  std::array<std::uint8_t, 12> n12{};
  std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
  return chacha_aead(seal, sub.bytes(), n12.data(), input, aad);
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
      const int x = kB64UrlValues[p[i]];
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

Key32 hchacha20(const Key32& key, std::span<const std::uint8_t, 16> input) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load_le32(input.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  Key32 out{};
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
  return out;
}

std::optional<std::string> chacha20poly1305_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                                                 std::string_view plaintext, std::string_view aad) {
  return chacha_aead(true, key, nonce.data(), plaintext, aad);
}

std::optional<std::string> chacha20poly1305_open(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                                                 std::string_view sealed, std::string_view aad) {
  return chacha_aead(false, key, nonce.data(), sealed, aad);
}

std::optional<std::string> xchacha20poly1305_seal(const Key32& key, const XNonce& nonce, std::string_view plaintext,
                                                  std::string_view aad) {
  return xchacha_aead(true, key, nonce, plaintext, aad);
}

std::optional<std::string> xchacha20poly1305_open(const Key32& key, const XNonce& nonce, std::string_view sealed,
                                                  std::string_view aad) {
  return xchacha_aead(false, key, nonce, sealed, aad);
}

}  // namespace vf::crypto
