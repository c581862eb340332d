// The compiled fake servers (fakes/fake_runtime_server.cpp) placed at the managed executable
// paths, loopback ports held for them (testkit/ports_testkit.hpp: nobody else is given those while
// the fixture lives, the fakes bind them with SO_REUSEADDR), and short waits. Every fake started here watches this test
// process and exits when it is gone.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process/process.hpp"
#include "local_ai/app_data_testkit.hpp"
#include "local_ai/internal/runtime_config.hpp"
#include "local_ai/process_control.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::local_ai::testkit {

using namespace vf::testkit;

namespace stdfs = std::filesystem;

inline void copy_executable(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to.parent_path());
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(to, stdfs::perms::owner_all);
}

// Polls `condition` every 20 ms for up to `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline bool alive(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie is gone for our purposes.
  const auto stat = testkit::read_text(stdfs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

struct ServerFakes : AppDataFixture {
  testkit::ScratchDir scratch;
  testkit::ScopedEnv watch{"VF_FAKE_WATCH_PID", std::to_string(::getpid())};
  testkit::ScopedEnv record{"VF_FAKE_RECORD", scratch.path().string()};
  RuntimeConfig config;
  std::vector<testkit::HeldPort> held;

  explicit ServerFakes(bool fixed_ports = false) {
    if (!fixed_ports) {
      held.resize(4);
      config.ollama_port = static_cast<std::uint16_t>(held[0].port());
      config.llamacpp_port = static_cast<std::uint16_t>(held[1].port());
      config.companion_port = static_cast<std::uint16_t>(held[2].port());
      config.mlx_port = static_cast<std::uint16_t>(held[3].port());
    }
    // Start wait 30 x 100 ms, shutdown wait 12 x 100 ms.
    config.start_interval = std::chrono::milliseconds(100);
    config.shutdown_interval = std::chrono::milliseconds(100);
    config.ollama_probe_timeout = std::chrono::milliseconds(500);
    set_runtime_config(config);
  }
  ~ServerFakes() {
    for (const auto kind : kAllRuntimeKinds)
      (void)stop_managed_runtime_processes(kind, paths::local_ai_runtime_exe_path(kind));
    for (auto& child : foreign) (void)child.kill();
    set_runtime_config(RuntimeConfig{});
  }

  void install_llamacpp() { copy_executable(VF_FAKE_LLAMA_SERVER, paths::local_ai_llamacpp_exe_path()); }
  void install_ollama() {
    copy_executable(VF_FAKE_OLLAMA_SERVER, paths::local_ai_ollama_exe_path());
    const auto runner = app_data() / "local-ai" / "lib" / "ollama" / "libggml-base.so";
    stdfs::create_directories(runner.parent_path());
    testkit::write_text(runner, "runner");
  }
  stdfs::path add_model(const std::string& id) {
    const auto file = app_data() / "models-llamacpp" / id;
    stdfs::create_directories(file.parent_path());
    testkit::write_text(file, "GGUF");
    return file;
  }

  // A server of the same kind started from another path: foreign to the process query.
  // `loading_ms`: the server listens at once but answers 503 "Loading model" for that long.
  void start_foreign_llamacpp(int loading_ms = 0) {
    const auto exe = scratch.path() / "elsewhere" / "llama-server";
    copy_executable(VF_FAKE_LLAMA_SERVER, exe);
    auto cmd = process::Command(exe.string())
                   .arg("--host")
                   .arg("127.0.0.1")
                   .arg("--port")
                   .arg(std::to_string(config.llamacpp_port))
                   .arg("--models-preset")
                   .arg((scratch.path() / "none.ini").string());
    if (loading_ms > 0) cmd.set_env("VF_FAKE_LOADING_MS", std::to_string(loading_ms));
    cmd.kill_on_drop = true;
    foreign.push_back(process::spawn(cmd).value());
  }
  void start_foreign_ollama() {
    const auto exe = scratch.path() / "elsewhere" / "ollama";
    copy_executable(VF_FAKE_OLLAMA_SERVER, exe);
    auto cmd = process::Command(exe.string()).arg("serve");
    cmd.set_env("OLLAMA_HOST", "127.0.0.1:" + std::to_string(config.ollama_port));
    cmd.kill_on_drop = true;
    foreign.push_back(process::spawn(cmd).value());
  }

  // What each fake recorded at start ({"args", "env", "child", "preset"?}), oldest first.
  std::vector<nlohmann::json> records() const {
    std::vector<std::pair<stdfs::file_time_type, nlohmann::json>> found;
    for (const auto& e : stdfs::directory_iterator(scratch.path())) {
      if (e.path().extension() != ".json") continue;
      auto j = nlohmann::json::parse(testkit::read_text(e.path()));
      j["pid"] = std::stoul(e.path().stem().string());
      found.emplace_back(e.last_write_time(), std::move(j));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<nlohmann::json> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  std::vector<process::Child> foreign;
};

}  // namespace vf::local_ai::testkit
