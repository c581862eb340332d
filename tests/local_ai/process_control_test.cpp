#include "local_ai/process_control.hpp"

#include <gtest/gtest.h>

#include "local_ai/server_fakes_testkit.hpp"

namespace vf::local_ai {
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

constexpr auto kCpp = LocalAIProviderType::LlamaCpp;

std::uint32_t start_fake(const stdfs::path& exe, int port) {
  auto cmd = process::Command(exe.string()).arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(port));
  auto pid = process::spawn_detached(cmd);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  return pid ? static_cast<std::uint32_t>(*pid) : 0;
}

std::vector<std::uint32_t> found(const stdfs::path& exe) {
  auto list = find_processes_by_path(exe);
  EXPECT_TRUE(list) << (list ? "" : list.error());
  return list ? *list : std::vector<std::uint32_t>{};
}

}  // namespace

TEST(LocalAiProcesses, PidFileText) {
  testkit::AppDataFixture fx;
  const auto file = fx.dir / "x.pid";
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"4242\r\n", 4242},   {" +7 ", 7},        {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},       {"1 2", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    testkit::write_text(file, text);
    EXPECT_EQ(read_pid_file(file), pid) << text;
  }
  EXPECT_EQ(read_pid_file(fx.dir / "missing"), std::nullopt);

  write_local_ai_pid_file(kCpp, 912);
  EXPECT_EQ(testkit::read_text(paths::local_ai_pid_file_path(kCpp)), "912");
  write_local_ai_pid_file(kCpp, std::nullopt);  // no pid: the file stays as it was
  EXPECT_EQ(testkit::read_text(paths::local_ai_pid_file_path(kCpp)), "912");
}

TEST(LocalAiProcesses, RunningCheckKeepsOrDropsThePidFile) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  const auto exe = paths::local_ai_llamacpp_exe_path();
  const auto pid_file = paths::local_ai_pid_file_path(kCpp);

  // Nothing runs: false, and a recorded pid is stale.
  write_local_ai_pid_file(kCpp, 4242);
  EXPECT_FALSE(managed_runtime_process_running(kCpp, exe));
  EXPECT_FALSE(stdfs::exists(pid_file));

  const auto pid = start_fake(exe, fx.config.llamacpp_port);
  ASSERT_TRUE(testkit::eventually([&] { return found(exe) == std::vector<std::uint32_t>{pid}; }));
  // The recorded pid runs the executable: the file stays.
  testkit::write_text(pid_file, std::to_string(pid) + "\n");
  EXPECT_TRUE(managed_runtime_process_running(kCpp, exe));
  EXPECT_TRUE(stdfs::exists(pid_file));
  // Another pid recorded: still running, but the file goes.
  testkit::write_text(pid_file, std::to_string(pid + 100000));
  EXPECT_TRUE(managed_runtime_process_running(kCpp, exe));
  EXPECT_FALSE(stdfs::exists(pid_file));
  // A process of another executable is not the managed one.
  EXPECT_TRUE(found(fx.scratch / "elsewhere").empty());
}

TEST(LocalAiProcesses, StopKillsEveryProcessWithItsChildren) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  const auto exe = paths::local_ai_llamacpp_exe_path();
  testkit::ScopedEnv fork("VF_FAKE_FORK_CHILD", "1");
  testkit::ScopedEnv stubborn("VF_FAKE_IGNORE_TERM", "1");
  const auto first = start_fake(exe, fx.config.llamacpp_port);
  const testkit::HeldPort other;
  const auto second = start_fake(exe, other.port());
  write_local_ai_pid_file(kCpp, first);
  ASSERT_TRUE(testkit::eventually([&] { return fx.records().size() == 2 && found(exe).size() == 2; }));
  std::vector<std::uint32_t> children;
  for (const auto& r : fx.records()) children.push_back(r["child"].get<std::uint32_t>());
  for (const auto c : children) ASSERT_TRUE(testkit::alive(c));

  ASSERT_TRUE(stop_managed_runtime_processes(kCpp, exe));
  EXPECT_FALSE(stdfs::exists(paths::local_ai_pid_file_path(kCpp)));
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(first) && !testkit::alive(second); }));
  for (const auto c : children) EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(c); })) << c;
  EXPECT_TRUE(found(exe).empty());
  // Nothing left to stop is success.
  EXPECT_TRUE(stop_managed_runtime_processes(kCpp, exe));
}

TEST(LocalAiProcesses, QuotedAndReplacedExecutablesAreFound) {
  testkit::ServerFakes fx;
  const auto exe = fx.scratch / "O'Neil \u2019s" / "veldra-orlix-ai-cpp";
  testkit::copy_executable(VF_FAKE_LLAMA_SERVER, exe);
  const auto pid = start_fake(exe, fx.config.llamacpp_port);
  ASSERT_TRUE(testkit::eventually([&] { return found(exe) == std::vector<std::uint32_t>{pid}; }));
  // An install replaced the file under the running server: it still counts as managed.
  stdfs::remove(exe);
  testkit::copy_executable(VF_FAKE_LLAMA_SERVER, exe);
  EXPECT_EQ(found(exe), std::vector<std::uint32_t>{pid});
  ASSERT_TRUE(kill_process_tree(pid));
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(pid); }));
}

}  // namespace vf::local_ai
