/*
 * Computes SHA-256 digests and SipHash tags through OpenSSL and converts bytes to and from text by
 * hand. The two base64 encoders share one routine and differ in alphabet and padding. The two
 * decoders share the character lookup and collect bits in the same way, but one accepts either
 * alphabet with or without padding, while the other accepts only the exact text that
 * base64_encode() would produce. Rejected text and a failed SipHash step are reported as an empty
 * optional.
 */
#include "core/crypto.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/siphash.hpp"

namespace vf::crypto {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return hex_encode(d.data(), d.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::finish_hex() {
  Sha256Digest out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  // Finalising ends the context's use for this message; starting it again lets the same object
  // hash another one from scratch.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return hex_encode(out.data(), out.size());
}

std::string hex_encode(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

namespace {

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  const std::size_t full = in.size() / 3, rest = in.size() % 3;
  // Must match exactly what is written below, since the pointer writes check no bounds. Four input
  // bytes give full = 1 and rest = 1: 8 characters padded, 6 without.
  const std::size_t length = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  // Written through a pointer into a sized buffer: no per-character capacity checks.
  std::string out(length, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t n = 0; n < full; ++n, p += 3, o += 4) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, or "TWFu".
    const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    // The absent bytes count as zero bits: "M" becomes 0x4D0000, indexes 19 and 16, hence "TQ=="
    // padded or "TQ" without.
    std::uint32_t v = std::uint32_t(p[0]) << 16;
    if (rest == 2) v |= std::uint32_t(p[1]) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  return out;
}

// Accepts both alphabets at once, so 62 and 63 have two spellings each. Anything else, '='
// included, gives -1.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode_nopad(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// The lenient decoder: "TQ", "TQ=" and "TQ==" all give "M", and bits left over after the last
// whole byte are ignored. Empty text gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character in the last group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = decode_char(c);
    if (v < 0) return std::nullopt;
    // Old bits are never masked off; they shift out of the unsigned value harmlessly, as at most
    // 12 low bits are in use at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  // Unpadded text is refused here unless its length happens to be a multiple of four; empty text
  // passes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Counts two '=' at most; a third stays in the body, where decode_char() refuses it.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text.substr(0, text.size() - pad)) {
    if (c == '-' || c == '_') return std::nullopt;  // the URL-safe alphabet is not canonical here
    const int v = decode_char(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits must be zero, or several texts would decode to the same bytes: "TQ=="
  // leaves 0000 and passes, "TR==" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Three characters before one '=' carry 18 bits, two more than two bytes; two characters before
  // "==" carry 12, four more than one byte.
  if ((pad == 1 && bits != 2) || (pad == 2 && bits != 4) || (pad == 0 && bits != 0)) return std::nullopt;
  return out;
}

std::optional<SipHash128> siphash128(unsigned c_rounds, unsigned d_rounds, const SipHashKey& key,
                                     std::string_view data) {
  struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  // Fetched once and kept for the life of the process. A failed fetch is kept as well, so every
  // later call returns nullopt.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return std::nullopt;
  // One context per thread, keyed again for each text: making one costs more than hashing a path.
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::nullopt;
  std::size_t size = SipHash128{}.size();
  // The parameters hold pointers to `size` and the round counts, which must stay alive until
  // EVP_MAC_init() has read them.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  SipHash128 out{};
  std::size_t written = 0;
  // Initialising with the key also discards whatever an earlier text, even one that failed midway,
  // left in the thread's context.
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size())
    return std::nullopt;
  return out;
}

std::string sha256_base64url(std::string_view data) {
  const auto d = sha256(data);
  return base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Different lengths return at once, so the length is not hidden; for equal lengths the time taken
// does not depend on where the contents differ.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vf::crypto
