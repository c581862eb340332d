// Real mail servers for the tests: tests/fakes/mail_servers.py (Dovecot and the npm smtp-server
// sink on loopback, TLS from a private CA) started as a child; closing its input stops it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/scratch_testkit.hpp"

extern char** environ;

namespace vf::email::testkit {

using namespace vf::testkit;

inline std::string fakes_dir() { return VF_FAKES_DIR; }

class MailServers {
 public:
  explicit MailServers(const std::filesystem::path& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = fakes_dir() + "/mail_servers.py", d = dir.string();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(d.c_str()), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[4096] = {0};
    if (f && fgets(line, sizeof line, f)) info = nlohmann::json::parse(line, nullptr, false);
    if (f) fclose(f);
  }
  ~MailServers() {
    if (input_ >= 0) close(input_);  // the harness stops both servers and removes the mailbox
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return info.is_object() && info.contains("imapsPort"); }
  int port(const char* key) const { return info.value(key, 0); }
  std::string text(const char* key) const { return info.value(key, std::string()); }

  // Raw messages the SMTP server accepted, in arrival order.
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d.eml", n);
      const auto p = std::filesystem::path(text("spool")) / name;
      if (!std::filesystem::exists(p)) break;
      out.push_back(testkit::read_text(p));
    }
    return out;
  }
  // Puts a message straight into the INBOX (as delivered mail).
  void seed(const std::string& name, const std::string& raw) const {
    const auto dir = std::filesystem::path(text("maildir"));
    testkit::write_text(dir / "tmp" / name, raw);
    std::filesystem::rename(dir / "tmp" / name, dir / "new" / name);
  }

  nlohmann::json info;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

}  // namespace vf::email::testkit
