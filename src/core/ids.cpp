/*
 * Draws random bytes from getrandom and turns them into UUIDs and hex strings. Small, frequent
 * requests can be served from a per-thread block, which is refilled when it runs short and
 * discarded in a forked child by means of a generation counter. The UUID and hex functions bypass
 * that block and ask the kernel each time.
 */
#include "core/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace vf::ids {

void random_fill(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped.
    const auto got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

namespace {
std::atomic<std::uint64_t> g_fork_generation{0};
const bool g_fork_handler = [] {
  pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
  return true;
}();
}  // namespace

void random_fill_batched(void* out, std::size_t n) {
  constexpr std::size_t kBlock = 4096;
  struct Block {
    unsigned char bytes[kBlock];
    std::size_t used = kBlock;
    std::uint64_t generation = 0;
    ~Block() { explicit_bzero(bytes, sizeof bytes); }
  };
  thread_local Block block;
  (void)g_fork_handler;  // referenced so the fork handler is registered before the first use
  // Larger requests go straight to the kernel; those that remain are at most 1024 bytes, so they
  // fit a fresh block.
  if (n > kBlock / 4) return random_fill(out, n);
  auto* p = static_cast<unsigned char*>(out);
  const auto generation = g_fork_generation.load();
  // A fork copies the parent's block into the child; the changed counter makes the child drop it.
  if (block.generation != generation) {
    explicit_bzero(block.bytes, sizeof block.bytes);
    block.used = kBlock;
    block.generation = generation;
  }
  if (kBlock - block.used < n) {
    random_fill(block.bytes, kBlock);
    block.used = 0;
  }
  std::memcpy(p, block.bytes + block.used, n);
  explicit_bzero(block.bytes + block.used, n);
  block.used += n;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_fill(v.data(), n);
  return v;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string uuid_hex() {
  unsigned char b[16];
  random_fill(b, sizeof b);
  // Puts version 4 in the high nibble, so 0xAB becomes 0x4B; the next line sets the top two bits
  // to 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(32);
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}
}  // namespace

std::string uuid_v4() {
  auto h = uuid_hex();
  // Inserting from the back keeps the earlier offsets valid.
  h.insert(20, 1, '-');
  h.insert(16, 1, '-');
  h.insert(12, 1, '-');
  h.insert(8, 1, '-');
  return h;
}

std::string uuid_v4_simple() { return uuid_hex(); }

std::string random_hex(std::size_t digits) {
  std::string out;
  out.reserve(digits);
  // An odd count is rounded up: 5 digits take 3 bytes, giving 6 digits cut to 5.
  const auto bytes = random_bytes((digits + 1) / 2);
  for (auto c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  out.resize(digits);
  return out;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vf::ids
