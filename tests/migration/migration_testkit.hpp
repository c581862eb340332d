// Fixture folders and child processes for the data move tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "migration/internal/plan.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/wait_testkit.hpp"

extern char** environ;

namespace vf::migration::testkit {

using namespace vf::testkit;

namespace fs = std::filesystem;

inline migration::PlatformFolders linux_folders(const fs::path& home) {
  migration::PlatformFolders f;
  f.home = home;
  f.config = f.data = home / ".local/share";
  f.local_data = f.cache = f.logs = home / ".local/state";
  f.platform = migration::Platform::Linux;
  return f;
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testkit::write_text(p, text);
}

// A child process that is killed and reaped when the object goes. It is made once /proc shows it
// running `runs` (by default argv[0]): until its exec is done, /proc shows the test's own program.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv, std::optional<fs::path> runs = std::nullopt) {
    const fs::path program = fs::weakly_canonical(runs.value_or(argv[0]));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
    if (pid > 0) {
      const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
      (void)wait_until([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == program;
      });
    }
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Whether it is still running (not a zombie); reaps it once it ended.
  bool running() {
    if (pid <= 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
};

// Whether a process that is not our child has ended (gone, or a zombie nobody reaps).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A copy of `sleep` under another name, so it shows up in /proc with that executable path.
inline fs::path sleep_as(const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file("/bin/sleep", target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

}  // namespace vf::migration::testkit
