// The perfect hash of the asset table: SipHash-1-3 in its 128-bit form (core/crypto) of each key
// under the table's hash key, split into the three numbers the table works from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vf::desktop {

// g picks the displacement pair, f1 and f2 the slot.
struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// None only when OpenSSL cannot compute SipHash.
std::optional<PhfHashes> phf_hash(std::uint64_t key, std::string_view data);

inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t n) {
  return (d2 + h.f1 * d1 + h.f2) % n;  // 32-bit wrap-around is intended
}

}  // namespace vf::desktop
