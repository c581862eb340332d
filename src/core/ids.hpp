// Random identifiers and bytes from the operating system's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vf::ids {

void random_fill(void* out, std::size_t n);
// The same random source, drawn 4 KiB at a time per thread: for values that are made often and
// are not secrets (nonces). Bytes are handed out once and wiped from the block; a forked child
// never hands out what its parent's block held.
void random_fill_batched(void* out, std::size_t n);
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Lower-case hyphenated version-4 UUID, 36 characters.
std::string uuid_v4();
// The same 32 hex digits without hyphens.
std::string uuid_v4_simple();
// n random lower-case hex digits.
std::string random_hex(std::size_t digits);

bool is_uuid(std::string_view s);

}  // namespace vf::ids
