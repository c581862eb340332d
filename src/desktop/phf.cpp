#include "desktop/internal/phf.hpp"

#include "core/siphash.hpp"

namespace vf::desktop {
namespace {

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::optional<PhfHashes> phf_hash(std::uint64_t key, std::string_view data) {
  // The SipHash key's first half is zero, the second the table's key (little-endian).
  crypto::SipHashKey k{};
  for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<std::uint8_t>(key >> (8 * i));
  const auto h = crypto::siphash128(1, 3, k, data);
  if (!h) return std::nullopt;
  const std::uint64_t h1 = load_le64(h->data()), h2 = load_le64(h->data() + 8);
  return PhfHashes{static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
                   static_cast<std::uint32_t>(h2)};
}

}  // namespace vf::desktop
