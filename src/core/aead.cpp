/*
 * Wraps OpenSSL's X25519 and HKDF and libsodium's base64 decoder and XChaCha20-Poly1305 in
 * functions over plain buffers. Each call builds its own library objects and frees them on return;
 * the one piece of shared state is the start of libsodium, which the decoder, seal and open check
 * first. Refused input and library errors both come back as an empty optional, except in
 * x25519_public, whose return type has no room for one.
 */
#include "core/aead.hpp"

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

// The cipher calls take these arrays as bare pointers without a length, so a size that differed
// from libsodium's would make them read past the end; the build stops instead.
static_assert(kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(std::tuple_size_v<XNonce> == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(std::tuple_size_v<Key32> == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// libsodium picks its fastest ChaCha20 and Poly1305 code for this processor once, in sodium_init.

bool sodium_ready() {
  // The static is initialised once, even when several threads arrive together. sodium_init returns
  // 1 when the library was already set up, so only a negative value is a failure, and that result
  // is kept too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

void wipe(void* data, std::size_t n) { OPENSSL_cleanse(data, n); }

std::optional<std::string> base64url_decode_canonical(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // libsodium refuses a length of 1 mod 4 and non-zero leftover bits itself; it stops at the first
  // byte outside the alphabet ('=' included), so the whole text must have been read.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // The buffer rounds up: 7 characters give 7 / 4 * 3 + 3 = 6 bytes of room for a result of 5, and
  // the resize below cuts the rest.
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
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
  // ORs the bytes with no early exit, so the time taken does not tell where the first non-zero
  // byte stands.
  for (auto b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                       std::size_t length) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  // HKDF expands to at most 255 blocks of 32 bytes, so a length above 8160 fails in the derive
  // step and gives none.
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
  // 100 bytes of plaintext give 116. The nonce is not stored in the result: open needs the same
  // one again, and a nonce must never serve twice under one key.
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
  // Input shorter than a tag would wrap the subtraction below. Exactly 16 bytes is valid: the tag
  // of an empty message.
  if (!sodium_ready() || sealed.size() < kAeadTagBytes) return std::nullopt;
  std::string out(sealed.size() - kAeadTagBytes, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                 bytes_of(sealed), sealed.size(), bytes_of(aad), aad.size(),
                                                 nonce.data(), key.data()) != 0 ||
      written != out.size()) {
    // Clears whatever the failed call left in the buffer before its memory is freed.
    wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace vf::crypto
