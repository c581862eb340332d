/*
 * Computes keyed SipHash digests of 64 or 128 bits with round counts chosen by the caller. Both
 * widths share one absorbing pass over the data and differ in the constants mixed into the state;
 * the 128-bit digest also supplies the three 32-bit numbers of the perfect hash.
 */
#include "desktop/siphash.hpp"

#include <cstring>

namespace vf::desktop {
namespace {

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

State absorb(int c_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Changes the state before any data enters, so the first half of a 128-bit digest is not the
  // 64-bit digest of the same input.
  if (wide) s.v1 ^= 0xee;
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  // This word is absorbed even when no bytes are left over. For 11 bytes, full is 8 and the word
  // holds 11 in its top byte and the three remaining bytes at the bottom; a length of 256 counts
  // as 0.
  std::uint64_t last = (std::uint64_t(n & 0xff) << 56) | load_le(p + full, n - full);
  s.v3 ^= last;
  s.rounds(c_rounds);
  s.v0 ^= last;
  return s;
}

}  // namespace

std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb(c_rounds, k0, k1, data, false);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.sum();
}

Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb(c_rounds, k0, k1, data, true);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  Hash128 out;
  out.h1 = s.sum();
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.sum();
  return out;
}

PhfHashes phf_hash(std::uint64_t key, std::string_view data) {
  Hash128 h = siphash128(1, 3, 0, key, data);
  // The upper half of h2 is dropped.
  return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

}  // namespace vf::desktop
