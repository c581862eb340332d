// SipHash with configurable rounds; the asset table uses SipHash-1-3 in its 128-bit form.
#pragma once

#include <cstdint>
#include <string_view>

namespace vf::desktop {

struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);
Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The three numbers the perfect hash works from: g picks the displacement pair, f1 and f2 the slot.
struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

PhfHashes phf_hash(std::uint64_t key, std::string_view data);

inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t n) {
  return (d2 + h.f1 * d1 + h.f2) % n;  // 32-bit wrap-around is intended
}

}  // namespace vf::desktop
