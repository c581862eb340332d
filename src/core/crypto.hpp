// Hashes and encodings: SHA-256, HMAC-SHA-256, hex, standard and URL-safe base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vf::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece (a download hashed while it streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything fed so far, in lower-case hex; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::uint8_t* data, std::size_t n);

std::string base64_encode(std::string_view bytes);                // with padding
std::string base64url_encode_nopad(std::string_view bytes);       // '-', '_', no '='
std::optional<std::string> base64_decode(std::string_view text);  // accepts both alphabets, padding optional
// Canonical standard base64 only: the "+/" alphabet, "=" padding to a multiple of four, spare bits
// zero, nothing else (no white space, no line breaks).
std::optional<std::string> base64_decode_canonical(std::string_view text);

// SHA-256 in URL-safe base64 without padding.
std::string sha256_base64url(std::string_view data);

// Compares in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vf::crypto
