// Hands back a process's resident pages that are exact copies of a file. Header-only and libc-only,
// so that the page's process module, which links nothing of ours, can use it as the back-end does.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace vf {

// Private, read-only mappings of a file (code, constants, read-only data files) none of whose
// pages was ever written: a written page would be the process's own copy (counted as Anonymous),
// so a mapping with any is left alone, as are shared and writable mappings. The kernel may drop such
// pages at any time under memory pressure, and reads them again from the file when they are next
// used; this drops them now, once the start-up that touched them is over. Returns the bytes advised.
inline std::size_t release_clean_file_pages() {
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> clean;
  struct Mapping {
    std::uintptr_t begin = 0, end = 0;
    bool candidate = false;
    unsigned long rss = 0, anonymous = ~0ul;
    bool locked = false;
  } m;
  const auto close_mapping = [&] {
    if (m.candidate && m.rss > 0 && m.anonymous == 0 && !m.locked) clean.emplace_back(m.begin, m.end);
    m = Mapping{};
  };
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long begin = 0, end = 0, inode = 0;
    char perms[5] = {};
    unsigned long long offset = 0;
    char dev[16] = {};
    if (std::sscanf(line, "%lx-%lx %4s %llx %15s %lu", &begin, &end, perms, &offset, dev, &inode) == 6) {
      close_mapping();
      m.begin = begin;
      m.end = end;
      m.candidate = inode != 0 && perms[1] == '-' && perms[3] == 'p';
    } else if (std::strncmp(line, "Rss:", 4) == 0) {
      std::sscanf(line + 4, "%lu", &m.rss);
    } else if (std::strncmp(line, "Anonymous:", 10) == 0) {
      std::sscanf(line + 10, "%lu", &m.anonymous);
    } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
      m.locked = std::strstr(line, " lo") != nullptr;
    }
  }
  close_mapping();
  std::fclose(f);
  std::size_t released = 0;
  for (const auto& [begin, end] : clean)
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the range is read from /proc/self/maps as numbers
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) released += end - begin;
  return released;
}

}  // namespace vf
