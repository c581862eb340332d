#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "core/clean_file_pages.hpp"
#include "testkit/scratch_testkit.hpp"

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
// The file stays open from the first call: a read of its name's constant after a release would map
// the read-only pages around that constant again.
std::size_t resident_pages(const void* begin, std::size_t size) {
  static const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::size_t present = 0;
  const auto first = reinterpret_cast<std::uintptr_t>(begin) / page;
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) / page;
  for (auto a = first; a < last; ++a) {
    std::uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(a * sizeof entry)) == sizeof entry && (entry >> 63) != 0)
      ++present;
  }
  return present;
}

TEST(ProgramPages, ReadOnlySegmentsAreHandedBackAndComeBackFromTheFile) {
  const std::uint64_t before = checksum();
  const void* middle = &kTable[kWords / 2 - 8 * 1024];
  constexpr std::size_t kMiddle = 64 * 1024;
  ASSERT_GT(resident_pages(middle, kMiddle), 0u);

  EXPECT_GT(release_clean_file_pages(), sizeof kTable);
  EXPECT_EQ(resident_pages(middle, kMiddle), 0u);

  // Read again from the file, the same bytes; the relocated and the written data kept theirs; and
  // the code goes on running.
  EXPECT_EQ(checksum(), before);
  EXPECT_STREQ(kNames[0], "один");
  EXPECT_STREQ(kNames[2], "drei");
  EXPECT_EQ(++counter, 42);
  EXPECT_EQ(std::to_string(before).size(), std::to_string(checksum()).size());
}

// A file mapped privately and read: its pages are copies of the file and go. The same file mapped
// privately and written before being made read-only holds the process's own copies, which must stay
// with what was written; a writable or shared mapping is not touched either.
TEST(CleanFilePages, CopiesOfAFileGoAndWrittenOrSharedMappingsStay) {
  testkit::ScratchDir dir;
  constexpr std::size_t kSize = 256 * 1024;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  const auto path = dir.path() / "data.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto map = [&](int prot, int flags) {
    void* p = ::mmap(nullptr, kSize, prot, flags, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<char*>(p);
  };
  const auto touch = [&](const char* p) {
    const volatile char* v = p;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kSize; i += 512) sum += static_cast<unsigned char>(v[i]);
    return sum;
  };
  char* clean = map(PROT_READ, MAP_PRIVATE);
  char* copied = map(PROT_READ | PROT_WRITE, MAP_PRIVATE);
  char* writable = map(PROT_READ | PROT_WRITE, MAP_PRIVATE);
  char* shared = map(PROT_READ, MAP_SHARED);
  ::close(fd);
  const std::uint64_t sum = touch(clean);
  std::memcpy(copied, "written", 7);
  (void)touch(copied);
  ASSERT_EQ(::mprotect(copied, kSize, PROT_READ), 0);
  (void)touch(writable);
  (void)touch(shared);
  for (const char* p : {clean, copied, writable, shared}) ASSERT_EQ(resident_pages(p, kSize), kSize / 4096) << (void*)p;

  EXPECT_GE(release_clean_file_pages(), kSize);
  EXPECT_EQ(resident_pages(clean, kSize), 0u);
  EXPECT_EQ(resident_pages(copied, kSize), kSize / 4096);
  EXPECT_EQ(resident_pages(writable, kSize), kSize / 4096);
  EXPECT_EQ(resident_pages(shared, kSize), kSize / 4096);
  EXPECT_EQ(std::string(copied, 7), "written");
  EXPECT_EQ(touch(clean), sum);  // read again from the file
  for (char* p : {clean, copied, writable, shared}) ::munmap(p, kSize);
}

}  // namespace
}  // namespace vf
