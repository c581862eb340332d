// Starts a loopback fake script (python3 unless told) for one test. The script prints its port(s) on its first
// line ("PORT a b" or just "a"); the fake is ended (by its pid) when the object is dropped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vf::testkit {

class LoopbackScript {
 public:
  explicit LoopbackScript(const std::string& script, const std::vector<std::string>& args = {},
                          const char* program = "python3") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>(script.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {0};
    if (out && fgets(line, sizeof line, out)) {
      std::istringstream in(line);
      std::string word;
      while (in >> word)
        if (word.find_first_not_of("0123456789") == std::string::npos) ports_.push_back(std::stoi(word));
    }
    if (out) fclose(out);
  }
  ~LoopbackScript() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackScript(const LoopbackScript&) = delete;
  LoopbackScript& operator=(const LoopbackScript&) = delete;

  int port(std::size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  std::string base(std::size_t i = 0) const { return "http://127.0.0.1:" + std::to_string(port(i)); }
  std::string url(const std::string& path, std::size_t i = 0) const { return base(i) + path; }

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

}  // namespace vf::testkit
