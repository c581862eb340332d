// Which of the named shared libraries this process has mapped, for the worker programs that check a
// library is loaded only on first use: the names (file-name prefixes, "libcurl") found in
// /proc/self/maps, sorted and space-separated, or "none".
#pragma once

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace vf::testkit {

inline std::string mapped_libraries(std::initializer_list<const char*> names) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    for (const char* name : names)
      if (line.compare(slash + 1, std::char_traits<char>::length(name), name) == 0 &&
          std::find(found.begin(), found.end(), name) == found.end())
        found.emplace_back(name);
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : " ") + f;
  return out.empty() ? "none" : out;
}

}  // namespace vf::testkit
