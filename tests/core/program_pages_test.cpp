#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/program_pages.hpp"

namespace vf {
namespace {

// Plain constants (the read-only segment): 256 KiB, so that its middle has no neighbour whose reads
// would map its pages again.
constexpr std::size_t kWords = 64 * 1024;
const std::array<std::uint32_t, kWords> kTable = [] {
  std::array<std::uint32_t, kWords> t{};
  std::uint32_t x = 2463534242u;
  for (auto& v : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = x;
  }
  return t;
}();
// Relocated by the loader at start (read-only afterwards): its pages were written and must stay.
const char* const kNames[] = {"один", "two", "drei"};
int counter = 41;  // written data

std::uint64_t checksum() {
  const volatile std::uint32_t* p = kTable.data();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kWords; ++i) sum = sum * 31 + p[i];
  return sum;
}

// Pages of [begin, begin + size) mapped into this process (the present bit of /proc/self/pagemap).
std::size_t resident_pages(const void* begin, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::size_t present = 0;
  const auto first = reinterpret_cast<std::uintptr_t>(begin) / page;
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) / page;
  for (auto a = first; a < last; ++a) {
    std::uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(a * sizeof entry)) == sizeof entry && (entry >> 63) != 0)
      ++present;
  }
  ::close(fd);
  return present;
}

TEST(ProgramPages, ReadOnlySegmentsAreHandedBackAndComeBackFromTheFile) {
  const std::uint64_t before = checksum();
  const void* middle = &kTable[kWords / 2 - 8 * 1024];
  constexpr std::size_t kMiddle = 64 * 1024;
  ASSERT_GT(resident_pages(middle, kMiddle), 0u);

  EXPECT_GT(release_program_pages(), sizeof kTable);
  EXPECT_EQ(resident_pages(middle, kMiddle), 0u);

  // Read again from the file, the same bytes; the relocated and the written data kept theirs; and
  // the code goes on running.
  EXPECT_EQ(checksum(), before);
  EXPECT_STREQ(kNames[0], "один");
  EXPECT_STREQ(kNames[2], "drei");
  EXPECT_EQ(++counter, 42);
  EXPECT_EQ(std::to_string(before).size(), std::to_string(checksum()).size());
}

}  // namespace
}  // namespace vf
