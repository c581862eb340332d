/*
 * Sorts the command list at compile time by name length and then by name, and records where each
 * length begins. A lookup goes straight to the names of its own length and compares only those.
 * The index it returns is a position in this sorted table, so it also subscripts command_specs().
 */
#include "app/internal/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vf::app {

namespace {

using ipc::Kind;
constexpr Kind runtime = Kind::Runtime;
constexpr Kind calling_thread = Kind::CallingThread;
constexpr Kind inline_ = Kind::Inline;

constexpr std::array<CommandSpec, kCommandCount> sorted_specs() {
  std::array<CommandSpec, kCommandCount> specs{{
#define VF_COMMAND(name, kind, blocking) CommandSpec{#name, kind, blocking},
#include "app/command_list.inc"
#undef VF_COMMAND
  }};
  std::sort(specs.begin(), specs.end(), [](const CommandSpec& a, const CommandSpec& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return specs;
}

constexpr std::array<CommandSpec, kCommandCount> kSpecs = sorted_specs();

// kGroupStart[n] .. kGroupStart[n + 1]: the names of length n.
constexpr std::array<std::uint16_t, kMaxNameLength + 2> group_starts() {
  // Lengths 0 to 44 need 45 entries; one more marks the end, so that kGroupStart[n + 1] exists for
  // n = 44.
  std::array<std::uint16_t, kMaxNameLength + 2> starts{};
  std::size_t i = 0;
  for (std::size_t len = 0; len <= kMaxNameLength + 1; ++len) {
    while (i < kSpecs.size() && kSpecs[i].name.size() < len) ++i;
    starts[len] = static_cast<std::uint16_t>(i);
  }
  return starts;
}

constexpr auto kGroupStart = group_starts();

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    const auto n = kSpecs[i].name.size();
    if (n < kMinNameLength || n > kMaxNameLength) return false;
    // Sorting puts equal names side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && kSpecs[i].name == kSpecs[i - 1].name) return false;
  }
  return true;
}
static_assert(table_is_sound(), "command names must be unique and 7 to 44 bytes long");

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Equal bytes of two buffers of length n (n >= 7): word loads, the last one overlapping.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // For n = 7 the two loads cover bytes 0-3 and 3-6, sharing byte 3.
  if (n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (load8(a + i) != load8(b + i)) return false;
  }
  // For n = 13 the loop compares bytes 0-7 and this load bytes 5-12, so nothing past the end is
  // read.
  return i == n || load8(a + n - 8) == load8(b + n - 8);
}

}  // namespace

std::span<const CommandSpec> command_specs() { return kSpecs; }

int find_command(std::string_view name) noexcept {
  const std::size_t n = name.size();
  // Must come before the group lookup: it keeps n + 1 inside kGroupStart and n within what
  // same_bytes accepts.
  if (n < kMinNameLength || n > kMaxNameLength) return -1;
  for (std::size_t i = kGroupStart[n]; i < kGroupStart[n + 1]; ++i) {
    if (same_bytes(name.data(), kSpecs[i].name.data(), n)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vf::app
