// The live child processes of this test process whose command line holds a text (zombies left out).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vf::testkit {

inline std::vector<pid_t> child_pids_running(std::string_view command_part) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // read from after the last one: "12 (a) b) S 7" leaves "S 7". A stat file that cannot be read
    // gives an empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes, so a text with a space between two arguments
    // does not match.
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(command_part) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace vf::testkit
