// SipHash-c-d with its 128-bit output, from OpenSSL's MAC "SIPHASH" (core/crypto.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vf::crypto {

using SipHashKey = std::array<std::uint8_t, 16>;
using SipHash128 = std::array<std::uint8_t, 16>;

// The 16 output bytes of SipHash with `c_rounds` compression and `d_rounds` finalisation rounds
// under a 16-byte key. None only when OpenSSL cannot compute it.
std::optional<SipHash128> siphash128(unsigned c_rounds, unsigned d_rounds, const SipHashKey& key,
                                     std::string_view data);

}  // namespace vf::crypto
